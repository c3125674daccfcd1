// Two programs meet through tickets written to files, as two call members do through the
// workspace document.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirVar = "CHAT_TWO_PROCESS_DIR";
constexpr int kFrames = 5;

void write_atomically(const fs::path& path, const std::string& text) {
  fs::path tmp = path.string() + ".partial";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

std::optional<std::string> wait_file(const fs::path& path, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) {
      std::stringstream s;
      s << std::ifstream(path).rdbuf();
      return s.str();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// One side: publish own ticket, read the other's, exchange frames. Returns the frames received.
std::vector<ReceivedMediaFrame> exchange(const fs::path& dir, const std::string& me,
                                         const std::string& other, p2p::PublicKey* other_key) {
  auto t = *QuicMediaTransport::start();
  write_atomically(dir / (me + ".ticket"), *t->ticket());
  auto ticket = wait_file(dir / (other + ".ticket"));
  if (!ticket) return {};
  *other_key = p2p::EndpointAddr::from_json(*ticket)->id;
  EXPECT_TRUE(t->connect(*ticket));
  for (int i = 0; i < kFrames; ++i)
    t->send(test::make_frame(me, static_cast<std::uint64_t>(i), 2000));
  auto got = test::poll_until(*t, kFrames);
  // Stay until the other side has its frames too.
  write_atomically(dir / (me + ".done"), "done");
  wait_file(dir / (other + ".done"));
  return got;
}

// The second program: the test binary run again with the directory in the environment.
TEST(TwoProcessTest, PeerRole) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the peer of TwoProcessTest.ExchangeThroughTicketFiles";
  p2p::PublicKey key;
  auto got = exchange(dir, "child", "parent", &key);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (const auto& f : got) EXPECT_EQ(f.sender_key, key.to_string());
}

TEST(TwoProcessTest, ExchangeThroughTicketFiles) {
  if (std::getenv(kDirVar)) GTEST_SKIP();
  char tmpl[] = "/tmp/chat_two_process_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kDirVar, dir.c_str(), 1);
    execl("/proc/self/exe", "peer", "--gtest_filter=TwoProcessTest.PeerRole",
          static_cast<char*>(nullptr));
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
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace chat
