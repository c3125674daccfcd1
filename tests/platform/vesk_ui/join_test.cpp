// `chat --join` as a user meets it: what it says when the join cannot happen, said as soon as it
// is known, and the data directory left as it was found.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/launch/launch.hpp"
#include "vesk_ui/replicate/host_key.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/persist.hpp"

namespace vesk_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Runs `chat --join ADDRESS` on `dir`; its exit code and what it printed on stderr.
std::pair<int, std::string> join(const fs::path& dir, const std::string& address) {
  launch::LaunchRecord record;
  record.data_directory = [dir](const persist::OpenContext&) { return dir; };
  record.open_persistence = [dir](const persist::OpenContext&) {
    return persist::open_in(dir, nullptr);
  };
  std::stringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  const std::vector<std::string> args{"--join", address};
  const int rc = launch::run(record, "chat", args);
  std::cerr.rdbuf(old);
  return {rc, err.str()};
}

struct Running {
  chat::testing::TempDir dir{"join-host-"};
  replicate::HostIdentity id = *replicate::load_or_create_host_identity(dir.path());
  automerge::Document doc;
  std::unique_ptr<replicate::Replicator> rep;
  std::thread turns;
  std::atomic<bool> stop{false};
  Running() {
    (void)doc.put(automerge::ROOT, "workspace", "ours");
    doc.commit();
    replicate::ReplicatorConfig c;
    c.data_dir = dir.path();
    c.identity = id;
    rep = std::move(*replicate::Replicator::start(std::move(c)));
    turns = std::thread([this] {
      while (!stop) {
        rep->apply_received(doc);
        rep->send_changes(doc);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Running() {
    stop = true;
    turns.join();
  }
  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
};

TEST(Join, SaysAtOnceWhyItCannotAndLeavesTheDirectoryAsItWas) {
  Running host;  // it has not added the joiner
  // A port nothing listens on: a key and port of a member whose program is not running.
  chat::testing::TempDir gone_dir{"join-gone-"};
  auto gone = *replicate::load_or_create_host_identity(gone_dir.path());
  const p2p::EndpointAddr nobody{gone.key.public_key(),
                                 {p2p::IpAddr{p2p::SocketAddr::loopback_v4(gone.port)}}};
  struct Case {
    const char* name;
    std::string address;
    const char* says;
  };
  const Case cases[] = {
      {"a member that has not added the joiner", host.addr().to_json(),
       "that member has not added you: ask them to run chat --add-peer '"},
      {"an address where no program runs", nobody.to_json(), "no program answered at 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::testing::TempDir dir{"join-new-"};
    // The joiner made its key first (--address), to give its address to the other member.
    ASSERT_TRUE(replicate::load_or_create_host_identity(dir.path()));
    const auto before = names_in(dir.path());
    auto [rc, err] = join(dir.path(), c.address);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("ticket"), std::string::npos) << err;
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

// Each entry of a directory with its size and modification time, for "left as it was found".
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

// What can be told without opening the store is told before it is opened: an address that lists
// no place to dial, and a directory that holds a workspace already. Nothing in the directory is
// made, removed or rewritten.
TEST(Join, IsRefusedBeforeTheStoreIsOpened) {
  chat::testing::TempDir other{"join-other-"};
  const auto key = replicate::load_or_create_host_identity(other.path())->key.public_key();
  const p2p::EndpointAddr nowhere{key, {}};
  const p2p::EndpointAddr somewhere{key, {p2p::IpAddr{p2p::SocketAddr::loopback_v4(9)}}};
  struct Case {
    const char* name;
    bool holds_workspace;
    std::string address;
    const char* says;
  };
  const Case cases[] = {
      {"an address with no place to dial", false, nowhere.to_json(),
       "lists no place to reach it"},
      {"a directory that holds a workspace", true, somewhere.to_json(),
       "already holds a workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::testing::TempDir dir{"join-refused-"};
    ASSERT_TRUE(replicate::load_or_create_host_identity(dir.path()));
    if (c.holds_workspace) {
      auto opened = persist::open_in(dir.path(), nullptr);
      ASSERT_TRUE(opened);
      state::State saved(std::move(*opened));
      (void)saved.document().put(automerge::ROOT, "workspace", "ours");
      saved.document().commit();
      ASSERT_TRUE(saved.flush_and_compact());
    }
    const auto before = listing(dir.path());
    // Whatever was written is older than what a rewrite would stamp.
    std::this_thread::sleep_for(20ms);
    auto [rc, err] = join(dir.path(), c.address);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// The running program's address file goes with it.
TEST(Join, TheRunningAddressFileIsGoneWhenTheProgramEnds) {
  fs::path dir;
  {
    Running host;
    dir = host.dir.path();
    const auto file = dir / replicate::kHostAddressFile;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(file));
    host.stop = true;
    host.turns.join();
    host.turns = std::thread([] {});
    host.rep.reset();
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
}  // namespace vesk_ui
