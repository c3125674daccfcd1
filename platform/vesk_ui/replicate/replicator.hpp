// The host replicates the workspace document with the members listed in the data directory.
//
// Threads: the host endpoint's loop thread owns the connections and cuts their streams into
// frames; a watcher thread follows the member file and dials members that are not connected,
// with backoff. What arrives is queued for the UI thread, which alone touches the document: the
// host calls `apply_received` between turns and `send_changes` after a turn's changes are saved.
//
// Who syncs: only members that listed each other (any other key is refused in the handshake),
// and only when their documents share history; a member whose workspace was started on its own is
// refused with a message saying how to join instead, and neither document changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "automerge/document.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "p2p/endpoint.hpp"
#include "vesk_ui/replicate/blob_transfer.hpp"
#include "vesk_ui/replicate/host_key.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/presence.hpp"
#include "vesk_ui/replicate/wire.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::replicate {

// The running program's address (JSON), kept current in the data directory for `--address`: with a
// relay, the address changes at every start.
inline constexpr const char* kHostAddressFile = "host.address";

struct ReplicatorConfig {
  std::filesystem::path data_dir;
  HostIdentity identity;
  // A TURN relay for members no direct path reaches.
  std::optional<p2p::RelaySetting> relay;
  // The workspace user who runs this program (their id in the document), told to members whose
  // program asks, so that they can show this member by name; empty: not told.
  std::string user;
  // Called from other threads when something waits for apply_received.
  std::function<void()> wake;
  std::chrono::milliseconds watch_interval{250};
  std::chrono::milliseconds backoff_first{500};
  std::chrono::milliseconds backoff_max{4000};
  // A member's new link takes over from its older one, except within this time of the older
  // one's start, when the two are the two sides dialling each other at once.
  std::chrono::milliseconds crossed_dials{2000};
  // How often each member is told which users this program has a live link with, and how old
  // that word may grow before it counts for nothing (presence.hpp). A program killed or cut off
  // is taken for gone within about the limit.
  std::chrono::milliseconds presence_interval{4000};
  std::chrono::milliseconds presence_limit{20000};
  // Frames larger than this end the connection.
  std::size_t max_frame = kMaxFrame;
  // What one member's received messages may hold at once, read but not yet taken in (their
  // bytes and what they decode to); past it, that member is not read until they are in. A
  // single message always goes through.
  std::size_t peer_budget = kMaxFrame;
  // What apply_received may spend on received changes in one call (more wait for the next),
  // and about what building one message for a member may take (more go in the next).
  std::chrono::microseconds apply_budget{6000};
  // The whole document as saved (the store's bytes), read on a worker thread for a member due
  // the whole document (a new one, or one that lacks most of the history) so that the UI thread
  // does not save it; unset, it is saved from the document.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>()> saved_document;
  // Test hook: the endpoint drops this fraction of its datagrams.
  double test_drop_rate = 0.0;
  // Where attachment contents are kept and fetched into; unset: the store the process installed
  // (norra::blobstore::set_store) when the replicator starts. Without one, no contents travel.
  std::shared_ptr<norra::blobstore::BlobStore> blob_store;
  // Test hook: how this member sends contents.
  TestServing test_blob_serving = TestServing::Honest;
};

struct HostEndpointOptions {
  std::optional<p2p::RelaySetting> relay;
  // How long the bind waits for the relay's allocation.
  std::chrono::milliseconds relay_wait{2000};
  double test_drop_rate = 0.0;
};

// The host's endpoint for replication: its kept key and port, the sync protocol name, and only
// listed keys admitted. Every use of the host endpoint is built here.
std::expected<std::unique_ptr<p2p::Endpoint>, std::string> bind_host_endpoint(
    const HostIdentity& identity, p2p::Router router, const HostEndpointOptions& options = {});

// The address of this member without a relay, as `--address` prints it.
p2p::EndpointAddr host_address(const HostIdentity& identity);

// A member's recorded address after the member said where it is now: its relay entries are
// replaced by the ones it gives (a relayed address lasts only while the program that holds it
// runs); the direct entries stay as they were given, since they follow the member's kept port.
p2p::EndpointAddr refresh_relay_entries(const p2p::EndpointAddr& recorded,
                                        const p2p::EndpointAddr& told);

class Replicator {
 public:
  static std::expected<std::unique_ptr<Replicator>, std::string> start(ReplicatorConfig config);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  p2p::EndpointAddr address() const;

  // UI thread, between turns: applies what members sent. True when the document changed.
  bool apply_received(automerge::Document& doc);
  // UI thread, after the turn's changes are saved: sends each member what it lacks.
  void send_changes(automerge::Document& doc);
  // UI thread, as the program ends: goes on syncing with the connected members, at most
  // `limit`, until each has taken in every change of `doc`, so that the last changes are not
  // lost when the endpoint closes. What members send meanwhile is applied to `doc`.
  void send_final_changes(automerge::Document& doc, std::chrono::milliseconds limit);

  struct PeerState {
    p2p::PublicKey key;
    bool connected = false;        // a connection is up
    bool agreed = false;           // both hellos passed: syncing
    std::optional<Hello> theirs;   // the member's hello, once it came
    std::string refused;           // why the last connection was refused, if it was
  };
  // Any thread: the contents the workspace refers to, the first to fetch first (what the window
  // shows, then the rest newest first). Missing ones are fetched from members; only these are
  // sent to members. Unchanged lists cost nothing.
  void set_shared_blobs(std::vector<SharedBlob> blobs);

  // UI thread: what is known of each member with a session or a refusal.
  std::vector<PeerState> peers() const;
  // Any thread: the workspace users (other than this program's) whose program is live, reached
  // over the links directly or through members; none when there are no members at all.
  std::optional<std::set<std::string>> live_users() const;
  // UI thread: the member's hello came and the document holds every head it named.
  bool has_everything_from(const p2p::PublicKey& key, automerge::Document& doc) const;
  // The last close of a dial or connection to this member (any thread), for messages.
  std::optional<p2p::CloseInfo> last_close(const p2p::PublicKey& key) const;
  p2p::Endpoint::Stats endpoint_stats() const;

  struct Impl;

 private:
  explicit Replicator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host's step between turns: applies what members sent and saves it as local changes are
// saved, so a crash right after loses nothing a member sent. True when the document changed. A
// failed save is returned; the changes stay in the document and are saved with the next.
std::expected<bool, std::string> apply_and_save(Replicator& replicator, state::State& state);

}  // namespace vesk_ui::replicate
