// The media transport: the one road by which call media leave and enter the program. Two
// implementations exist: the offline loopback below and the QUIC peer transport, which plugs in
// through register_peer_transport_starter.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/channel.hpp"
#include "media/media_frame.hpp"

namespace chat {

struct CallPeer {
  std::string user;
  bool flag = false;  // carried but unused: every peer added so far passes false

  friend bool operator==(const CallPeer&, const CallPeer&) = default;
};

// Queue sizes shared by both implementations.
inline constexpr std::size_t kIncomingFrameCapacity = 128;  // frames waiting for poll
inline constexpr std::size_t kPollFrameLimit = 64;          // frames one poll hands out
inline constexpr std::size_t kPeerRuntimeWorkerThreads = 2;

inline constexpr std::string_view kSimTicket = "sim://local";

// Called on the UI thread only. Implementations own whatever threads they need.
class MediaTransport {
 public:
  virtual ~MediaTransport() = default;

  virtual bool is_networked() const = 0;
  // The address under which other members reach this transport.
  virtual std::optional<std::string> ticket() const = 0;
  // Starts sending to the member with this ticket; false for a ticket that cannot be used.
  virtual bool connect(const std::string& ticket) = 0;
  virtual void publish(MediaKind kind) = 0;
  virtual void unpublish(MediaKind kind) = 0;
  virtual void add_peer(CallPeer peer) = 0;
  // Hands one frame to every connected member; true when it went anywhere.
  virtual bool send(MediaFrame frame) = 0;
  // The frames that arrived since the last call, oldest first, at most kPollFrameLimit.
  virtual std::vector<MediaFrame> poll() = 0;
  // The tickets of the current call's other participants, given anew on every turn: a networked
  // transport accepts incoming media only from the endpoints these tickets name and closes
  // connections from anyone else. Until the first call, and after an empty list (not in a call),
  // it accepts none. Tickets it cannot read are ignored. The loopback has nothing to guard.
  virtual void set_call_tickets(std::vector<std::string> tickets) { (void)tickets; }
};

// The published kinds and peers, as both implementations record them. Nothing reads them back
// for sending; they are kept so that callers and tests can see what was announced.
class MediaRecords {
 public:
  void publish(MediaKind kind);
  void unpublish(MediaKind kind);
  void add_peer(CallPeer peer);
  const std::vector<MediaKind>& published() const { return published_; }
  const std::vector<CallPeer>& peers() const { return peers_; }

 private:
  std::vector<MediaKind> published_;
  std::vector<CallPeer> peers_;
};

// The offline loopback: queues up to 128 valid frames and hands them back through poll.
class SimTransport : public MediaTransport {
 public:
  bool is_networked() const override { return false; }
  std::optional<std::string> ticket() const override { return std::string(kSimTicket); }
  bool connect(const std::string&) override { return true; }
  void publish(MediaKind kind) override { records_.publish(kind); }
  void unpublish(MediaKind kind) override { records_.unpublish(kind); }
  void add_peer(CallPeer peer) override { records_.add_peer(std::move(peer)); }
  bool send(MediaFrame frame) override;
  std::vector<MediaFrame> poll() override;

  const MediaRecords& records() const { return records_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  MediaRecords records_;
  std::deque<MediaFrame> queue_;
};

std::unique_ptr<MediaTransport> new_sim_transport();

// --- The seam for the peer transport -----------------------------------------------------------
//
// The QUIC transport lives in its own target, which this one does not know. It registers a
// starter (once, before create_media_transport runs, e.g. from the app factory):
//
//   chat::register_peer_transport_starter(&chat::start_quic_media_transport);
//
// create_media_transport hands the starter the incoming-frame queue it made (room for
// kIncomingFrameCapacity frames; the starter gives the sending end to its receiving handlers and
// keeps the receiving end for poll). The starter builds its runtime (kPeerRuntimeWorkerThreads
// worker threads), binds its endpoint while the caller blocks, and answers the ready transport,
// or nullptr on any failure, after releasing whatever it built. A null answer, or no registered
// starter, gives the loopback.
using PeerTransportStarter =
    std::unique_ptr<MediaTransport> (*)(BoundedChannel<MediaFrame> incoming);

// Registers the starter that create_media_transport uses; nullptr removes it. Thread-safe.
void register_peer_transport_starter(PeerTransportStarter starter);
PeerTransportStarter registered_peer_transport_starter();

// The transport the app keeps for its life: the peer transport when a desktop session is present
// (DBUS_SESSION_BUS_ADDRESS or WAYLAND_DISPLAY set, even empty) and the peer transport starts;
// the loopback otherwise. Never fails.
std::unique_ptr<MediaTransport> create_media_transport();
// The same with an explicit starter instead of the registered one.
std::unique_ptr<MediaTransport> create_media_transport(PeerTransportStarter starter);

}  // namespace chat
