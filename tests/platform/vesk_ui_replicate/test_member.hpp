// A member for the replication tests: its own data directory, document and identity, and the
// real replicator over QUIC on loopback once started; the test thread plays its UI thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/temp_dir.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"

namespace vesk_ui::replicate::testing {

struct TestMember {
  chat::testing::TempDir dir;
  automerge::Document doc;
  HostIdentity id = *load_or_create_host_identity(dir.path());
  std::unique_ptr<Replicator> rep;

  explicit TestMember(std::string_view prefix) : dir(prefix) {}

  // Its directory and identity, with retries quick enough that a test waits little.
  ReplicatorConfig config() const {
    using namespace std::chrono_literals;
    ReplicatorConfig c;
    c.data_dir = dir.path();
    c.identity = id;
    c.watch_interval = 50ms;
    c.backoff_first = 100ms;
    c.backoff_max = 400ms;
    return c;
  }
  void start_with(ReplicatorConfig c) {
    auto r = Replicator::start(std::move(c));
    ASSERT_TRUE(r) << r.error();
    rep = std::move(*r);
  }
  void stop() { rep.reset(); }

  p2p::EndpointAddr addr() const {
    return {id.key.public_key(), {p2p::IpAddr{p2p::SocketAddr::loopback_v4(id.port)}}};
  }
  void add(const TestMember& other) { ASSERT_TRUE(add_member(dir.path(), other.addr())); }

  void write(const std::string& key, const std::string& value) {
    ASSERT_TRUE(doc.put(automerge::ROOT, key, value));
    doc.commit();
  }
  std::string read(const std::string& key) const {
    auto v = doc.get(automerge::ROOT, key);
    if (!v) return {};
    auto* s = automerge::as_scalar(*v);
    return s && std::holds_alternative<std::string>(*s) ? std::get<std::string>(*s) : "";
  }
  // One UI turn: what arrived goes in, what changed goes out.
  void pump() {
    if (!rep) return;
    rep->apply_received(doc);
    rep->send_changes(doc);
  }
};

}  // namespace vesk_ui::replicate::testing
