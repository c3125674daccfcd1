// The public document API of the Automerge-format store.
//
// A Document is one replica: a history of changes (by any number of actors) and the current state
// it implies. Local edits are ops in an open transaction, visible to reads at once, and become one
// change at commit(). Operations that read or exchange history (get_heads, get_changes, save,
// save_incremental, apply_changes, merge) commit open edits first, without a message.
//
// Not thread-safe: one thread uses a Document at a time. Movable, not copyable (use fork()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automerge/types.hpp"

namespace automerge {

// A point in a document's history of applied ops (see Document::change_mark). Marks of one
// document instance are ordered; marks of different instances never match.
struct ChangeMark {
  std::uint64_t seq = 0;
  friend bool operator==(ChangeMark, ChangeMark) = default;
  friend auto operator<=>(ChangeMark, ChangeMark) = default;
};

// What loading a document chunk works out and a later load of the same bytes may take as it is:
// the hash of every change, in the chunk's order, and which changes keep their bytes. Encoding
// every change again for its hash is most of a large load's work after reading the ops. A memo
// names the chunk it was made from by the SHA-256 of its data: any other chunk ignores it and
// fills it anew. Its bytes (encode/decode) carry their own checksum, so a damaged copy is
// refused; the heads the hashes give are still checked against the chunk's.
struct LoadMemo {
  std::array<std::uint8_t, 32> chunk{};
  std::vector<ChangeHash> hashes;
  std::vector<std::uint32_t> kept;  // changes kept as bytes, by their row, ascending
  // Set by the load: kTaken, the hashes were taken from it; kFilled, it was (re)made from the
  // chunk and is worth keeping; kUnused, neither (no document chunk, or it was loaded by
  // replaying its changes).
  enum class State { kUnused, kTaken, kFilled } state = State::kUnused;

  Bytes encode() const;
  static std::optional<LoadMemo> decode(std::span<const std::uint8_t> bytes);
};

class Document {
 public:
  // An empty document with a random actor.
  Document();
  // An empty document that writes as `actor`.
  explicit Document(ActorId actor);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // An independent copy with the same history and a new random actor (open edits are committed
  // first).
  Document fork();

  // The actor that authors this document's local changes.
  const ActorId& actor() const;
  // Changes the actor; commits open edits first so one change never mixes two actors.
  void set_actor(ActorId actor);

  // ---- reading (sees open edits) ----

  // The winning value at a map key; nullopt when absent or when `obj` is not a live map.
  std::optional<Value> get(const ObjId& obj, std::string_view key) const;
  // The value at a list index (a text element reads as a one-character string); nullopt when out
  // of range or when `obj` is not a live list/text.
  std::optional<Value> get(const ObjId& obj, std::size_t index) const;
  // Every concurrent value at a key or index, in op id order (winner last). Empty when absent.
  std::vector<ValueWithId> get_all(const ObjId& obj, std::string_view key) const;
  std::vector<ValueWithId> get_all(const ObjId& obj, std::size_t index) const;
  // Keys of a map with a visible value, in ascending byte order. Empty for anything else.
  std::vector<std::string> keys(const ObjId& obj) const;
  // Number of keys of a map, elements of a list, or code points of a text; 0 if no such object.
  std::size_t length(const ObjId& obj) const;
  // The whole content of a text object as UTF-8 (rich-text marks ignored); an error if `obj` is
  // not a live text object.
  std::expected<std::string, std::string> text(const ObjId& obj) const;
  // The type of a live object; nullopt if the id names no live object.
  std::optional<ObjType> object_type(const ObjId& obj) const;

  // ---- what changed ----

  // The current point in the history of applied ops.
  ChangeMark change_mark() const;
  // The objects that received ops (insert, set, delete, splice, increment, mark) since `mark`,
  // through local edits (the open transaction included), apply_changes, merge or anything else;
  // each once, in no particular order. nullopt when the document can no longer tell: the mark
  // is older than the kept log, or comes from another instance (another document, a fork, or
  // this one before it was loaded); the caller must then re-read everything.
  std::optional<std::vector<ObjId>> objects_changed_since(ChangeMark mark) const;
  // The object holding `obj` and the key (map) or index (list/text) where its creating op sits;
  // nullopt for the root or an unknown object. The object may have been deleted or overwritten
  // since: the index then is where it would be among the visible elements.
  std::optional<std::pair<ObjId, Prop>> parent_of(const ObjId& obj) const;

  // ---- editing (opens a transaction; errors leave the document unchanged) ----

  // Sets a map key to a scalar, replacing every current value there.
  std::expected<void, std::string> put(const ObjId& obj, std::string_view key, ScalarValue value);
  // Sets a map key to a new empty object and returns its handle.
  std::expected<ObjId, std::string> put_object(const ObjId& obj, std::string_view key,
                                               ObjType type);
  // Overwrites the list element at `index` (must be < length) with a scalar.
  std::expected<void, std::string> put(const ObjId& obj, std::size_t index, ScalarValue value);
  // Overwrites the list element at `index` with a new empty object.
  std::expected<ObjId, std::string> put_object(const ObjId& obj, std::size_t index, ObjType type);
  // Inserts a scalar before position `index` (0..length) of a list.
  std::expected<void, std::string> insert(const ObjId& obj, std::size_t index, ScalarValue value);
  // Inserts a new empty object before position `index` of a list and returns its handle.
  std::expected<ObjId, std::string> insert_object(const ObjId& obj, std::size_t index,
                                                  ObjType type);
  // Deletes `del` code points at `pos` of a text object and inserts `text` (UTF-8, validated)
  // there. Positions count Unicode code points; pos + del must not exceed the length.
  std::expected<void, std::string> splice_text(const ObjId& obj, std::size_t pos, std::size_t del,
                                               std::string_view text);
  // Adds `delta` to the counter at a map key or list index; an error if no counter is there.
  std::expected<void, std::string> increment(const ObjId& obj, std::string_view key,
                                             std::int64_t delta);
  std::expected<void, std::string> increment(const ObjId& obj, std::size_t index,
                                             std::int64_t delta);
  // Removes a map key (no-op if absent) or a list element (index must be < length).
  std::expected<void, std::string> delete_key(const ObjId& obj, std::string_view key);
  std::expected<void, std::string> delete_index(const ObjId& obj, std::size_t index);

  // ---- changes ----

  // Turns the open edits into one change and returns its hash; nullopt (and no change) when
  // there are none. `time` is seconds since the epoch (advisory; 0 when not given). A message
  // that is not valid UTF-8 is left out.
  std::optional<ChangeHash> commit(std::optional<std::string> message = std::nullopt,
                                   std::optional<std::int64_t> time = std::nullopt);
  // Number of ops in the open transaction (0 when none is open).
  std::size_t pending_ops() const;

  // Hashes of the changes nothing depends on, sorted.
  std::vector<ChangeHash> get_heads();
  // Every change (as change-chunk bytes) not an ancestor of `since`, in causal order. Heads
  // this document does not know are ignored.
  std::vector<Bytes> get_changes(std::span<const ChangeHash> since = {});
  // Hashes of the changes not ancestors of `since`, in causal order (as get_changes).
  std::vector<ChangeHash> get_change_hashes(std::span<const ChangeHash> since = {});
  // How many changes get_change_hashes(since) would give, counted up to `limit` + 1 at most: the
  // walk stops there, so it costs no more than it counts.
  std::size_t count_changes_after(std::span<const ChangeHash> since, std::size_t limit) const;
  // get_change_hashes(since) a piece at a time, for a caller that must keep each call short:
  // start_change_walk sets `walk` out from `since`; each walk_changes call does about
  // `max_steps` changes' work and answers true once walk.hashes() holds every hash, in causal
  // order. Changes added to the history after the start are not in the walk.
  class ChangeWalk;
  void start_change_walk(ChangeWalk& walk, std::span<const ChangeHash> since);
  bool walk_changes(ChangeWalk& walk, std::size_t max_steps);
  // Whether the history holds the change (queued changes excluded).
  bool has_change(const ChangeHash& hash) const;
  // The deps of a change in the history, sorted; empty for an unknown hash.
  std::vector<ChangeHash> get_change_deps(const ChangeHash& hash) const;
  // What the ops of a change of the history take once a receiver decodes it (as
  // decode_changes charges them); 0 for an unknown hash.
  std::size_t decoded_op_bytes(const ChangeHash& hash) const;
  // The chunks of the named changes, in the order given; unknown hashes are skipped.
  std::vector<Bytes> get_changes_by_hash(std::span<const ChangeHash> hashes);
  // Hashes needed but absent: the deps of queued changes and any of `heads` neither present nor
  // queued; sorted.
  std::vector<ChangeHash> get_missing_deps(std::span<const ChangeHash> heads = {}) const;
  // Applies change chunks (type 1 or 2, one chunk per element or several concatenated). Known
  // changes are skipped; changes whose deps are missing wait in a queue and apply when the deps
  // arrive. If any chunk is malformed nothing of the call is applied; a change that does not fit
  // the document (unknown object, reused counter, ...) is refused with the changes before it
  // applied. Changes must be canonically encoded (as every Automerge writer encodes them), since
  // anything else could not be rebuilt from a saved document.
  std::expected<void, std::string> apply_changes(std::span<const Bytes> changes);
  // apply_changes in two halves, for a caller that must not hold its thread for a large batch:
  // decode_changes checks and decodes the chunks (no document needed, any thread; a malformed
  // chunk fails the whole batch), apply_decoded applies the decoded changes [from, to) with
  // apply_changes' rules. Applying every range in order equals one apply_changes call.
  // `limits.max_memory` bounds the whole batch together: what every chunk inflates to and what
  // its decoded ops take, each checked before it is allocated.
  class DecodedChanges;
  static std::expected<DecodedChanges, std::string> decode_changes(std::span<const Bytes> changes,
                                                                   const LoadLimits& limits = {});
  std::expected<void, std::string> apply_decoded(DecodedChanges& changes, std::size_t from,
                                                 std::size_t to);
  // apply_decoded for changes from a party that is not trusted to complete them: a change whose
  // dependencies the history lacks is moved to `held` rather than into the document's queue (so
  // it is never saved nor passed on), and changes in `held` that become complete are applied.
  // One call does at most `max_changes` changes' work: held changes that are ready first, then
  // the changes from `from` on (each held or applied); it returns where in `changes` it stopped.
  // Call again until it returns `to` and `held.ready()` is zero. Releasing costs one look-up per
  // dependency, never a scan of what is held.
  class HeldChanges;
  std::expected<std::size_t, std::string> apply_decoded_holding(DecodedChanges& changes,
                                                                std::size_t from, std::size_t to,
                                                                HeldChanges& held,
                                                                std::size_t max_changes);
  // Drops the queued changes not authored by one of `keep` (kept ones go on waiting for their
  // dependencies); returns how many it dropped.
  std::size_t drop_queued_except(std::span<const ActorId> keep);
  // How many changes wait in the queue for dependencies the history lacks.
  std::size_t queued_count() const;
  // Drops the changes waiting in the queue for dependencies that never came; returns how many.
  std::size_t drop_queued();
  // The changes of the history that depend on nothing, sorted.
  std::vector<ChangeHash> roots() const;
  // Applies every change of `other` this document lacks (other's open edits are committed).
  std::expected<void, std::string> merge(Document& other);
  // The same for other's changes [from, to) in its history's order (causal): merging every
  // range in order equals one merge.
  std::expected<void, std::string> merge(Document& other, std::size_t from, std::size_t to);

  // ---- storage ----

  // The whole document as one canonical document chunk (columns of 256 bytes or more compressed),
  // followed by any queued changes. Marks everything as saved for save_incremental.
  Bytes save();
  // The same bytes as save(), without marking anything as saved.
  Bytes save_unmarked();
  // The change chunks added since the last save/save_incremental (empty if none).
  Bytes save_incremental();
  // Forgets what was saved: the next save_incremental returns every change.
  void mark_unsaved();
  // The load memo of the document chunk that `saved` (this document's save(), unchanged since)
  // starts with: every change's hash in the order saved, and as kept each change that holds its
  // bytes (a load of the chunk finds which of those the op set gives again and makes the memo
  // anew without them). Nullopt when `saved` does not start with a document chunk.
  std::optional<LoadMemo> memo_of_save(std::span<const std::uint8_t> saved) const;
  // Reads any sequence of document, change and compressed-change chunks; checks checksums,
  // recomputes change hashes and checks the stored heads. The actor is random. `limits` bound
  // what the data may claim (rows per byte, inflated size, memory). With `memo` (see LoadMemo),
  // the first document chunk's change hashes are taken from it when it was made from exactly
  // that chunk, and it is filled when it was not.
  static std::expected<Document, std::string> load(std::span<const std::uint8_t> data,
                                                   const LoadLimits& limits = {},
                                                   LoadMemo* memo = nullptr);

  // Number of ops stored in the op set (deletes excluded), as the reference counts them.
  std::size_t op_count() const;
  // Number of changes in the history (queued changes excluded).
  std::size_t change_count() const;
  // Every actor that authored a change in the history, in no particular order.
  std::vector<ActorId> authors() const;

  // Bytes held by each part of the document, with the allocator's headers: an estimate for
  // measuring where the memory goes.
  struct MemoryPart {
    std::string name;
    std::size_t bytes = 0;
  };
  std::vector<MemoryPart> memory_usage() const;

  struct Impl;

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Changes waiting for dependencies the history lacks (see apply_decoded_holding).
class Document::HeldChanges {
 public:
  HeldChanges();
  ~HeldChanges();
  HeldChanges(HeldChanges&&) noexcept;
  HeldChanges& operator=(HeldChanges&&) noexcept;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Memory the held changes take, roughly.
  std::size_t memory() const;
  bool contains(const ChangeHash& hash) const;
  // How many have every dependency in the history now and wait only for a step to apply them.
  std::size_t ready() const;
  // What held changes wait for that is not held itself (nor, when it was last looked at, in the
  // history), sorted: what to ask the peer for.
  std::vector<ChangeHash> wanted() const;

 private:
  friend class Document;
  struct State;
  std::unique_ptr<State> s_;
};

class Document::ChangeWalk {
 public:
  // Started and not yet done.
  bool under_way() const { return started_ && !done_; }
  bool done() const { return done_; }
  const std::vector<ChangeHash>& hashes() const { return hashes_; }
  // Back to where it was before start_change_walk.
  void reset() { *this = ChangeWalk{}; }
  // The hashes, leaving the walk reset.
  std::vector<ChangeHash> take() {
    auto out = std::move(hashes_);
    reset();
    return out;
  }

 private:
  friend class Document;
  bool started_ = false, walked_ = false, done_ = false;
  std::vector<std::uint8_t> marks_;    // per change index: unseen, new or old
  std::vector<std::uint32_t> heap_;    // indexes still to visit (a max-heap)
  std::vector<std::uint32_t> picked_;  // the new ones, sorted once the walk is over
  std::size_t fresh_ = 0;              // reached, not old and not yet visited
  std::size_t emitted_ = 0;            // of picked_, turned into hashes
  std::vector<ChangeHash> hashes_;
};

class Document::DecodedChanges {
 public:
  DecodedChanges();
  ~DecodedChanges();
  DecodedChanges(DecodedChanges&&) noexcept;
  DecodedChanges& operator=(DecodedChanges&&) noexcept;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const ChangeHash& hash(std::size_t i) const;
  const std::vector<ChangeHash>& deps(std::size_t i) const;
  // Memory the changes hold, roughly: their bytes and their decoded ops.
  std::size_t memory() const;

 private:
  friend class Document;
  struct Item;
  std::vector<Item> items_;
};

}  // namespace automerge
