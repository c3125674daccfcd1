// The reference implementation's sync protocol: two replicas exchange sync messages (their
// heads, the changes they need, a Bloom filter of the changes they have, and changes) until
// both hold the same history. Messages and the persisted per-peer state use the reference's
// binary encodings, so a Document syncs with any program that speaks that protocol.
//
// Per peer: keep a SyncState; call generate_sync_message and send what it returns (nullopt:
// nothing to send now); pass every message the peer sends to receive_sync_message, then
// generate again. Both sides converge once neither has anything to send. The transport must
// deliver messages reliably and in order. A SyncState belongs to one peer and one document;
// like the Document it is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "automerge/document.hpp"
#include "automerge/types.hpp"

namespace automerge {

struct ChangeHashHasher {
  std::size_t operator()(const ChangeHash& h) const noexcept {
    std::size_t v;
    static_assert(sizeof(v) <= sizeof(h.bytes));
    __builtin_memcpy(&v, h.bytes.data(), sizeof(v));
    return v;
  }
};

// A set of change hashes in one table: looked up as fast as a node-based set, and let go of at
// once however large it grew (a catch-up may send a whole history, and a set of nodes takes
// milliseconds per hundred thousand to free).
class ChangeHashSet {
 public:
  ChangeHashSet() = default;
  ChangeHashSet(ChangeHashSet&& other) noexcept { swap(other); }
  ChangeHashSet& operator=(ChangeHashSet&& other) noexcept {
    ChangeHashSet(std::move(other)).swap(*this);
    return *this;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t count(const ChangeHash& h) const;
  bool insert(const ChangeHash& h);
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  // Room for `n` hashes without growing again.
  void reserve(std::size_t n);
  void clear() { ChangeHashSet().swap(*this); }
  void swap(ChangeHashSet& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(cap_, other.cap_);
    std::swap(size_, other.size_);
  }
  // Removes the hashes `pred` holds true for.
  template <typename Pred>
  void erase_if(Pred pred) {
    std::vector<ChangeHash> kept;
    for (std::size_t i = 0; i < cap_; ++i)
      if (slots_[i].used && !pred(slots_[i].hash)) kept.push_back(slots_[i].hash);
    clear();
    reserve(kept.size());
    insert(kept.begin(), kept.end());
  }

 private:
  struct Slot {
    ChangeHash hash;
    bool used;
  };
  // A large table is mapped from the system on its own: its pages come zeroed when first
  // touched, so room reserved ahead costs nothing until it is used (from the heap, a zeroed
  // table is written whole at once).
  static constexpr std::size_t kMapped = std::size_t{1} << 20;
  static Slot* allocate(std::size_t bytes);
  struct Free {
    Free() noexcept : bytes(0) {}
    explicit Free(std::size_t b) noexcept : bytes(b) {}
    void operator()(Slot* p) const;
    std::size_t bytes;
  };
  std::unique_ptr<Slot[], Free> slots_;  // cap_ of them, a power of two, at most half in use
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

// What a message says its sender has: the heads both sides shared at its last sync and a
// Bloom filter (encoded) of the sender's changes since then.
struct SyncHave {
  std::vector<ChangeHash> last_sync;
  Bytes bloom;
  friend bool operator==(const SyncHave&, const SyncHave&) = default;
};

// Capabilities a peer advertises (one byte each; unknown ones are kept and ignored).
inline constexpr std::uint8_t kSyncCapabilityMessageV2 = 0x02;
inline constexpr std::uint8_t kSyncCapabilityReset = 0x84;

struct SyncMessage {
  // 1: the changes are a list of change chunks (type byte 0x42). 2 (0x43): `changes` holds one
  // blob, either change chunks back to back or a whole saved document.
  int version = 1;
  std::vector<ChangeHash> heads;  // sorted
  std::vector<ChangeHash> need;   // sorted
  std::vector<SyncHave> have;
  std::vector<Bytes> changes;
  // nullopt: the sender is an old peer that sent none.
  std::optional<std::vector<std::uint8_t>> capabilities;
  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
};

// Bounds on what a peer's message may hold and on what this side sends.
struct SyncLimits {
  // Encoded size of a message. Received: larger ones are refused. Sent: changes beyond it go
  // in later messages (a single change larger than this still goes, alone).
  std::size_t max_message_bytes = std::size_t{256} << 20;
  // Sent: how long building one message may take, for a caller whose thread must keep drawing.
  // Once past it, changes beyond the first `min_changes_in_time` go in later messages, as they
  // do beyond max_message_bytes (each costs an encoding when the document was loaded whole).
  // Zero: no limit.
  std::chrono::microseconds max_send_time{0};
  std::size_t min_changes_in_time = 256;
  // Sent: about what the changes of one message may take once the receiver decodes them (their
  // bytes twice, as inflated and as kept, and their ops), so that a receiver that bounds what
  // one message may decode to takes in a peer's op-dense changes; changes beyond it go in later
  // messages (a single larger change still goes, alone). Zero: no limit.
  std::size_t max_decoded_sent = 0;
  // Sent: the whole document goes as one message only while it holds at most this many ops
  // (what a receiver's load of it takes grows with them); past it, changes go instead. Zero: no
  // limit.
  std::size_t max_whole_ops = 0;
  // Change chunks in one received message.
  std::size_t max_changes = std::size_t{1} << 20;
  // Hashes (heads, need and last-sync hashes together) in one received message.
  std::size_t max_hashes = std::size_t{1} << 16;
  // What the changes or the whole document of one received message may take when decoded, all
  // of them together (see Document::decode_changes and Document::load).
  LoadLimits load;
  // Changes held for dependencies the peer has not sent yet (see SyncState::held): more than
  // this, in count or in memory, and the peer's message is refused.
  std::size_t max_held_changes = 4096;
  std::size_t max_held_bytes = std::size_t{32} << 20;
};

// The sync state of one peer. Only shared_heads outlives a connection (encode_sync_state).
struct SyncState {
  std::vector<ChangeHash> shared_heads;     // what both sides are known to have
  std::vector<ChangeHash> last_sent_heads;  // our heads in the last message sent
  std::optional<std::vector<ChangeHash>> their_heads;
  std::optional<std::vector<ChangeHash>> their_need;
  std::optional<std::vector<SyncHave>> their_have;
  std::optional<std::vector<std::uint8_t>> their_capabilities;
  ChangeHashSet sent_hashes;  // sent this connection
  bool in_flight = false;       // a message went out and no answer came yet
  // The whole document was found larger than one message: what the peer lacks goes as changes,
  // without saving the whole document again to find that out.
  bool whole_too_large = false;
  // What the peer was found to lack, in causal order, and how far sending it got: a large
  // catch-up goes out over many rounds without the history being walked again for each.
  std::vector<ChangeHash> due;
  std::size_t due_next = 0;
  // The walk for what the peer lacks, when it took longer than one message may take to build:
  // it goes on in the next call, and the message waits for it.
  Document::ChangeWalk walk;
  bool have_responded = false;  // at least one message went out
  // Changes of the peer whose dependencies the document lacks. They wait here, not in the
  // document: they go in once the peer sends what they build on, and are gone with the state,
  // so a peer cannot leave the document holding history it never completes. Their missing
  // dependencies are asked for like the document's own.
  Document::HeldChanges held;
};

// The persisted form: type byte 0x43, then the shared heads.
Bytes encode_sync_state(const SyncState& state);
std::expected<SyncState, std::string> decode_sync_state(std::span<const std::uint8_t> data);

Bytes encode_sync_message(const SyncMessage& message);
// Refuses a wrong type byte, truncated data, a malformed Bloom filter, and anything over
// `limits`. Change chunks are checked when received.
std::expected<SyncMessage, std::string> decode_sync_message(std::span<const std::uint8_t> data,
                                                            const SyncLimits& limits = {});

// The next message for the peer of `state`; nullopt when there is nothing to send now (the
// peer is up to date, an answer to the last message is still awaited, or, with
// max_send_time, finding what the peer lacks takes longer than that: call again, and
// state.walk.under_way() says so). Commits open edits.
// A peer with no history gets the whole document as one message when it fits the limit.
std::optional<SyncMessage> generate_sync_message(Document& doc, SyncState& state,
                                                 const SyncLimits& limits = {});

// generate_sync_message for a caller that keeps the whole document saved elsewhere (a store
// file) and sends it from another thread. When the whole document is due (the peer has no
// history, or most of ours is due to it, and it reads the newer message form), the message goes
// without it and `whole` is set: the caller appends the saved bytes as its one change entry, and
// `state` is as if they were sent. No change is marked sent, so what the saved bytes lack the
// peer's answer asks for. For a peer with no history nothing costs more than the heads: no
// history is walked or saved.
struct GeneratedMessage {
  SyncMessage message;
  bool whole = false;
};
std::optional<GeneratedMessage> generate_sync_message_apart(Document& doc, SyncState& state,
                                                            const SyncLimits& limits = {});

// Applies a message from the peer of `state`. A message whose changes are malformed or over
// `limits` is refused with an error and leaves document and state untouched. A change that is
// well formed but does not fit the history (a reused op counter, an unknown object) is refused
// too; the changes before it in the message stay applied, as apply_changes does. When `doc`
// has no history and the message carries a whole document, `doc` becomes that document (same
// actor): objects_changed_since then answers nullopt for earlier marks.
std::expected<void, std::string> receive_sync_message(Document& doc, SyncState& state,
                                                      const SyncMessage& message,
                                                      const SyncLimits& limits = {});

// receive_sync_message taken apart, for a program whose thread must keep drawing while a large
// batch comes in. `prepare` checks the message and decodes its changes (a whole document is
// loaded) without a document, on any thread; then `step` is called on the document's thread
// until it answers true, each call applying at most `max_changes` changes (a whole document goes
// in one step). Once every step has run, document and state are as receive_sync_message leaves
// them. The document may change between steps (local edits, other peers' messages): heads that
// appear there are not taken to be shared with this peer.
class SyncReceive {
 public:
  static std::expected<SyncReceive, std::string> prepare(SyncMessage message,
                                                         const SyncLimits& limits = {});
  // True when the message is in and `state` updated; an error leaves the state untouched (the
  // changes applied by earlier steps stay, as a refused change's predecessors do).
  std::expected<bool, std::string> step(Document& doc, SyncState& state, std::size_t max_changes);
  // The changes of the message that depend on nothing (for a whole document: its history's),
  // sorted. A replica that already has a history can tell from them that the sender's history
  // is another one.
  const std::vector<ChangeHash>& roots() const { return roots_; }
  // Memory the decoded message holds, roughly.
  std::size_t memory() const { return memory_; }

 private:
  SyncMessage message_;  // its changes moved out into one of the two below
  Document::DecodedChanges decoded_;
  std::optional<Document> whole_;
  bool carries_changes_ = false;
  std::size_t next_ = 0;
  bool started_ = false;
  std::vector<ChangeHash> before_;      // our heads when the first step ran
  std::vector<ChangeHash> last_heads_;  // our heads when the last step ended
  std::vector<ChangeHash> foreign_;     // heads that appeared between steps, sorted
  std::vector<ChangeHash> roots_;
  std::size_t memory_ = 0;
  std::size_t max_held_changes_ = 0;
  std::size_t max_held_bytes_ = 0;
};

}  // namespace automerge
