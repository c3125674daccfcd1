// Two programs meet through tickets written to files, as two call members do through the
// workspace document. The second program is two_process_peer, started by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "two_process_exchange.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;
using two_process::exchange;
using two_process::kFrames;

TEST(TwoProcessTest, ExchangeThroughTicketFiles) {
  char tmpl[] = "/tmp/chat_two_process_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(CHAT_PEER_BINARY, "two_process_peer", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  p2p::PublicKey key;
  auto got = exchange(dir, "parent", "child", &key);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i].frame, test::make_frame("child", static_cast<std::uint64_t>(i), 2000));
    EXPECT_EQ(got[i].sender_key, key.to_string());
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer program received fewer frames or wrong keys";
}

}  // namespace
}  // namespace chat
