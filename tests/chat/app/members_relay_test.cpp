// Members whose only common reachability is a coturn relay, in network namespaces made by the test
// (root; skipped otherwise): the real program learns its relayed address for --address and joins
// through the relay, a change and an attachment's content then reach the other side, and after a
// restart, which gives a member a new relayed address, the two still meet.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/netns_lab.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "process.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using namespace chat::testing;
namespace replicate = vesk_ui::replicate;
using Clock = std::chrono::steady_clock;

const fs::path kChat = CHAT_BINARY;

p2p::RelaySetting relay_for(const std::string& url) {
  auto host = p2p::parse_turn_url(url).value();
  return {url, *p2p::SocketAddr::parse(host.host + ":" + std::to_string(host.port)),
          {::test::NetnsLab::kUser, ::test::NetnsLab::kPassword}};
}

std::vector<std::string> relay_entries(const p2p::EndpointAddr& addr) {
  std::vector<std::string> out;
  for (const auto& a : addr.addrs)
    if (auto* r = std::get_if<p2p::RelayAddr>(&a)) out.push_back(r->url);
  return out;
}

// A running member over its store, in its namespace, doing the host's turn in small.
struct Running {
  vesk_ui::state::State state;
  std::shared_ptr<norra::blobstore::FsBlobStore> blobs;
  std::unique_ptr<replicate::Replicator> rep;
  Running(const ::test::NetnsLab& lab, const std::string& ns, const fs::path& dir,
          const std::string& relay_url)
      : state(*vesk_ui::persist::open_in(dir, nullptr)),
        blobs(std::make_shared<norra::blobstore::FsBlobStore>(dir / "blobs", 32u << 20, 256u << 20,
                                                              8192, 16384)) {
    replicate::ReplicatorConfig c;
    c.data_dir = dir;
    c.identity = *replicate::load_or_create_host_identity(dir);
    c.blob_store = blobs;
    c.relay = relay_for(relay_url);
    c.watch_interval = 50ms;
    c.backoff_first = 200ms;
    c.backoff_max = 1s;
    lab.in(ns, [&] {
      auto r = replicate::Replicator::start(std::move(c));
      if (r) rep = std::move(*r);
    });
  }
  void turn() {
    ASSERT_TRUE(replicate::apply_and_save(*rep, state));
    ASSERT_TRUE(state.flush());
    rep->send_changes(state.document());
  }
  void write(const std::string& key, const std::string& value) {
    ASSERT_TRUE(state.document().put(automerge::ROOT, key, value));
    state.document().commit();
  }
  bool has(const std::string& key) const { return state.document().get(automerge::ROOT, key).has_value(); }
};

// Turns both members until `done` holds.
template <class Pred>
bool turn_until(Running& a, Running& b, Pred done, std::chrono::milliseconds limit = 20s) {
  return eventually([&] {
    a.turn();
    b.turn();
    return done();
  }, limit);
}

TEST(MembersThroughRelay, JoinThenChangesFlowAndARestartedMemberIsReachedAgain) {
  std::string why;
  auto lab = ::test::NetnsLab::create(why);
  if (!lab) GTEST_SKIP() << why;
  AppDir a_dir, b_dir;
  // B is the real program, set up as a user would: the relay setting and a private credentials
  // file in its data directory.
  {
    std::ofstream creds(b_dir.path() / p2p::kRelayCredentialsFile);
    creds << "username=" << ::test::NetnsLab::kUser << "\npassword=" << ::test::NetnsLab::kPassword
          << "\n";
  }
  ::chmod((b_dir.path() / p2p::kRelayCredentialsFile).c_str(), 0600);
  const std::vector<std::string> b_env = {"VESK_CHAT_DATA=" + b_dir.path().string(),
                                          "VESK_CHAT_RELAY=" + lab->relay_url_b(),
                                          "VESK_UI_JOIN_TIMEOUT=30", "XDG_CONFIG_HOME"};
  auto b_cli = [&](const std::vector<std::string>& args, const std::string& tag,
                   const std::function<void()>& meanwhile = {}) {
    Child c;
    lab->in(lab->ns_b(), [&] { c = spawn(kChat, args, b_env, b_dir.path(), tag); });
    int status = 0;
    const auto end = Clock::now() + 60s;
    while (::waitpid(c.pid, &status, WNOHANG) != c.pid) {
      if (Clock::now() > end) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        break;
      }
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(10ms);
    }
    return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : kTimedOut, slurp(c.out),
                     slurp(c.err)};
  };

  // B's address, learnt through the relay: a relay entry, and nothing of the credentials.
  auto shown = b_cli({"--address"}, "address");
  ASSERT_EQ(shown.code, 0) << shown.err;
  for (const auto& text : {shown.out, shown.err})
    EXPECT_EQ(text.find(::test::NetnsLab::kPassword), std::string::npos) << text;
  auto addr_b = p2p::EndpointAddr::from_json(shown.out.substr(0, shown.out.find('\n')));
  ASSERT_TRUE(addr_b) << shown.out;
  ASSERT_EQ(relay_entries(*addr_b).size(), 1u) << shown.out << shown.err;
  EXPECT_TRUE(relay_entries(*addr_b)[0].starts_with(lab->relay_url_b() + "?relayed=10.77.1.1:"));

  // A: a running member with a workspace, which lists B.
  {
    auto opened = vesk_ui::persist::open_in(a_dir.path(), nullptr);
    ASSERT_TRUE(opened);
    vesk_ui::state::State s(std::move(*opened));
    ASSERT_TRUE(s.document().put(automerge::ROOT, "workspace", std::string("relay-lab")));
    s.document().commit();
    ASSERT_TRUE(s.flush_and_compact());
  }
  ASSERT_TRUE(replicate::add_member(a_dir.path(), *addr_b));
  auto a = std::make_unique<Running>(*lab, lab->ns_a(), a_dir.path(), lab->relay_url());
  ASSERT_TRUE(a->rep);
  ASSERT_TRUE(a->rep->endpoint_stats().relay_ready) << a->rep->endpoint_stats().relay_error;

  // B joins through the relay: the direct link drops everything, and there is no other route.
  auto joined = b_cli({"--join", a->rep->address().to_json()}, "join", [&] { a->turn(); });
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_NE(joined.err.find("joined"), std::string::npos) << joined.err;
  EXPECT_GT(a->rep->endpoint_stats().relayed_received, 0u);

  // B's program runs (with a relayed address of its own, new at this start); a change made on
  // either side reaches the other.
  auto b = std::make_unique<Running>(*lab, lab->ns_b(), b_dir.path(), lab->relay_url_b());
  ASSERT_TRUE(b->rep);
  ASSERT_TRUE(b->has("workspace"));
  a->write("from-a", "1");
  b->write("from-b", "2");
  ASSERT_TRUE(turn_until(*a, *b, [&] { return b->has("from-a") && a->has("from-b"); }))
      << "relay at B: " << b->rep->endpoint_stats().relay_ready << " "
      << b->rep->endpoint_stats().relay_error << "; " << b->rep->address().to_json();

  // An attachment's content goes the same way: B, whose only road to A is the relay, fetches it.
  std::string content(700 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char((i * 7919 + i / 13) & 0xff);
  const auto put = a->blobs->put(norra::blobstore::Bytes(content.begin(), content.end()));
  ASSERT_TRUE(put);
  a->rep->set_shared_blobs({{*put, 0}});
  b->rep->set_shared_blobs({{*put, 0}});
  ASSERT_TRUE(turn_until(*a, *b, [&] {
    return b->blobs->state(*put) == norra::blobstore::BlobState::Ready;
  })) << "the content did not cross the relay";
  const auto got = b->blobs->get(*put);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), content);
  EXPECT_EQ(a->rep->endpoint_stats().migrations, 0u) << "no direct path was open";

  // A keeps B's current relay entry, as B gave it when they met.
  const auto b_now = relay_entries(b->rep->address());
  ASSERT_EQ(b_now.size(), 1u);
  EXPECT_TRUE(eventually([&] {
    auto members = replicate::load_members(a_dir.path());
    return members && members->size() == 1 && relay_entries(members->at(0).addr) == b_now;
  }, 5s));

  // A restarts with a new relayed address (the relay picks one at random), which B's record does
  // not have: A dials B's current entry, and the next change still gets across.
  a.reset();
  a = std::make_unique<Running>(*lab, lab->ns_a(), a_dir.path(), lab->relay_url());
  ASSERT_TRUE(a->rep);
  a->write("after-restart", "3");
  ASSERT_TRUE(turn_until(*a, *b, [&] { return b->has("after-restart"); }));
  EXPECT_EQ(a->rep->endpoint_stats().migrations, 0u) << "no direct path was open";
}

}  // namespace
}  // namespace chat
