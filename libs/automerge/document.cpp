/*
 * Implements Document over an op set and a change history. Local edits open a transaction whose
 * ops are applied at once, and commit packs them into a change chunk. Received changes are
 * decoded, checked to be in canonical form, queued until their deps are present, and then applied.
 * The history keeps compact ChangeRec records with side tables, a hash index, a per-actor index
 * and heads sorted by hash; a change's bytes are either kept or encoded again from the op set.
 * Loading first builds the op set straight from a document chunk's columns, on several threads and
 * optionally with a LoadMemo, and otherwise replays its changes.
 */
#include "automerge/document.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <malloc.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "automerge/change_log.hpp"
#include "automerge/encoding.hpp"
#include "automerge/grow.hpp"
#include "automerge/opset.hpp"
#include "automerge/storage.hpp"

namespace automerge {

namespace {

using opset::Id;
using opset::make_id;
using std::unexpected;

// Uses the first sizeof(size_t) bytes of the SHA-256 change hash as the bucket hash, without
// further mixing.
struct HashOfHash {
  std::size_t operator()(const ChangeHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};

// A change as it is added to the history.
struct NewChange {
  // Document actor index of the author; in ChangeRec it is narrowed, so seq and max_op must fit in
  // 32 bits.
  std::uint32_t actor = 0;
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::uint64_t max_op = 0;
  std::int64_t time = 0;
  std::optional<std::string> message;
  std::vector<std::uint32_t> deps;  // change indexes, in the order of their hashes
  Bytes extra;
  ChangeHash hash;
  // The change chunk (type 1); empty for a loaded change that the op set gives again (see
  // Impl::change_chunk).
  Bytes chunk;
};

// A change of the history, held compactly (a large history has one per message sent): what most
// changes lack or share lives in side tables of the document.
struct ChangeRec {
  // Marks an absent message, chunk, extra or dep list.
  static constexpr std::uint32_t kNone = 0xffffffffu;
  // deps_of reads any deps value with this bit set as an index into dep_lists, so a single dep
  // stored inline is taken to stay below it.
  static constexpr std::uint32_t kMany = 0x80000000u;
  ChangeHash hash;
  std::int64_t time = 0;
  std::uint64_t start_op = 0;
  std::uint32_t actor = 0;
  std::uint32_t seq = 0;     // an actor's changes are numbered 1, 2, ...
  std::uint32_t max_op = 0;  // counters stay below 2^32
  std::uint32_t message = kNone;  // Impl::messages (interned); kNone: no message
  // The one dep's change index; kMany | an index into Impl::dep_lists; kNone: no deps.
  std::uint32_t deps = kNone;
  std::uint32_t chunk = kNone;  // Impl::chunks; kNone: encoded again from the op set
  std::uint32_t extra = kNone;  // Impl::extras
};

// A change whose deps are not all in the history yet. Its chunk is kept so that save_document can
// append it and get_missing_deps can report what it waits for.
struct Queued {
  storage::Change change;
  ChangeHash hash;
  Bytes chunk;
};

// A type-1 chunk around `data` whose SHA-256 is already known.
Bytes wrap_change(std::span<const std::uint8_t> data, const ChangeHash& h) {
  return storage::wrap_chunk(storage::kChange, data, h.bytes);
}

// ChangeRec::max_op is 32 bits wide, so no op counter may exceed this.
constexpr std::uint64_t kMaxCounter = (std::uint64_t{1} << 32) - 1;

// Decodes a change chunk and insists on the canonical encoding: a change stored any other way
// would get a different hash when rebuilt from a saved document, which could then not be loaded.
std::expected<storage::Change, std::string> decode_canonical(std::span<const std::uint8_t> data,
                                                             const ChangeHash& h,
                                                             const LoadLimits& limits = {}) {
  // Decodes first; the checks below look at the decoded form and then at its bytes.
  auto c = storage::decode_change(data, limits);
  if (!c) return c;
  auto bad = [&](const char* why) {
    return unexpected("change " + h.hex() + " is not in canonical form (" + why +
                      "; it would not survive a save and reload)");
  };
  // Deps must be strictly ascending, so duplicate deps are refused as well.
  for (std::size_t i = 1; i < c->deps.size(); ++i)
    if (!(c->deps[i - 1] < c->deps[i])) return bad("deps not sorted");
  // Records which change-local actor indexes appear in a non-null id; an actor listed but never
  // used is refused below.
  std::vector<bool> used(c->actors.size(), false);
  auto note = [&](storage::RawId id) {
    // Counter 0 is the null id (the root or the list head), and its actor field carries no
    // meaning.
    if (id.counter) used[id.actor] = true;
  };
  // Op id order: counter first, then actor bytes for ties.
  auto id_less = [&](storage::RawId a, storage::RawId b) {
    if (a.counter != b.counter) return a.counter < b.counter;
    return c->actors[a.actor] < c->actors[b.actor];
  };
  for (auto& op : c->ops) {
    note(op.obj);
    if (!op.key.map_key) note(op.key.elem);
    for (std::size_t i = 0; i < op.refs.size(); ++i) {
      note(op.refs[i]);
      if (i > 0 && !id_less(op.refs[i - 1], op.refs[i])) return bad("preds not in op id order");
    }
  }
  // Index 0 is the author. Every other actor must be used, must differ from the author, and must
  // be strictly above the one before it.
  for (std::size_t i = 1; i < c->actors.size(); ++i) {
    if (!used[i]) return bad("lists an actor it does not use");
    if (c->actors[i] == c->actors[0] || (i > 1 && !(c->actors[i - 1] < c->actors[i])))
      return bad("other actors not sorted");
  }
  // The re-encoded data must match byte for byte, so any other column encoding of the same change
  // is refused.
  Bytes again = storage::encode_change_data(*c);
  if (!std::equal(data.begin(), data.end(), again.begin(), again.end()))
    return bad("columns not canonically encoded");
  return c;
}

// Used only in error messages; an out-of-range enum value reads as "object".
const char* type_name(ObjType t) {
  switch (t) {
    case ObjType::Map:
      return "map";
    case ObjType::List:
      return "list";
    case ObjType::Text:
      return "text";
  }
  return "object";
}

// Unknown scalar codes are accepted only within 10..15, and strings only as valid UTF-8.
std::expected<void, std::string> check_scalar(const ScalarValue& v) {
  if (auto* s = std::get_if<std::string>(&v); s && !enc::valid_utf8(*s))
    return unexpected("string value is not valid UTF-8");
  if (auto* u = std::get_if<UnknownScalar>(&v); u && (u->type_code < 10 || u->type_code > 15))
    return unexpected("unknown scalar type code must be 10..15");
  return {};
}

}  // namespace

// Owns the op set, the history and its indexes, the queue of waiting changes, the open transaction
// and the ChangeLog. Document's methods and the change walk functions all work through it.
struct Document::Impl {
  ActorId actor;
  opset::OpSet ops;
  // The tables that grow with every change live in segments: they are never copied or rehashed
  // as a whole (a commit of a long session would otherwise, now and then, move all of them).
  SegList<ChangeRec> changes;
  // The parts of changes most lack (see ChangeRec).
  std::deque<std::string> messages;
  // Keys are views into `messages`. A deque does not move its elements on emplace_back, so the
  // views stay valid as messages are added.
  std::unordered_map<std::string_view, std::uint32_t> message_ids;
  SegList<std::vector<std::uint32_t>> dep_lists;
  SegList<Bytes> chunks;
  std::vector<Bytes> extras;
  // Change hash to change index; used for duplicate and dep checks.
  GrowMap<ChangeHash, std::uint32_t, HashOfHash> by_hash;
  std::vector<std::uint32_t> heads;                  // sorted by hash
  std::vector<std::vector<std::uint32_t>> by_actor;  // actor index -> change indexes by seq
  // The largest op counter of any change or of the open transaction; the next local op takes
  // max_op + 1.
  std::uint64_t max_op = 0;
  std::vector<Queued> queue;
  // Changes below this index were written by the last marking save; save_incremental writes the
  // rest.
  std::size_t saved = 0;
  // open transaction
  bool tx_open = false;
  // Counter of the open transaction's first op, the start_op its change will get.
  std::uint64_t tx_start = 0;
  // Document actor index of `actor`, fixed when a transaction opens.
  std::uint32_t self = 0;
  std::vector<opset::NewOp> tx_ops;
  // Filled by the visible-op lookups; mutable so that const getters such as get_all can use it.
  mutable std::vector<std::uint32_t> scratch;
  // Records the object of every applied op, local or received, for objects_changed_since.
  ChangeLog log;

  explicit Impl(ActorId a) : actor(std::move(a)) {}

  // ---- history ----
  std::vector<ChangeHash> head_hashes() const {
    // heads are kept in hash order, so the result is sorted.
    std::vector<ChangeHash> out;
    for (auto i : heads) out.push_back(changes[i].hash);
    return out;
  }

  bool deps_ready(const storage::Change& c) const {
    for (auto& d : c.deps)
      if (!by_hash.count(d)) return false;
    return true;
  }

  // Applies a change whose deps are present.
  std::expected<void, std::string> apply_ready(storage::Change&& c, const ChangeHash& hash,
                                               Bytes&& chunk) {
    // Maps change-local actor indexes to document ones. actor_index adds actors not seen before,
    // which is why by_actor is resized right after.
    std::vector<std::uint32_t> amap(c.actors.size());
    for (std::size_t i = 0; i < c.actors.size(); ++i) amap[i] = ops.actor_index(c.actors[i]);
    std::uint32_t author = amap[0];
    if (by_actor.size() < ops.actor_count()) by_actor.resize(ops.actor_count());
    auto& mine = by_actor[author];
    // An actor's changes must arrive in order: one that already has 2 changes accepts only seq 3.
    if (c.seq != mine.size() + 1)
      return unexpected("change " + hash.hex() + " has seq " + std::to_string(c.seq) +
                        " but actor " + c.actors[0].hex() + " is at seq " +
                        std::to_string(mine.size()));
    // Counters must rise across an actor's changes: after a change ending at 12, the next must
    // start at 13 or above.
    std::uint64_t prev_max = mine.empty() ? 0 : changes[mine.back()].max_op;
    if (c.start_op <= prev_max)
      return unexpected("change " + hash.hex() + " reuses op counters of its actor");
    // Start 10 with 3 ops gives 12. With no ops it is start_op - 1, and start_op is at least 1 by
    // the check above.
    std::uint64_t max_op_c = c.start_op + c.ops.size() - 1;
    if (c.start_op > kMaxCounter || max_op_c > kMaxCounter)
      return unexpected("change " + hash.hex() + ": op counter too large");
    // Keeps the null id null and re-maps every other actor to the document's index.
    auto gid = [&](storage::RawId r) -> Id {
      return r.counter ? make_id(r.counter, amap[r.actor]) : 0;
    };
    std::vector<opset::NewOp> nops(c.ops.size());
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      auto& r = c.ops[i];
      auto& n = nops[i];
      n.id = make_id(c.start_op + i, author);
      n.obj = gid(r.obj);
      n.map_key = std::move(r.key.map_key);
      n.elem = n.map_key ? 0 : gid(r.key.elem);
      n.insert = r.insert;
      n.action = r.action;
      n.value = std::move(r.value);
      n.pred.reserve(r.refs.size());
      for (auto p : r.refs) n.pred.push_back(gid(p));
      n.expand = r.expand;
      n.mark_name = std::move(r.mark_name);
    }
    // All ops are validated before any is applied, so a bad change leaves the op set untouched.
    if (auto v = ops.validate(nops); !v)
      return unexpected("change " + hash.hex() + ": " + v.error());
    // The index add_change will give this change; each op is tagged with it before the record
    // exists.
    std::uint32_t ci = static_cast<std::uint32_t>(changes.size());
    for (auto& n : nops) log.note(ops.op(ops.apply(std::move(n), ci)).obj);
    NewChange rec;
    rec.actor = author;
    rec.seq = c.seq;
    rec.start_op = c.start_op;
    // An empty change gets max_op = start_op - 1, so the range start_op..max_op is empty.
    rec.max_op = c.ops.empty() ? c.start_op - 1 : max_op_c;
    rec.time = c.time;
    rec.message = std::move(c.message);
    rec.extra = std::move(c.extra);
    rec.hash = hash;
    rec.chunk = std::move(chunk);
    // Deps are stored in hash order (see NewChange), whatever order the chunk listed them in.
    std::vector<ChangeHash> deps = c.deps;
    std::sort(deps.begin(), deps.end());
    // deps_ready held before this call, so each dep is present.
    for (auto& d : deps) rec.deps.push_back(by_hash.at(d));
    add_change(std::move(rec));
    return {};
  }

  // Decodes the three forms of ChangeRec::deps: none, one inline index, or a dep_lists entry.
  std::span<const std::uint32_t> deps_of(const ChangeRec& r) const {
    if (r.deps == ChangeRec::kNone) return {};
    if (r.deps & ChangeRec::kMany) return dep_lists[r.deps & ~ChangeRec::kMany];
    return {&r.deps, 1};
  }
  const std::string* message_of(const ChangeRec& r) const {
    return r.message == ChangeRec::kNone ? nullptr : &messages[r.message];
  }
  std::span<const std::uint8_t> extra_of(const ChangeRec& r) const {
    if (r.extra == ChangeRec::kNone) return {};
    return extras[r.extra];
  }

  // Appends the record and updates the indexes. The new change replaces its deps among the heads,
  // and nothing depends on it yet, so it always becomes a head.
  void add_change(NewChange&& n) {
    std::uint32_t ci = static_cast<std::uint32_t>(changes.size());
    max_op = std::max(max_op, n.max_op);
    // A head that the new change depends on stops being a head.
    std::erase_if(heads, [&](std::uint32_t h) {
      return std::find(n.deps.begin(), n.deps.end(), h) != n.deps.end();
    });
    by_hash.emplace(n.hash, ci);
    if (by_actor.size() <= n.actor) by_actor.resize(n.actor + 1);
    by_actor[n.actor].push_back(ci);
    ChangeRec& rec = changes.emplace_back();
    rec.hash = n.hash;
    rec.time = n.time;
    rec.start_op = n.start_op;
    rec.actor = n.actor;
    rec.seq = static_cast<std::uint32_t>(n.seq);
    rec.max_op = static_cast<std::uint32_t>(n.max_op);
    if (n.message) {
      // Equal messages share one stored string, found through message_ids.
      auto it = message_ids.find(*n.message);
      if (it == message_ids.end()) {
        auto id = static_cast<std::uint32_t>(messages.size());
        // The key is a view into the deque element just added.
        it = message_ids.emplace(messages.emplace_back(std::move(*n.message)), id).first;
      }
      rec.message = it->second;
    }
    // The common single dep is held inline, with no dep_lists entry.
    if (n.deps.size() == 1) {
      rec.deps = n.deps[0];
    } else if (!n.deps.empty()) {
      rec.deps = ChangeRec::kMany | static_cast<std::uint32_t>(dep_lists.size());
      dep_lists.push_back(std::move(n.deps));
    }
    // An empty chunk leaves kNone, and change_chunk then encodes the change again from the op set.
    if (!n.chunk.empty()) {
      rec.chunk = static_cast<std::uint32_t>(chunks.size());
      chunks.push_back(std::move(n.chunk));
    }
    if (!n.extra.empty()) {
      rec.extra = static_cast<std::uint32_t>(extras.size());
      extras.push_back(std::move(n.extra));
    }
    // Keeps heads sorted by hash, which head_hashes and save rely on.
    auto pos =
        std::lower_bound(heads.begin(), heads.end(), changes[ci].hash,
                         [&](std::uint32_t h, const ChangeHash& x) { return changes[h].hash < x; });
    heads.insert(pos, ci);
  }

  // Applies or queues one change, then drains whatever the queue can now apply.
  std::expected<void, std::string> apply_change(storage::Change&& c, const ChangeHash& hash,
                                                Bytes&& chunk) {
    // A change already in the history is ignored, so re-sent changes do no harm.
    if (by_hash.count(hash)) return {};
    if (!deps_ready(c)) {
      // A change already waiting is not queued twice.
      for (auto& q : queue)
        if (q.hash == hash) return {};
      queue.push_back({std::move(c), hash, std::move(chunk)});
      return {};
    }
    if (auto r = apply_ready(std::move(c), hash, std::move(chunk)); !r) return r;
    // Rescans from the start after each applied or dropped entry, because one applied change can
    // make others ready. It stops after a pass with no progress.
    for (bool progress = true; progress && !queue.empty();) {
      progress = false;
      for (std::size_t i = 0; i < queue.size(); ++i) {
        // A queued change that reached the history by another path is dropped.
        if (by_hash.count(queue[i].hash)) {
          queue.erase(queue.begin() + i);
          progress = true;
          break;
        }
        if (!deps_ready(queue[i].change)) continue;
        // Taken out of the queue before it is applied.
        Queued q = std::move(queue[i]);
        queue.erase(queue.begin() + i);
        if (auto r = apply_ready(std::move(q.change), q.hash, std::move(q.chunk)); !r) return r;
        progress = true;
        break;
      }
    }
    return {};
  }

  // ---- local transactions ----
  std::expected<Id, std::string> next_id() {
    // The first op of a transaction fixes the author's index and the starting counter.
    if (!tx_open) {
      self = ops.actor_index(actor);
      if (by_actor.size() < ops.actor_count()) by_actor.resize(ops.actor_count());
      tx_open = true;
      tx_start = max_op + 1;
    }
    // Refuses at the 32-bit limit, before any op is made.
    if (max_op + 1 > kMaxCounter) return unexpected("the document has run out of op counters");
    // Does not advance max_op; apply_local does. Two calls without an apply in between return the
    // same id.
    return make_id(max_op + 1, self);
  }

  std::uint32_t apply_local(opset::NewOp&& op) {
    // A copy stays in tx_ops for commit to encode, while the original moves into the op set.
    tx_ops.push_back(op);
    max_op = opset::counter_of(op.id);
    // Tagged with the index the committed change will get.
    std::uint32_t i = ops.apply(std::move(op), static_cast<std::uint32_t>(changes.size()));
    log.note(ops.op(i).obj);
    return i;
  }

  std::optional<ChangeHash> commit(std::optional<std::string> message, std::int64_t time) {
    // A commit with no open transaction, or with an empty one, makes no change; the empty
    // transaction still ends.
    if (!tx_open) return std::nullopt;
    tx_open = false;
    if (tx_ops.empty()) return std::nullopt;
    storage::Change c;
    // The change depends on the current heads, in hash order.
    c.deps = head_hashes();
    c.seq = by_actor[self].size() + 1;
    c.start_op = tx_start;
    c.time = time;
    // A message that is not UTF-8 could not be read back; it is advisory, so it is dropped.
    if (message && !message->empty() && enc::valid_utf8(*message)) c.message = std::move(message);
    // Collects the actors of other authors named by the ops' objects, elements and preds. Sorted
    // by rank and deduplicated, they follow the author in the change's actor list.
    std::vector<std::uint32_t> others;
    auto note = [&](Id id) {
      if (id && opset::actor_of(id) != self) others.push_back(opset::actor_of(id));
    };
    for (auto& op : tx_ops) {
      note(op.obj);
      note(op.elem);
      for (auto p : op.pred) note(p);
    }
    std::sort(others.begin(), others.end(),
              [&](auto a, auto b) { return ops.rank(a) < ops.rank(b); });
    others.erase(std::unique(others.begin(), others.end()), others.end());
    // Document actor index to change-local index; the author is 0 and the others are numbered from
    // 1 in list order.
    std::unordered_map<std::uint32_t, std::uint32_t> local{{self, 0}};
    c.actors.push_back(actor);
    for (std::size_t i = 0; i < others.size(); ++i) {
      local[others[i]] = static_cast<std::uint32_t>(i + 1);
      c.actors.push_back(ops.actor(others[i]));
    }
    // Null ids stay {0, 0}; other ids get their change-local actor index.
    auto raw = [&](Id id) {
      return storage::RawId{opset::counter_of(id), id ? local.at(opset::actor_of(id)) : 0};
    };
    c.ops.reserve(tx_ops.size());
    for (auto& op : tx_ops) {
      storage::RawOp r;
      r.obj = raw(op.obj);
      if (op.map_key)
        r.key.map_key = std::move(op.map_key);
      else
        r.key.elem = raw(op.elem);
      r.insert = op.insert;
      r.action = op.action;
      r.value = std::move(op.value);
      for (auto p : op.pred) r.refs.push_back(raw(p));
      c.ops.push_back(std::move(r));
    }
    tx_ops.clear();
    NewChange rec;
    // Encodes the chunk and computes its hash in one step, so local changes always keep their
    // bytes.
    rec.chunk = storage::encode_change(c, &rec.hash);
    rec.actor = self;
    rec.seq = c.seq;
    rec.start_op = c.start_op;
    rec.max_op = c.start_op + c.ops.size() - 1;
    rec.time = c.time;
    rec.message = std::move(c.message);
    // heads are the change indexes in hash order, the same order head_hashes gave for c.deps.
    rec.deps = heads;
    add_change(std::move(rec));
    return changes.back().hash;
  }

  // Commits pending ops with no message and time 0. Methods that read history, save or merge call
  // it first, so pending edits never go unrecorded.
  void close_tx() { commit(std::nullopt, 0); }

  // ---- resolving handles ----
  std::expected<std::uint32_t, std::string> resolve(const ObjId& obj) const {
    // Maps a public object id to the op set's object index, or gives an error that names it.
    auto i = ops.object_index(obj);
    if (!i) return unexpected("no object " + obj.to_string() + " in this document");
    return *i;
  }

  std::expected<std::uint32_t, std::string> resolve_map(const ObjId& obj, const char* what) const {
    auto i = resolve(obj);
    if (!i) return i;
    auto t = ops.object(*i).type;
    if (t != ObjType::Map)
      return unexpected(std::string(what) + ": object " + obj.to_string() + " is a " +
                        type_name(t) + ", not a map");
    return i;
  }

  std::expected<std::uint32_t, std::string> resolve_seq(const ObjId& obj, const char* what) const {
    auto i = resolve(obj);
    if (!i) return i;
    auto t = ops.object(*i).type;
    if (t == ObjType::Map)
      return unexpected(std::string(what) + ": object " + obj.to_string() +
                        " is a map, not a list or text");
    return i;
  }

  // Turns op indexes, as the visible-op lookups give them, into op ids for a new op's preds.
  std::vector<Id> pred_ids(const std::vector<std::uint32_t>& v) const {
    std::vector<Id> out;
    out.reserve(v.size());
    for (auto i : v) out.push_back(ops.op(i).id);
    return out;
  }

  std::expected<void, std::string> check_index(std::size_t index, std::size_t len,
                                               bool inclusive) const {
    // An insert may target the end: with length 3, insert at 3 passes, while put or delete at 3 is
    // refused.
    if (index < len || (inclusive && index == len)) return {};
    return unexpected("index " + std::to_string(index) + " is out of range (length " +
                      std::to_string(len) + ")");
  }

  std::expected<Id, std::string> map_op(const ObjId& obj, std::string_view key, std::uint8_t action,
                                        ScalarValue value, const char* what) {
    auto oi = resolve_map(obj, what);
    if (!oi) return unexpected(oi.error());
    if (!enc::valid_utf8(key)) return unexpected(std::string(what) + ": key is not valid UTF-8");
    const auto& o = ops.object(*oi);
    ops.visible_at_key(o, key, scratch);
    // Deleting a key with no visible value makes no op and opens no transaction; it returns the
    // null id.
    if (action == storage::kDel && scratch.empty()) return Id{0};
    auto id = next_id();
    if (!id) return id;
    opset::NewOp n;
    n.id = *id;
    n.obj = o.id;
    n.map_key = std::string(key);
    n.action = action;
    n.value = std::move(value);
    // Every op visible at the key becomes a pred, so the new value replaces all conflicting ones.
    n.pred = pred_ids(scratch);
    apply_local(std::move(n));
    return *id;
  }

  std::expected<Id, std::string> list_op(const ObjId& obj, std::size_t index, bool insert,
                                         std::uint8_t action, ScalarValue value, const char* what) {
    auto oi = resolve_seq(obj, what);
    if (!oi) return unexpected(oi.error());
    const auto& o = ops.object(*oi);
    // Text elements hold scalars only.
    if (o.type == ObjType::Text && (action == storage::kMakeMap || action == storage::kMakeList ||
                                    action == storage::kMakeText))
      return unexpected(std::string(what) + ": a text object cannot hold objects");
    if (auto r = check_index(index, o.seq->visible(), insert); !r)
      return unexpected(std::string(what) + ": " + r.error());
    opset::NewOp n;
    if (insert) {
      // An insert refers to the element before the position, or to the head (0) at the start:
      // insert at index 2 refers to visible element 1.
      n.elem = index == 0 ? 0 : ops.elem_id(o.seq->find_visible(index - 1));
    } else {
      // A put or delete targets the element itself and takes every op visible on it as a pred.
      std::uint32_t e = o.seq->find_visible(index);
      n.elem = ops.elem_id(e);
      ops.visible_on_elem(e, scratch);
      n.pred = pred_ids(scratch);
    }
    // The id is taken only after every check has passed, so a refused edit opens no transaction.
    auto id = next_id();
    if (!id) return id;
    n.id = *id;
    n.obj = o.id;
    n.insert = insert;
    n.action = action;
    n.value = std::move(value);
    apply_local(std::move(n));
    return *id;
  }

  std::optional<Value> read(std::optional<std::uint32_t> op) const {
    if (!op) return std::nullopt;
    return ops.value_of(*op);
  }

  // Pairs each visible op's value with its public op id, for conflict listings.
  std::vector<ValueWithId> all(const std::vector<std::uint32_t>& v) const {
    std::vector<ValueWithId> out;
    for (auto i : v) out.push_back({ops.value_of(i), ops.public_id(ops.op(i).id)});
    return out;
  }

  Bytes save_document() {
    // Pending ops are committed first so that they are saved.
    close_tx();
    // Actor table: the authors, sorted bytewise (every op id is an author's).
    std::vector<std::uint32_t> authors;
    // Only actors that authored a change are listed: every op id belongs to an author, so the
    // other entries of amap stay unused at 0.
    for (std::uint32_t a = 0; a < by_actor.size(); ++a)
      if (!by_actor[a].empty()) authors.push_back(a);
    std::sort(authors.begin(), authors.end(),
              [&](auto x, auto y) { return ops.rank(x) < ops.rank(y); });
    std::vector<std::uint32_t> amap(ops.actor_count(), 0);
    storage::DocChunk d;
    for (std::size_t i = 0; i < authors.size(); ++i) {
      amap[authors[i]] = static_cast<std::uint32_t>(i);
      d.actors.push_back(ops.actor(authors[i]));
    }
    // Heads are stored both by hash and by change index.
    for (auto h : heads) {
      d.heads.push_back(changes[h].hash);
      d.heads_index.push_back(h);
    }
    // One row per change, in history order; memo_of_save relies on row i being change i.
    storage::ChangeColumnWriter change_cols;
    for (auto& c : changes)
      change_cols.add(amap[c.actor], c.seq, c.max_op, c.time, message_of(c), deps_of(c),
                      extra_of(c));
    storage::OpColumnWriter writer(true, true);
    writer.reserve(ops.op_slots());
    ops.export_ops(writer, amap);
    Bytes out =
        storage::encode_document_chunk(d, change_cols, writer);
    // Queued changes follow the document chunk, so load puts them back in its queue.
    for (auto& q : queue) out.insert(out.end(), q.chunk.begin(), q.chunk.end());
    saved = changes.size();
    return out;
  }

  // What encoding changes from the op set reuses from change to change.
  struct ChangeEncoder {
    // Buffers reused from change to change. local is indexed by document actor; pred and pred_end
    // hold all of a change's preds, each op's ending at its pred_end entry.
    std::vector<std::uint32_t> local, others, pred, pred_end;
    std::vector<storage::RawId> refs;
    std::uint8_t vbuf[10];
    storage::OpView v;  // one for every op: a fresh one would be zeroed each time
    storage::OpColumnWriter w{false};
  };
  // Bounds how many op rows load_document_direct reserves for each byte of op columns the chunk
  // claims.
  static constexpr std::size_t kLikelyOpsPerByte = 8;
  // Loading encodes changes on up to this many threads, in blocks of this many changes, when
  // there are at least kParallelChanges of them (fewer are not worth starting threads for).
  static constexpr std::size_t kLoadThreads = 8;
  static constexpr std::size_t kLoadBlock = 4096;
  static constexpr std::size_t kParallelChanges = 512;
  // A loaded change whose ops' predecessors take longer walks than this to find keeps its bytes.
  static constexpr std::size_t kDerivableWalk = 32;

  // Encodes a change from the op set into `out` (the change chunk's data): `idx` are its ops
  // (consecutive counters of `author`), `c` holds its deps, seq, start_op, time, message and
  // extra, and `preds(op, out)` appends an op's predecessors.
  template <typename Preds>
  void encode_ops(ChangeEncoder& e, std::uint32_t author, std::span<const std::uint32_t> idx,
                  storage::Change& c, Bytes& out, Preds&& preds) const {
    // Only the entries set below are read, so stale values from earlier changes do no harm.
    e.local.resize(ops.actor_count());
    e.pred.clear();
    e.pred_end.clear();
    e.others.clear();
    // For a non-insert op this is its key element's id. For an insert it is o.next's element id,
    // or 0 when o.next is kNoOp.
    auto elem_key = [&](const opset::Op& o) -> Id {
      if (!o.insert()) return ops.elem_id(o.key);
      return o.next == opset::kNoOp ? 0 : ops.elem_id(o.next);
    };
    // Gathers other authors' actors exactly as commit does, so the two encodings agree.
    auto note = [&](Id x) {
      if (x && opset::actor_of(x) != author) e.others.push_back(opset::actor_of(x));
    };
    for (std::uint32_t oi : idx) {
      const opset::Op& o = ops.op(oi);
      const opset::Object& ob = ops.object(o.obj);
      note(ob.id);
      if (ob.seq) note(elem_key(o));
      const std::size_t b = e.pred.size();
      // preds appends to e.pred. If op 0 has 2 preds and op 1 has 1, pred_end becomes {2, 3}.
      preds(oi, e.pred);
      for (std::size_t p = b; p < e.pred.size(); ++p) note(ops.op(e.pred[p]).id);
      e.pred_end.push_back(static_cast<std::uint32_t>(e.pred.size()));
    }
    if (!e.others.empty()) {
      std::sort(e.others.begin(), e.others.end(),
                [&](auto x, auto y) { return ops.rank(x) < ops.rank(y); });
      e.others.erase(std::unique(e.others.begin(), e.others.end()), e.others.end());
    }
    c.actors.resize(e.others.size() + 1);
    c.actors[0] = ops.actor(author);
    // The author's local index is 0 and others follow in rank order, as in the change's actor
    // list.
    e.local[author] = 0;
    for (std::size_t k = 0; k < e.others.size(); ++k) {
      e.local[e.others[k]] = static_cast<std::uint32_t>(k + 1);
      c.actors[k + 1] = ops.actor(e.others[k]);
    }
    auto raw = [&](Id x) {
      return storage::RawId{opset::counter_of(x), x ? e.local[opset::actor_of(x)] : 0};
    };
    storage::OpView& v = e.v;
    for (std::size_t n = 0; n < idx.size(); ++n) {
      const std::uint32_t oi = idx[n];
      const opset::Op& o = ops.op(oi);
      const opset::Object& ob = ops.object(o.obj);
      v.obj = raw(ob.id);
      // Ops in a map carry a key name; ops in a sequence carry an element id instead.
      v.map_key = ob.seq ? nullptr : &ops.key_name(o.key);
      v.elem = ob.seq ? raw(elem_key(o)) : storage::RawId{};
      v.insert = o.insert();
      v.action = o.action;
      v.val_meta = ops.encoded_value(oi, e.vbuf, v.val_raw);
      // Predecessors in op id order (the writer copies them at once).
      e.refs.clear();
      // Op n's preds are e.pred[pred_end[n-1] .. pred_end[n]), beginning at 0 for the first op.
      for (std::uint32_t p = n ? e.pred_end[n - 1] : 0; p < e.pred_end[n]; ++p)
        e.refs.push_back(raw(ops.op(e.pred[p]).id));
      // Sorted by counter, then actor bytes: the order decode_canonical requires.
      if (e.refs.size() > 1)
        std::sort(e.refs.begin(), e.refs.end(), [&](storage::RawId x, storage::RawId y) {
          if (x.counter != y.counter) return x.counter < y.counter;
          return c.actors[x.actor] < c.actors[y.actor];
        });
      v.refs = e.refs;
      v.expand = o.expand();
      v.mark_name = ops.mark_name(oi);
      e.w.add(v);
    }
    storage::encode_change_data(c, e.w, out);
  }

  // Change `ci` as a change chunk: as kept, or encoded again from the op set.
  Bytes change_chunk(std::uint32_t ci) const {
    // Kept bytes are returned as they are; otherwise the change is rebuilt from its record and the
    // op set.
    const ChangeRec& r = changes[ci];
    if (r.chunk != ChangeRec::kNone) return chunks[r.chunk];
    storage::Change c;
    // deps_of lists deps in hash order.
    for (auto dep : deps_of(r)) c.deps.push_back(changes[dep].hash);  // in the order of the hashes
    c.seq = r.seq;
    c.start_op = r.start_op;
    c.time = r.time;
    if (auto* m = message_of(r)) c.message = *m;
    auto extra = extra_of(r);
    c.extra.assign(extra.begin(), extra.end());
    std::vector<std::uint32_t> idx;
    // A change's ops are its actor's counters start_op..max_op; an empty change, with max_op =
    // start_op - 1, has none.
    for (std::uint64_t k = r.start_op; k <= r.max_op; ++k)
      idx.push_back(*ops.op_index(opset::make_id(k, r.actor)));
    ChangeEncoder e;
    Bytes data;
    // Each op's preds are found again at its target in the op set.
    encode_ops(e, r.actor, idx, c, data,
               [&](std::uint32_t oi, auto& out) { ops.preds_at_target(oi, out); });
    // Wrapped with the stored hash, which is not computed again.
    return storage::wrap_chunk(storage::kChange, data, r.hash.bytes);
  }

  // Loads a document chunk into this empty document straight from its columns: the op set
  // is built in the chunk's own order and each change is encoded from it once, for its hash.
  // False when the chunk is not a canonical document (the caller then replays its changes,
  // which also names any error).
  bool load_document_direct(std::span<const std::uint8_t> data, const LoadLimits& limits,
                            LoadMemo* memo) {
    // Filled by decode_document_rows; the callback reads its actors and changes once the first op
    // row arrives.
    storage::DocChunk d;
    opset::LoadState st;
    std::vector<std::uint32_t> amap;                 // document actor -> ours
    std::vector<std::uint32_t> doc_actor;            // ours -> document actor
    std::vector<std::vector<std::uint32_t>> rows_of;  // document actor -> its change rows
    // Per change row: how many ops it has and its smallest counter.
    std::vector<std::uint32_t> count;
    // UINT64_MAX means no op seen yet for that change.
    std::vector<std::uint64_t> first;
    bool ready = false;
    // Runs once, on the first op row, or after decoding when there was none. A false result
    // abandons the direct load.
    auto prepare = [&] {
      ready = true;
      for (auto& a : d.actors) amap.push_back(ops.actor_index(a));
      if (ops.actor_count() != d.actors.size()) return false;  // an actor listed twice
      doc_actor.assign(ops.actor_count(), 0);
      for (std::uint32_t i = 0; i < amap.size(); ++i) doc_actor[amap[i]] = i;
      rows_of.resize(d.actors.size());
      // Each actor's rows must be numbered 1, 2, ... with max_op never falling, so a binary search
      // by counter can find the change that holds an op.
      for (std::uint32_t i = 0; i < d.changes.size(); ++i) {
        auto& c = d.changes[i];
        auto& rows = rows_of[c.actor];
        if (c.seq != rows.size() + 1) return false;
        if (!rows.empty() && d.changes[rows.back()].max_op > c.max_op) return false;
        rows.push_back(i);
      }
      // Rows a document claims are made ready ahead only as far as its bytes make them
      // plausible (a real one holds a few ops per byte of its columns at most).
      ops.reserve(d.op_rows, std::min(d.op_rows, d.op_bytes * kLikelyOpsPerByte));
      // Ops are counted per change so that they can be checked against each change's range later.
      count.assign(d.changes.size(), 0);
      first.assign(d.changes.size(), UINT64_MAX);
      return true;
    };
    // The position among the rows of actor `a` of the change holding counter `ctr`.
    auto row_pos = [&](std::uint32_t a, std::uint64_t ctr) {
      // Finds the first row of actor `a` whose max_op is at least ctr: with max_ops 5, 9 and 14
      // and ctr 7, the position is 1.
      auto& rows = rows_of[a];
      return static_cast<std::size_t>(
          std::lower_bound(rows.begin(), rows.end(), ctr,
                           [&](std::uint32_t row, std::uint64_t x) {
                             return d.changes[row].max_op < x;
                           }) -
          rows.begin());
    };
    // nullopt when the counter lies past the actor's last change.
    auto change_row = [&](std::uint32_t a, std::uint64_t ctr) -> std::optional<std::uint32_t> {
      const std::size_t at = row_pos(a, ctr);
      if (at == rows_of[a].size()) return std::nullopt;
      return rows_of[a][at];
    };
    // Consecutive rows mostly belong to one change: the last one found is tried first.
    std::uint32_t last_actor = UINT32_MAX;
    std::size_t last_at = 0;
    // The cached row holds ctr when ctr is at most its max_op and above the previous row's;
    // otherwise a binary search moves the cache.
    auto change_row_at = [&](std::uint32_t a, std::uint64_t ctr) -> std::optional<std::uint32_t> {
      auto& rows = rows_of[a];
      if (a != last_actor || ctr > d.changes[rows[last_at]].max_op ||
          (last_at > 0 && ctr <= d.changes[rows[last_at - 1]].max_op)) {
        const std::size_t at = row_pos(a, ctr);
        if (at == rows.size()) return std::nullopt;
        last_actor = a;
        last_at = at;
      }
      return rows[last_at];
    };
    auto rows = storage::decode_document_rows(
        data, limits, d,
        [&](storage::RawOp& op, std::size_t) {
          // Called once per op row; returning false abandons the direct load.
          if (!ready && !prepare()) return false;
          auto c = change_row_at(op.id.actor, op.id.counter);
          if (!c || !ops.load_row(st, op, amap, *c)) return false;
          count[*c] += 1;
          first[*c] = std::min(first[*c], op.id.counter);
          // The characters typed after it, a change's worth at a time.
          auto more = op.more;
          // A run of further characters with consecutive counters, split at change boundaries.
          // With an op at 10, five more characters and a change ending at 12, counters 11..12 go
          // to that change and 13..15 to the next.
          for (std::uint64_t ctr = op.id.counter + 1; !more.empty();) {
            auto cc = change_row_at(op.id.actor, ctr);
            if (!cc) return false;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(more.size(), d.changes[*cc].max_op - ctr + 1));
            if (!ops.load_chars(st, opset::make_id(ctr, amap[op.id.actor]), more.first(n), *cc))
              return false;
            count[*cc] += n;
            first[*cc] = std::min(first[*cc], ctr);
            more = more.subspan(n);
            ctr += n;
          }
          return true;
        },
        true);
    // A failed decode or a failed preparation sends load back to replaying the changes.
    if (!rows || (!ready && !prepare())) return false;
    // Op slots filled from rows; load_finish adds further slots, and only those are counted below.
    const auto stored_rows = static_cast<std::uint32_t>(ops.op_slots());
    // Resolves an op id to its change row, through the document actor index.
    if (!ops.load_finish(st, [&](Id id) {
          return change_row(doc_actor[opset::actor_of(id)], opset::counter_of(id));
        }))
      return false;
    // Each change's ops: consecutive counters of its actor, after those of its previous change.
    const std::size_t nch = d.changes.size();
    // Deletes are counted here: the rows hold none.
    st.change.for_each([&](std::uint32_t b, std::uint32_t e, std::uint32_t c) {
      // Each slot from stored_rows on, in [b, e), belongs to change c; slots below it were counted
      // as rows.
      for (std::uint32_t i = std::max(b, stored_rows); i < e; ++i) {
        count[c] += 1;
        first[c] = std::min(first[c], opset::counter_of(ops.op(i).id));
      }
    });
    st.change.clear();
    std::vector<std::uint64_t> prev_max(d.actors.size(), 0);
    // A change's ops must be exactly its actor's counters from first to max_op, above the previous
    // change's: with max_op 12 and first 10, the count must be 3. An empty change gets first =
    // max_op + 1, so a count of 0 passes.
    for (std::size_t i = 0; i < nch; ++i) {
      auto& dc = d.changes[i];
      if (!count[i]) first[i] = dc.max_op + 1;
      if (count[i] != dc.max_op + 1 - first[i] || first[i] <= prev_max[dc.actor]) return false;
      prev_max[dc.actor] = dc.max_op;
    }
    // Row i becomes change base + i: a row's hash is read back from its change record.
    const std::size_t base = changes.size();
    // Rows that some later row depends on; the rest must be the stored heads.
    std::vector<bool> depended(nch, false);
    // A change's hash covers its deps' hashes, so hashes are taken in order; the rest of each
    // change (its ops, the bulk of the work) does not need them and is encoded from the op set
    // on several threads, a block of changes at a time. Nothing changes the op set meanwhile.
    struct Body {
      // The encoding begins with the dep count, which with no deps is the single byte 0; the
      // hashing step drops that byte and writes the real deps first.
      Bytes data;  // the change's data as if it had no deps
      bool derivable = false;
    };
    // Two blocks' worth: the next block is encoded while this one is hashed.
    std::vector<Body> bodies[2] = {std::vector<Body>(std::min(nch, kLoadBlock)),
                                   std::vector<Body>(std::min(nch, kLoadBlock))};
    // Per thread: one change record, encoder and buffers, which keep their room between changes.
    struct Scratch {
      // Reused for every change a thread encodes, so its vectors keep their room.
      storage::Change c;
      ChangeEncoder enc;
      std::vector<std::uint32_t> idx, found;
    };
    // Encodes row i's body from the op set, with the row's own seq, time, message and extra. Each
    // thread passes its own Scratch and writes only its own Body.
    auto encode_body = [&](std::size_t i, Scratch& s, Body& out) {
      const auto& dc = d.changes[i];
      const std::uint32_t author = amap[dc.actor];
      storage::Change& c = s.c;
      c.deps.clear();
      c.seq = dc.seq;
      c.start_op = first[i];
      c.time = dc.time;
      c.message.reset();
      if (dc.message && !dc.message->empty()) c.message = *dc.message;
      c.extra = dc.extra;
      s.idx.clear();
      for (std::uint64_t k = first[i]; k <= dc.max_op; ++k)
        s.idx.push_back(*ops.op_index_shared(opset::make_id(k, author)));
      // The change need not be kept as bytes when the op set alone gives it again: every op's
      // predecessors are found before it at its own key or element, in a short walk.
      bool derivable = true;
      // Each op's preds come from the load state. In the same pass, the op set's own walk is asked
      // for them with a bound; if any op's walk fails or finds a different set, the change keeps
      // its bytes.
      encode_ops(s.enc, author, s.idx, c, out.data, [&](std::uint32_t oi, auto& preds) {
        const std::size_t at = preds.size();
        st.for_each_pred(oi, [&](std::uint32_t p) { preds.push_back(p); });
        if (!derivable) return;
        s.found.clear();
        // Once false, later ops skip the check but still get their preds.
        if (!ops.preds_at_target(oi, s.found, kDerivableWalk) ||
            s.found.size() != preds.size() - at) {
          derivable = false;
          return;
        }
        std::sort(s.found.begin(), s.found.end());
        std::sort(preds.begin() + static_cast<std::ptrdiff_t>(at), preds.end());
        derivable = std::equal(s.found.begin(), s.found.end(),
                               preds.begin() + static_cast<std::ptrdiff_t>(at));
      });
      out.derivable = derivable;
    };
    // hardware_concurrency may return 0, so at least one core is assumed.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // With 16 cores and 10000 changes there are min(8, 16) - 1 = 7 helpers besides this thread;
    // under kParallelChanges changes there are none.
    const std::size_t helpers = nch < kParallelChanges ? 0 : std::min(kLoadThreads, cores) - 1;
    // Entry 0 is this thread's; helper t uses entry t + 1.
    std::vector<Scratch> scratch(helpers + 1);
    Bytes chunk_data;
    changes.reserve(nch + nch / 4 + 16);  // the segment table only
    // Block k is encoded into bodies[k % 2] by the helpers, with this thread joining in once it
    // has hashed block k - 1 (the encoding reads only the op set and the rows of block k).
    std::atomic<std::size_t> next[2];
    // Helpers for the block being encoded, joined by finish.
    std::vector<std::thread> threads;
    // With a memo of this very chunk, each change's hash is the memo's, and only the changes it
    // says keep their bytes are encoded (their bytes are needed), each checked against it.
    std::array<std::uint8_t, 32> digest{};
    // Only with a memo is the chunk hashed, to recognise the memo's chunk.
    if (memo) digest = enc::sha256(data);
    // The memo is trusted only for this very chunk, with one hash per row and kept rows that are
    // sorted, distinct and in range.
    const bool from_memo =
        memo && memo->chunk == digest && memo->hashes.size() == nch &&
        std::is_sorted(memo->kept.begin(), memo->kept.end()) &&
        (memo->kept.empty() || memo->kept.back() < nch) &&
        std::adjacent_find(memo->kept.begin(), memo->kept.end()) == memo->kept.end();
    // Rows the memo keeps bytes for, which must be encoded again for those bytes.
    std::vector<bool> encoded(from_memo ? nch : 0, false);
    if (from_memo)
      for (auto row : memo->kept) encoded[row] = true;
    // Without a memo, every row is encoded.
    auto encodes = [&](std::size_t i) { return !from_memo || encoded[i]; };
    std::vector<std::uint32_t> kept;  // rows found to keep their bytes
    // Claims 16 rows at a time from the block's shared cursor: a thread that fetches 4096 takes
    // rows 4096..4111. Each row is written by exactly one thread.
    auto work = [&](std::size_t blk, Scratch& s) {
      const std::size_t b0 = blk * kLoadBlock, b1 = std::min(nch, b0 + kLoadBlock);
      std::vector<Body>& out = bodies[blk % 2];
      for (std::size_t i; (i = next[blk % 2].fetch_add(16)) < b1;)
        for (std::size_t j = i; j < std::min(b1, i + 16); ++j)
          if (encodes(j)) encode_body(j, s, out[j - b0]);
    };
    // Resets the block's cursor before any helper starts. Helpers are spawned only when at least
    // kParallelChanges rows need encoding; otherwise finish does the block on this thread.
    auto start = [&](std::size_t blk) {
      next[blk % 2] = blk * kLoadBlock;
      const std::size_t b0 = blk * kLoadBlock, b1 = std::min(nch, b0 + kLoadBlock);
      std::size_t to_encode = b1 - b0;
      if (from_memo)
        to_encode = static_cast<std::size_t>(
            std::upper_bound(memo->kept.begin(), memo->kept.end(), b1 - 1) -
            std::lower_bound(memo->kept.begin(), memo->kept.end(), b0));
      if (to_encode < kParallelChanges) return;
      // If a thread cannot be created, the helpers already started and this thread share the
      // block.
      try {
        for (std::size_t t = 0; t < helpers; ++t)
          threads.emplace_back(work, blk, std::ref(scratch[t + 1]));
      } catch (const std::system_error&) {
        // No more threads to be had: those started and this one share the work.
      }
    };
    // This thread encodes too, then waits for the helpers, so the block's bodies are complete.
    auto finish = [&](std::size_t blk) {
      work(blk, scratch[0]);
      for (auto& t : threads) t.join();
      threads.clear();
    };
    // Whatever way this ends, no helper is left running.
    struct JoinAll {
      // Joins helpers on every return, including an early false while the next block is being
      // encoded.
      std::vector<std::thread>& t;
      ~JoinAll() {
        for (auto& x : t)
          if (x.joinable()) x.join();
      }
    } join_all{threads};
    // The data of change i up to its ops: the count and hashes of its deps.
    auto deps_data = [&](std::size_t i, Bytes& out) {
      // Writes the dep count and each dep's hash. A dep must be an earlier row, so its hash is
      // already in the history.
      const auto& dc = d.changes[i];
      out.clear();
      enc::put_uleb(out, dc.deps.size());
      for (auto dep : dc.deps) {
        if (dep >= i) return false;  // a change's deps come before it
        const auto& h = changes[base + dep].hash.bytes;
        out.insert(out.end(), h.begin(), h.end());
        depended[dep] = true;
      }
      return true;
    };
    // Refuses a duplicate hash, maps the rows' deps to history indexes in hash order, and adds the
    // record.
    auto add_row = [&](std::size_t i, NewChange&& rec) {
      auto& dc = d.changes[i];
      if (by_hash.count(rec.hash)) return false;
      rec.actor = amap[dc.actor];
      rec.seq = dc.seq;
      rec.start_op = first[i];
      rec.max_op = dc.max_op;
      rec.time = dc.time;
      if (dc.message && !dc.message->empty()) rec.message = std::move(dc.message);
      rec.extra = std::move(dc.extra);
      rec.deps.reserve(dc.deps.size());
      for (auto dep : dc.deps) rec.deps.push_back(static_cast<std::uint32_t>(base + dep));
      // By hash, as the change's own deps are listed.
      std::sort(rec.deps.begin(), rec.deps.end(), [&](std::uint32_t x, std::uint32_t y) {
        return changes[x].hash < changes[y].hash;
      });
      add_change(std::move(rec));
      // Swapping with an empty vector frees the dep list; later rows read only the hash from the
      // history.
      std::vector<std::uint64_t>().swap(dc.deps);  // later rows need only its hash
      return true;
    };
    // Without a usable memo, this load fills it: the chunk digest now and each row's hash as it is
    // made.
    if (memo && !from_memo) {
      memo->chunk = digest;
      memo->hashes.clear();
      memo->hashes.reserve(nch);
    }
    // Block 0 is encoded in full first; from then on, block k+1 is encoded while block k is
    // hashed.
    start(0);
    finish(0);
    // Hashing follows row order, since each change's data includes its deps' hashes.
    for (std::size_t b0 = 0, blk = 0; b0 < nch; b0 += kLoadBlock, ++blk) {
      const std::size_t b1 = std::min(nch, b0 + kLoadBlock);
      // The next block goes into the other buffer, so helpers never write what this thread is
      // reading.
      if (b1 < nch) start(blk + 1);
      for (std::size_t i = b0; i < b1; ++i) {
        if (!deps_data(i, chunk_data)) return false;
        NewChange rec;
        // A row the memo does not keep takes the memo's hash, with no encoding at all.
        if (!encodes(i)) {
          rec.hash = memo->hashes[i];
        } else {
          const Body& body = bodies[blk % 2][i - b0];
          // Skips the body's zero dep count, which deps_data has already replaced with the real
          // deps.
          chunk_data.insert(chunk_data.end(), body.data.begin() + 1, body.data.end());
          // A derivable change keeps only its hash. The others keep their chunk and are listed in
          // kept, for the memo.
          if (body.derivable) {
            rec.hash.bytes = storage::chunk_hash(storage::kChange, chunk_data);
          } else {
            rec.chunk = storage::make_chunk(storage::kChange, chunk_data, &rec.hash.bytes);
            kept.push_back(static_cast<std::uint32_t>(i));
          }
          // A memo that disagrees with the chunk sends load back to replaying.
          if (from_memo && rec.hash != memo->hashes[i]) return false;
          if (memo && !from_memo) memo->hashes.push_back(rec.hash);
        }
        if (!add_row(i, std::move(rec))) return false;
      }
      if (b1 < nch) finish(blk + 1);
    }
    // Changes no row depends on must be exactly the stored heads.
    std::vector<ChangeHash> computed;
    for (std::size_t i = 0; i < nch; ++i)
      if (!depended[i]) computed.push_back(changes[base + i].hash);
    std::sort(computed.begin(), computed.end());
    if (computed != d.heads) return false;
    if (memo) {
      // A memo that names changes the op set gives again exactly is made anew without them.
      memo->state = from_memo && kept == memo->kept ? LoadMemo::State::kTaken
                                                    : LoadMemo::State::kFilled;
      // The kept rows found here replace the memo's own list.
      memo->kept = std::move(kept);
    }
    return true;
  }

  // Replays a document chunk change by change: each change's hash is computed from its re-encoded
  // chunk, and each is applied through apply_ready.
  std::expected<void, std::string> load_document(std::span<const std::uint8_t> data,
                                                 const LoadLimits& limits) {
    auto d = storage::decode_document(data, limits);
    if (!d) return unexpected(d.error());
    auto cs = storage::document_changes(*d);
    if (!cs) return unexpected(cs.error());
    std::vector<ChangeHash> hashes(cs->size());
    std::vector<bool> depended(cs->size(), false);
    std::size_t nops = 0;
    for (auto& c : *cs) nops += c.ops.size();
    // Reserves room for every op of every change before any is applied.
    ops.reserve(nops);
    for (std::size_t i = 0; i < cs->size(); ++i) {
      auto& c = (*cs)[i];
      // Deps are row indexes; they become the hashes computed for those rows.
      for (auto dep : d->changes[i].deps) {
        c.deps.push_back(hashes[dep]);
        depended[dep] = true;
      }
      // Re-encoding gives the change's chunk and hash, as if it had arrived on its own.
      Bytes chunk = storage::encode_change(c, &hashes[i]);
      if (by_hash.count(hashes[i])) continue;
      // Inside a document chunk a missing dep is an error, not a reason to queue.
      if (!deps_ready(c)) return unexpected("document chunk: change depends on a missing change");
      if (auto r = apply_ready(std::move(c), hashes[i], std::move(chunk)); !r) return r;
      c = storage::Change{};  // its ops are in the op set now: give the memory back as we go
    }
    std::vector<ChangeHash> computed;
    for (std::size_t i = 0; i < cs->size(); ++i)
      if (!depended[i]) computed.push_back(hashes[i]);
    std::sort(computed.begin(), computed.end());
    if (computed != d->heads)
      return unexpected("mismatching heads: the document's stored heads do not match its changes");
    return {};
  }
};

// A document with a fresh random actor.
Document::Document() : Document(ActorId::random()) {}
Document::Document(ActorId actor) : impl_(std::make_unique<Impl>(std::move(actor))) {}
// Wraps an Impl built by fork or load.
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// Copies the document by saving and loading it, and leaves this document's saved mark as it was.
// The copy gets a random actor from load.
Document Document::fork() {
  impl_->close_tx();
  std::size_t saved = impl_->saved;
  auto bytes = save();
  impl_->saved = saved;
  // This document holds all of it already, so the data's claims need no guard.
  LoadLimits unlimited{SIZE_MAX, SIZE_MAX};
  if (auto loaded = load(bytes, unlimited)) return std::move(*loaded);
  // Whatever this document saved must load again; should it not, the history still holds every
  // change, and a replay of them gives the same document.
  auto impl = std::make_unique<Impl>(ActorId::random());
  for (std::uint32_t i = 0; i < impl_->changes.size(); ++i) {
    Bytes chunk = impl_->change_chunk(i);
    auto chunks = storage::split_chunks(chunk);
    auto dc = chunks && chunks->size() == 1
                  ? storage::decode_change((*chunks)[0].data)
                  : std::expected<storage::Change, std::string>(unexpected("unreadable change"));
    if (!dc) throw std::runtime_error("fork: " + dc.error());
    if (auto r = impl->apply_ready(std::move(*dc), impl_->changes[i].hash, std::move(chunk)); !r)
      throw std::runtime_error("fork: " + r.error());
  }
  // Waiting changes are copied as well, so the fork lacks the same deps.
  for (auto& q : impl_->queue) impl->queue.push_back(q);
  impl->saved = impl->changes.size();
  impl->log.reset();
  return Document(std::move(impl));
}

const ActorId& Document::actor() const {
  return impl_->actor;
}

// Pending ops are committed under the old actor before it changes.
void Document::set_actor(ActorId actor) {
  impl_->close_tx();
  impl_->actor = std::move(actor);
}

// nullopt for an unknown object, a sequence object or a key with no visible value.
std::optional<Value> Document::get(const ObjId& obj, std::string_view key) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return std::nullopt;
  const auto& o = impl_->ops.object(*oi);
  if (o.seq) return std::nullopt;
  return impl_->read(impl_->ops.winner_at_key(o, key));
}

// nullopt for an unknown or non-sequence object, or an index at or past the visible length.
std::optional<Value> Document::get(const ObjId& obj, std::size_t index) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return std::nullopt;
  const auto& o = impl_->ops.object(*oi);
  if (!o.seq || index >= o.seq->visible()) return std::nullopt;
  return impl_->read(impl_->ops.winner_on_elem(o.seq->find_visible(index)));
}

// Every visible value at the key, conflicts included; empty for a map key with none.
std::vector<ValueWithId> Document::get_all(const ObjId& obj, std::string_view key) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return {};
  const auto& o = impl_->ops.object(*oi);
  if (o.seq) return {};
  impl_->ops.visible_at_key(o, key, impl_->scratch);
  return impl_->all(impl_->scratch);
}

std::vector<ValueWithId> Document::get_all(const ObjId& obj, std::size_t index) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return {};
  const auto& o = impl_->ops.object(*oi);
  if (!o.seq || index >= o.seq->visible()) return {};
  impl_->ops.visible_on_elem(o.seq->find_visible(index), impl_->scratch);
  return impl_->all(impl_->scratch);
}

// Lists only keys that still hold a visible value, in the order of o.keys.
std::vector<std::string> Document::keys(const ObjId& obj) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return {};
  const auto& o = impl_->ops.object(*oi);
  std::vector<std::string> out;
  out.reserve(o.keys.size());
  for (auto& k : o.keys)
    if (impl_->ops.has_visible(k)) out.push_back(impl_->ops.key_name(k.key));
  return out;
}

// The visible length for a sequence, or the number of keys with a visible value for a map; 0 for
// an unknown object.
std::size_t Document::length(const ObjId& obj) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return 0;
  const auto& o = impl_->ops.object(*oi);
  if (o.seq) return o.seq->visible();
  std::size_t n = 0;
  for (auto& k : o.keys) n += impl_->ops.has_visible(k);
  return n;
}

// Joins the visible elements' strings; any other object type is an error.
std::expected<std::string, std::string> Document::text(const ObjId& obj) const {
  auto oi = impl_->resolve(obj);
  if (!oi) return unexpected(oi.error());
  const auto& o = impl_->ops.object(*oi);
  if (o.type != ObjType::Text)
    return unexpected("text: object " + obj.to_string() + " is a " + type_name(o.type) +
                      ", not text");
  std::string out;
  out.reserve(o.seq->visible());
  impl_->ops.append_text(o, out);
  return out;
}

std::optional<ObjType> Document::object_type(const ObjId& obj) const {
  auto oi = impl_->ops.object_index(obj);
  if (!oi) return std::nullopt;
  return impl_->ops.object(*oi).type;
}

namespace {
// An out-of-range type falls back to making a map.
std::uint8_t make_action(ObjType t) {
  switch (t) {
    case ObjType::Map:
      return storage::kMakeMap;
    case ObjType::List:
      return storage::kMakeList;
    case ObjType::Text:
      return storage::kMakeText;
  }
  return storage::kMakeMap;
}
}  // namespace

// The value is checked before the map op, so an invalid one makes no op.
std::expected<void, std::string> Document::put(const ObjId& obj, std::string_view key,
                                               ScalarValue value) {
  if (auto c = check_scalar(value); !c) return unexpected("put: " + c.error());
  auto r = impl_->map_op(obj, key, storage::kSet, std::move(value), "put");
  if (!r) return unexpected(r.error());
  return {};
}

// The new object's id is the id of the op that made it.
std::expected<ObjId, std::string> Document::put_object(const ObjId& obj, std::string_view key,
                                                       ObjType type) {
  auto r = impl_->map_op(obj, key, make_action(type), Null{}, "put_object");
  if (!r) return unexpected(r.error());
  return impl_->ops.public_id(*r);
}

std::expected<void, std::string> Document::put(const ObjId& obj, std::size_t index,
                                               ScalarValue value) {
  if (auto c = check_scalar(value); !c) return unexpected("put: " + c.error());
  auto r = impl_->list_op(obj, index, false, storage::kSet, std::move(value), "put");
  if (!r) return unexpected(r.error());
  return {};
}

std::expected<ObjId, std::string> Document::put_object(const ObjId& obj, std::size_t index,
                                                       ObjType type) {
  auto r = impl_->list_op(obj, index, false, make_action(type), Null{}, "put_object");
  if (!r) return unexpected(r.error());
  return impl_->ops.public_id(*r);
}

std::expected<void, std::string> Document::insert(const ObjId& obj, std::size_t index,
                                                  ScalarValue value) {
  if (auto c = check_scalar(value); !c) return unexpected("insert: " + c.error());
  auto r = impl_->list_op(obj, index, true, storage::kSet, std::move(value), "insert");
  if (!r) return unexpected(r.error());
  return {};
}

std::expected<ObjId, std::string> Document::insert_object(const ObjId& obj, std::size_t index,
                                                          ObjType type) {
  auto r = impl_->list_op(obj, index, true, make_action(type), Null{}, "insert_object");
  if (!r) return unexpected(r.error());
  return impl_->ops.public_id(*r);
}

// Deletes `del` elements at pos and inserts the text one code point per element, in one
// transaction.
std::expected<void, std::string> Document::splice_text(const ObjId& obj, std::size_t pos,
                                                       std::size_t del, std::string_view text) {
  auto& im = *impl_;
  auto oi = im.resolve(obj);
  if (!oi) return unexpected("splice_text: " + oi.error());
  const auto& o = im.ops.object(*oi);
  if (o.type != ObjType::Text)
    return unexpected("splice_text: object " + obj.to_string() + " is a " + type_name(o.type) +
                      ", not text");
  if (!enc::valid_utf8(text)) return unexpected("splice_text: text is not valid UTF-8");
  std::size_t len = o.seq->visible();
  // Written as del > len - pos, which cannot overflow: with length 5, pos 3 and del 3, 3 > 2
  // refuses it.
  if (pos > len || del > len - pos)
    return unexpected("splice_text: range " + std::to_string(pos) + "+" + std::to_string(del) +
                      " is out of range (length " + std::to_string(len) + ")");
  // Counts bytes that are not continuation bytes (10xxxxxx): "héllo" is 6 bytes and 5 code points.
  std::size_t cps = 0;
  for (unsigned char c : text) cps += (c & 0xc0) != 0x80;
  // Checked once for every op the splice will make, so the calls to next_id below cannot fail and
  // the splice never stops halfway for want of counters.
  if (im.max_op + del + cps > kMaxCounter)
    return unexpected("the document has run out of op counters");
  // Each delete hides the element at pos, so the next visible element moves into pos for the next
  // round.
  for (std::size_t k = 0; k < del; ++k) {
    std::uint32_t e = o.seq->find_visible(pos);
    im.ops.visible_on_elem(e, im.scratch);
    opset::NewOp n;
    n.id = *im.next_id();
    n.obj = o.id;
    n.elem = im.ops.elem_id(e);
    n.action = storage::kDel;
    n.pred = im.pred_ids(im.scratch);
    im.apply_local(std::move(n));
  }
  // After the deletes, the element before pos, or the head at 0.
  Id ref = pos == 0 ? 0 : im.ops.elem_id(o.seq->find_visible(pos - 1));
  // Each code point is inserted after the one before it: "ab" at 0 puts 'a' after the head and 'b'
  // after 'a'.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xc0) == 0x80) ++j;
    opset::NewOp n;
    n.id = *im.next_id();
    n.obj = o.id;
    n.elem = ref;
    n.insert = true;
    n.action = storage::kSet;
    n.value = std::string(text.substr(i, j - i));
    ref = n.id;
    im.apply_local(std::move(n));
    i = j;
  }
  return {};
}

// Only visible counters become preds, so other values at the key stay visible; with no counter
// there, nothing is made.
std::expected<void, std::string> Document::increment(const ObjId& obj, std::string_view key,
                                                     std::int64_t delta) {
  auto& im = *impl_;
  auto oi = im.resolve_map(obj, "increment");
  if (!oi) return unexpected(oi.error());
  const auto& o = im.ops.object(*oi);
  im.ops.visible_at_key(o, key, im.scratch);
  std::erase_if(im.scratch,
                [&](auto i) { return !im.ops.op(i).is_counter(); });
  if (im.scratch.empty())
    return unexpected("increment: no counter at key \"" + std::string(key) + "\"");
  auto id = im.next_id();
  if (!id) return unexpected(id.error());
  opset::NewOp n;
  n.id = *id;
  n.obj = o.id;
  n.map_key = std::string(key);
  n.action = storage::kInc;
  n.value = delta;
  n.pred = im.pred_ids(im.scratch);
  im.apply_local(std::move(n));
  return {};
}

// The list form of increment: the index must point at an existing element with a visible counter.
std::expected<void, std::string> Document::increment(const ObjId& obj, std::size_t index,
                                                     std::int64_t delta) {
  auto& im = *impl_;
  auto oi = im.resolve_seq(obj, "increment");
  if (!oi) return unexpected(oi.error());
  const auto& o = im.ops.object(*oi);
  if (auto r = im.check_index(index, o.seq->visible(), false); !r)
    return unexpected("increment: " + r.error());
  std::uint32_t e = o.seq->find_visible(index);
  im.ops.visible_on_elem(e, im.scratch);
  std::erase_if(im.scratch,
                [&](auto i) { return !im.ops.op(i).is_counter(); });
  if (im.scratch.empty())
    return unexpected("increment: no counter at index " + std::to_string(index));
  auto id = im.next_id();
  if (!id) return unexpected(id.error());
  opset::NewOp n;
  n.id = *id;
  n.obj = o.id;
  n.elem = im.ops.elem_id(e);
  n.action = storage::kInc;
  n.value = delta;
  n.pred = im.pred_ids(im.scratch);
  im.apply_local(std::move(n));
  return {};
}

// Deleting a missing key succeeds and makes no op.
std::expected<void, std::string> Document::delete_key(const ObjId& obj, std::string_view key) {
  auto r = impl_->map_op(obj, key, storage::kDel, Null{}, "delete_key");
  if (!r) return unexpected(r.error());
  return {};
}

// Unlike delete_key, an index out of range is an error.
std::expected<void, std::string> Document::delete_index(const ObjId& obj, std::size_t index) {
  auto r = impl_->list_op(obj, index, false, storage::kDel, Null{}, "delete_index");
  if (!r) return unexpected(r.error());
  return {};
}

// A missing time is recorded as 0.
std::optional<ChangeHash> Document::commit(std::optional<std::string> message,
                                           std::optional<std::int64_t> time) {
  return impl_->commit(std::move(message), time.value_or(0));
}

std::size_t Document::pending_ops() const {
  return impl_->tx_ops.size();
}

// Pending ops become a change first, so they count among the heads.
std::vector<ChangeHash> Document::get_heads() {
  impl_->close_tx();
  return impl_->head_hashes();
}

// The walk for the changes that are not ancestors of `since` (every change when none of `since`
// is known). Changes are stored in causal order, so a walk back from the heads in descending index
// order meets every change after all the changes that depend on it. A change reached from `since`
// is old, and so are its deps; the walk stops once only old ones are left, so asking for the last
// few changes costs a few changes, not the whole history.
enum : std::uint8_t { kUnseen, kNew, kOld };

// Marks change `c` reached by the walk (from a head: new; from a point the walk starts after:
// old, which also un-counts it if it was reached as new) and queues it.
static void push_walk(std::vector<std::uint8_t>& marks, std::vector<std::uint32_t>& heap,
                      std::size_t& fresh, std::uint32_t c, bool is_old) {
  // From kUnseen, a change takes the mark it is reached with and is queued; a new one raises
  // `fresh`. A new change later reached as old turns old and lowers `fresh`. An old change never
  // turns new.
  auto& st = marks[c];
  if (st == kUnseen) {
    st = is_old ? kOld : kNew;
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end());
    if (!is_old) ++fresh;
  } else if (is_old && st == kNew) {
    st = kOld;
    --fresh;
  }
}

// Hashes in `since` that the history lacks are ignored. When none are known, every change is
// picked and marks are left empty, which tells run_walk there is nothing to walk.
static void start_walk(const Document::Impl& im, std::span<const ChangeHash> since,
                       std::vector<std::uint8_t>& marks, std::vector<std::uint32_t>& heap,
                       std::vector<std::uint32_t>& picked, std::size_t& fresh) {
  std::vector<std::uint32_t> old;
  for (auto& h : since)
    if (auto* i = im.by_hash.find(h)) old.push_back(*i);
  picked.clear();
  heap.clear();
  fresh = 0;
  if (old.empty()) {
    picked.resize(im.changes.size());
    for (std::uint32_t i = 0; i < picked.size(); ++i) picked[i] = i;
    marks.clear();
    return;
  }
  // Per index, a byte: cheaper than a map even when the walk is short.
  marks.assign(im.changes.size(), kUnseen);
  auto push = [&](std::uint32_t c, bool is_old) { push_walk(marks, heap, fresh, c, is_old); };
  // Heads start as new and the known `since` changes as old; a head that is also in `since` ends
  // up old.
  for (auto h : im.heads) push(h, false);
  for (auto c : old) push(c, true);
}

// Visits up to `max_steps` changes; true once the walk is over (or has found more than `limit`).
// `picked` is then sorted, so in causal order.
static bool run_walk(const Document::Impl& im, std::vector<std::uint8_t>& marks,
                     std::vector<std::uint32_t>& heap, std::vector<std::uint32_t>& picked,
                     std::size_t& fresh, std::size_t limit, std::size_t max_steps) {
  if (marks.empty()) return true;  // every change, in order already
  auto push = [&](std::uint32_t c, bool is_old) { push_walk(marks, heap, fresh, c, is_old); };
  // A max-heap pops the highest index first. Deps have lower indexes, so every dependent has
  // already passed on its mark when a change is popped. The walk stops when no new change is
  // queued, or once more than `limit` are picked.
  for (std::size_t steps = 0; fresh > 0 && !heap.empty() && picked.size() <= limit; ++steps) {
    // Stops with the heap and marks intact, so a later call resumes where this one left off.
    if (steps == max_steps) return false;
    std::pop_heap(heap.begin(), heap.end());
    std::uint32_t c = heap.back();
    heap.pop_back();
    bool is_old = marks[c] == kOld;
    // An old change passes "old" to its deps and a new one passes "new", so the ancestors of
    // `since` stay unpicked.
    if (!is_old) {
      --fresh;
      picked.push_back(c);
    }
    for (auto d : im.deps_of(im.changes[c])) push(d, is_old);
  }
  // Popped in descending order (a change's deps come before it), so reversed it ascends.
  std::reverse(picked.begin(), picked.end());
  return true;
}

// Indexes of the changes that are not ancestors of `since`, ascending. The walk stops once it
// has found more than `limit`.
static std::vector<std::uint32_t> changes_after(const Document::Impl& im,
                                                std::span<const ChangeHash> since,
                                                std::size_t limit = SIZE_MAX) {
  std::vector<std::uint8_t> marks;
  std::vector<std::uint32_t> heap, picked;
  std::size_t fresh = 0;
  start_walk(im, since, marks, heap, picked, fresh);
  run_walk(im, marks, heap, picked, fresh, limit, SIZE_MAX);
  return picked;
}

// Pending ops are committed first; the walk covers the history as it is now.
void Document::start_change_walk(ChangeWalk& walk, std::span<const ChangeHash> since) {
  impl_->close_tx();
  walk.reset();
  walk.started_ = true;
  start_walk(*impl_, since, walk.marks_, walk.heap_, walk.picked_, walk.fresh_);
}

// First runs the walk in slices of max_steps, then emits hashes, at least one per call. With 10
// picked and max_steps 4, the emitting calls add 4, 4 and 2, and the third returns true.
bool Document::walk_changes(ChangeWalk& walk, std::size_t max_steps) {
  if (!walk.started_ || walk.done_) return walk.done_;
  auto& im = *impl_;
  if (!walk.walked_) {
    // Only changes there at the start are reached, so a walk outlives changes added since.
    if (!run_walk(im, walk.marks_, walk.heap_, walk.picked_, walk.fresh_, SIZE_MAX, max_steps))
      return false;
    walk.walked_ = true;
    // The walk's state is freed once it is no longer needed.
    walk.marks_ = {};
    walk.heap_ = {};
    walk.hashes_.reserve(walk.picked_.size());
  }
  const std::size_t left = walk.picked_.size() - walk.emitted_;
  const std::size_t end = walk.emitted_ + std::min(left, std::max<std::size_t>(max_steps, 1));
  for (; walk.emitted_ < end; ++walk.emitted_)
    walk.hashes_.push_back(im.changes[walk.picked_[walk.emitted_]].hash);
  if (walk.emitted_ < walk.picked_.size()) return false;
  walk.picked_ = {};
  walk.done_ = true;
  return true;
}

// The chunks of every change not already an ancestor of `since`, in history order.
std::vector<Bytes> Document::get_changes(std::span<const ChangeHash> since) {
  impl_->close_tx();
  std::vector<Bytes> out;
  for (auto i : changes_after(*impl_, since)) out.push_back(impl_->change_chunk(i));
  return out;
}

std::vector<ChangeHash> Document::get_change_hashes(std::span<const ChangeHash> since) {
  impl_->close_tx();
  std::vector<ChangeHash> out;
  for (auto i : changes_after(*impl_, since)) out.push_back(impl_->changes[i].hash);
  return out;
}

// The walk may pick limit + 1 before stopping, so with limit 5 the result is at most 6, meaning
// more than 5.
std::size_t Document::count_changes_after(std::span<const ChangeHash> since,
                                          std::size_t limit) const {
  return std::min(changes_after(*impl_, since, limit).size(), limit + 1);
}

// Queued changes do not count.
bool Document::has_change(const ChangeHash& hash) const {
  return impl_->by_hash.count(hash) != 0;
}

std::vector<ChangeHash> Document::get_change_deps(const ChangeHash& hash) const {
  std::vector<ChangeHash> out;
  if (auto* i = impl_->by_hash.find(hash))
    for (auto d : impl_->deps_of(impl_->changes[*i])) out.push_back(impl_->changes[d].hash);
  return out;
}

// An estimate of ops times sizeof(RawOp); 0 for an unknown hash or an empty change.
std::size_t Document::decoded_op_bytes(const ChangeHash& hash) const {
  auto* i = impl_->by_hash.find(hash);
  if (!i) return 0;
  const auto& c = impl_->changes[*i];
  const std::uint64_t ops = c.max_op >= c.start_op ? c.max_op - c.start_op + 1 : 0;
  return std::size_t(ops) * sizeof(storage::RawOp);
}

// Unknown hashes are skipped, so the result can be shorter than `hashes` and positions need not
// line up.
std::vector<Bytes> Document::get_changes_by_hash(std::span<const ChangeHash> hashes) {
  impl_->close_tx();
  std::vector<Bytes> out;
  out.reserve(hashes.size());
  for (auto& h : hashes)
    if (auto* i = impl_->by_hash.find(h)) out.push_back(impl_->change_chunk(*i));
  return out;
}

// Deps of queued changes that are neither applied nor queued, plus any of `heads` the document
// lacks, sorted and without duplicates.
std::vector<ChangeHash> Document::get_missing_deps(std::span<const ChangeHash> heads) const {
  auto& im = *impl_;
  std::unordered_set<ChangeHash, HashOfHash> queued;
  for (auto& q : im.queue) queued.insert(q.hash);
  std::vector<ChangeHash> out;
  for (auto& q : im.queue)
    for (auto& d : q.change.deps)
      if (!im.by_hash.count(d) && !queued.count(d)) out.push_back(d);
  for (auto& h : heads)
    if (!im.by_hash.count(h) && !queued.count(h)) out.push_back(h);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A decoded change with its hash and its chunk, waiting to be applied.
struct Document::DecodedChanges::Item {
  storage::Change c;
  ChangeHash h;
  Bytes chunk;
};
Document::DecodedChanges::DecodedChanges() = default;
Document::DecodedChanges::~DecodedChanges() = default;
Document::DecodedChanges::DecodedChanges(DecodedChanges&&) noexcept = default;
Document::DecodedChanges& Document::DecodedChanges::operator=(DecodedChanges&&) noexcept = default;
std::size_t Document::DecodedChanges::size() const {
  return items_.size();
}

const ChangeHash& Document::DecodedChanges::hash(std::size_t i) const {
  return items_[i].h;
}

const std::vector<ChangeHash>& Document::DecodedChanges::deps(std::size_t i) const {
  return items_[i].c.deps;
}

namespace {
// An estimate of what a decoded change holds: its chunk, ops, deps, message, extra and actors.
std::size_t decoded_memory(const storage::Change& c, const Bytes& chunk) {
  return chunk.size() + c.ops.size() * sizeof(storage::RawOp) +
         c.deps.size() * sizeof(ChangeHash) + (c.message ? c.message->size() : 0) +
         c.extra.size() + c.actors.size() * sizeof(ActorId) + sizeof(storage::Change);
}
}  // namespace

std::size_t Document::DecodedChanges::memory() const {
  std::size_t n = 0;
  for (auto& item : items_) n += decoded_memory(item.c, item.chunk);
  return n;
}

std::expected<Document::DecodedChanges, std::string> Document::decode_changes(
    std::span<const Bytes> changes, const LoadLimits& limits) {
  // One budget for the whole batch: each chunk and change is charged what it takes, and what is
  // left bounds the next, so many small chunks cannot add up to more than one large one may.
  LoadLimits left = limits;
  // Takes bytes from what is left of the batch, or refuses when they do not fit.
  auto charge = [&](std::size_t bytes) {
    if (bytes > left.max_memory) return false;
    left.max_memory -= bytes;
    return true;
  };
  auto over = [&] {
    return unexpected("the changes need more than " + std::to_string(limits.max_memory >> 20) +
                      " MiB to decode, more than this batch may take");
  };
  DecodedChanges out;
  for (auto& bytes : changes) {
    // A change keeps its chunk's bytes besides what they decode to, so at least twice what its
    // data inflates to: a chunk that would inflate past half of what is left is refused while
    // its size is measured, before anything of that size is made or hashed.
    LoadLimits half = left;
    // With 64 MiB left, a chunk may inflate to at most 32 MiB, or to the inflation budget if that
    // is smaller.
    half.max_memory = std::min(left.max_memory / 2, left.max_inflated);
    auto chunks = storage::split_chunks(bytes, half);
    if (!chunks) return unexpected(chunks.error());
    std::size_t inflated = 0;
    for (auto& ch : *chunks) inflated += ch.data.size();
    // The inflated size counts against both the memory budget and the inflation budget.
    if (inflated > left.max_inflated || !charge(inflated)) return over();
    left.max_inflated -= inflated;
    for (auto& ch : *chunks) {
      // A batch of changes may hold change chunks only.
      if (ch.type != storage::kChange)
        return unexpected("apply_changes: expected a change chunk, got a document");
      ChangeHash h{ch.hash};
      // Decoding is bounded by what remains of the batch's budget.
      auto c = decode_canonical(ch.data, h, left);
      if (!c) return unexpected(c.error());
      Bytes chunk = wrap_change(ch.data, h);
      // The decoded form and the kept chunk are charged as well.
      if (!charge(decoded_memory(*c, chunk))) return over();
      out.items_.push_back({std::move(*c), h, std::move(chunk)});
    }
  }
  return out;
}

// A held change and how many of its dependencies the history still lacks.
struct Document::HeldChanges::State {
  // A held change, the number of its deps not yet in the history, and its memory estimate.
  struct Slot {
    DecodedChanges::Item item;
    std::size_t missing = 0;
    std::size_t memory = 0;
  };
  // Held changes by hash.
  std::unordered_map<ChangeHash, Slot, HashOfHash> slots;
  // Who waits for each dependency the history lacked when they came.
  std::unordered_map<ChangeHash, std::vector<ChangeHash>, HashOfHash> waiters;
  // Held changes whose last missing dep has arrived, in the order they became ready.
  std::deque<ChangeHash> ready;
  std::size_t memory = 0;
  // The history's length after the last call: a longer one took changes in from elsewhere (a
  // whole document, another peer), which the waiters are then checked against once.
  std::size_t seen = SIZE_MAX;

  // `dep` is in the history now: who waited only for it becomes ready.
  void arrived(const ChangeHash& dep) {
    // Each waiter's count drops by one; at zero it is ready. The entry is erased, so a dep counts
    // only once.
    auto w = waiters.find(dep);
    if (w == waiters.end()) return;
    for (auto& h : w->second)
      if (auto it = slots.find(h); it != slots.end() && --it->second.missing == 0)
        ready.push_back(h);
    waiters.erase(w);
  }
};

Document::HeldChanges::HeldChanges() : s_(std::make_unique<State>()) {}
Document::HeldChanges::~HeldChanges() = default;
Document::HeldChanges::HeldChanges(HeldChanges&&) noexcept = default;
Document::HeldChanges& Document::HeldChanges::operator=(HeldChanges&&) noexcept = default;
// A moved-from HeldChanges has no state and reads as empty.
std::size_t Document::HeldChanges::size() const {
  return s_ ? s_->slots.size() : 0;
}
std::size_t Document::HeldChanges::memory() const {
  return s_ ? s_->memory : 0;
}
bool Document::HeldChanges::contains(const ChangeHash& hash) const {
  return s_ && s_->slots.count(hash) > 0;
}
std::size_t Document::HeldChanges::ready() const {
  return s_ ? s_->ready.size() : 0;
}
// Deps that are waited for and not held themselves, sorted: what a peer still has to send.
std::vector<ChangeHash> Document::HeldChanges::wanted() const {
  std::vector<ChangeHash> out;
  if (!s_) return out;
  for (auto& [dep, who] : s_->waiters)
    if (!s_->slots.count(dep)) out.push_back(dep);
  std::sort(out.begin(), out.end());
  return out;
}

// Applies items from..to, holding back changes whose deps are missing and releasing them as deps
// arrive. Work is bounded by max_changes, and the next unread index is returned.
std::expected<std::size_t, std::string> Document::apply_decoded_holding(
    DecodedChanges& changes, std::size_t from, std::size_t to, HeldChanges& held,
    std::size_t max_changes) {
  auto& im = *impl_;
  im.close_tx();
  if (!held.s_) held.s_ = std::make_unique<HeldChanges::State>();
  auto& st = *held.s_;
  to = std::min(to, changes.items_.size());
  // If the history grew by other means since the last call, waiters whose dep is now present are
  // released once.
  if (st.seen != im.changes.size() && !st.waiters.empty()) {
    std::vector<ChangeHash> in;
    for (auto& [dep, who] : st.waiters)
      if (im.by_hash.count(dep)) in.push_back(dep);
    for (auto& dep : in) st.arrived(dep);
  }
  // The history's length if only what is applied here goes in; the document's own queue may
  // let more in, which the next call then checks the waiters against.
  std::size_t expected = im.changes.size();
  auto apply = [&](DecodedChanges::Item&& p) -> std::expected<void, std::string> {
    const ChangeHash h = p.h;
    // An already-known change neither counts nor releases waiters.
    const bool known = im.by_hash.count(h) > 0;
    if (auto r = im.apply_change(std::move(p.c), h, std::move(p.chunk)); !r) return r;
    if (known) return {};
    ++expected;
    st.arrived(h);
    return {};
  };
  std::size_t work = 0;
  // At least one step per call. A ready change and an input item each count as one step.
  const std::size_t budget = std::max<std::size_t>(max_changes, 1);
  while (work < budget && (!st.ready.empty() || from < to)) {
    ++work;
    // Ready held changes go before new input.
    if (!st.ready.empty()) {
      auto it = st.slots.find(st.ready.front());
      st.ready.pop_front();
      // A hash whose slot is gone is skipped.
      if (it == st.slots.end()) continue;
      auto item = std::move(it->second.item);
      st.memory -= std::min(st.memory, it->second.memory);
      st.slots.erase(it);
      if (auto r = apply(std::move(item)); !r) return unexpected(r.error());
      continue;
    }
    auto& p = changes.items_[from++];
    // Known changes go to apply_change too, which ignores them.
    if (im.by_hash.count(p.h) || im.deps_ready(p.c)) {
      if (auto r = apply(std::move(p)); !r) return unexpected(r.error());
      continue;
    }
    // A change already held is not held twice.
    if (st.slots.count(p.h)) continue;
    HeldChanges::State::Slot slot;
    slot.memory = decoded_memory(p.c, p.chunk);
    // Deps are strictly sorted by decode_canonical, so each missing dep is counted once and
    // registers one waiter.
    for (auto& d : p.c.deps)
      if (!im.by_hash.count(d)) {
        ++slot.missing;
        st.waiters[d].push_back(p.h);
      }
    st.memory += slot.memory;
    const ChangeHash h = p.h;
    slot.item = std::move(p);
    st.slots.emplace(h, std::move(slot));
  }
  // When the document's queue let in more changes than were applied here, `seen` is cleared so
  // that the next call checks the waiters again.
  st.seen = im.changes.size() == expected ? expected : SIZE_MAX;
  return from;
}

// Drops every waiting change and returns how many there were.
std::size_t Document::drop_queued() {
  const std::size_t n = impl_->queue.size();
  impl_->queue.clear();
  return n;
}

std::size_t Document::queued_count() const {
  return impl_->queue.size();
}

// Keeps waiting changes whose author is in `keep`; a change with no actors is dropped.
std::size_t Document::drop_queued_except(std::span<const ActorId> keep) {
  const std::size_t before = impl_->queue.size();
  std::erase_if(impl_->queue, [&](const Queued& q) {
    return q.change.actors.empty() ||
           std::find(keep.begin(), keep.end(), q.change.actors.front()) == keep.end();
  });
  return before - impl_->queue.size();
}

// Changes with no deps, sorted by hash.
std::vector<ChangeHash> Document::roots() const {
  std::vector<ChangeHash> out;
  for (auto& c : impl_->changes)
    if (impl_->deps_of(c).empty()) out.push_back(c.hash);
  std::sort(out.begin(), out.end());
  return out;
}

// Items are moved out as they are applied. The first error stops the loop, and the changes before
// it stay applied.
std::expected<void, std::string> Document::apply_decoded(DecodedChanges& changes, std::size_t from,
                                                         std::size_t to) {
  auto& im = *impl_;
  im.close_tx();
  to = std::min(to, changes.items_.size());
  for (std::size_t i = from; i < to; ++i) {
    auto& p = changes.items_[i];
    if (auto r = im.apply_change(std::move(p.c), p.h, std::move(p.chunk)); !r) return r;
  }
  return {};
}

// Decoding uses the default limits.
std::expected<void, std::string> Document::apply_changes(std::span<const Bytes> changes) {
  auto decoded = decode_changes(changes);
  if (!decoded) return unexpected(decoded.error());
  return apply_decoded(*decoded, 0, decoded->size());
}

std::expected<void, std::string> Document::merge(Document& other) {
  return merge(other, 0, SIZE_MAX);
}

// Applies the other document's changes from..to, in its history order, skipping those this one
// already has.
std::expected<void, std::string> Document::merge(Document& other, std::size_t from,
                                                 std::size_t to) {
  if (&other == this) return {};
  other.impl_->close_tx();
  impl_->close_tx();
  // `to` is clamped to the other document's length.
  to = std::min<std::size_t>(to, other.impl_->changes.size());
  for (std::size_t i = from; i < to; ++i) {
    const ChangeHash& hash = other.impl_->changes[i].hash;
    if (impl_->by_hash.count(hash)) continue;
    // A chunk the other document made and checked: its data follows magic, checksum, type and
    // length, and its hash is known.
    Bytes chunk = other.impl_->change_chunk(i);
    enc::Reader r(chunk);
    // Skips the magic and checksum; what follows must be one change chunk, with nothing after it.
    r.take(8);
    std::uint8_t type = r.byte();
    auto data = r.bytes();
    if (!r.ok() || !r.done() || type != storage::kChange)
      return unexpected("merge: unreadable change");
    // The other document made this chunk, so it is decoded without the canonical check.
    auto dc = storage::decode_change(data);
    if (!dc) return unexpected("merge: " + dc.error());
    // The hash comes from the other document's record and is not computed again.
    if (auto r = impl_->apply_change(std::move(*dc), hash, std::move(chunk)); !r) return r;
  }
  return {};
}

// Marks every change as saved, so the next save_incremental starts after them.
Bytes Document::save() {
  return impl_->save_document();
}

// Saves but restores the saved mark, so save_incremental still returns what came since the last
// marking save.
Bytes Document::save_unmarked() {
  impl_->close_tx();
  std::size_t saved = impl_->saved;
  Bytes out = save();
  impl_->saved = saved;
  return out;
}

// The next save_incremental returns the whole history.
void Document::mark_unsaved() {
  impl_->saved = 0;
}

// A memo for loading `saved`, when it was saved from this document: row i is change i, as
// save_document writes them, and kept lists the changes with kept bytes.
std::optional<LoadMemo> Document::memo_of_save(std::span<const std::uint8_t> saved) const {
  auto chunks = storage::split_chunks(saved);
  if (!chunks || chunks->empty() || (*chunks)[0].type != storage::kDocument) return std::nullopt;
  const auto& im = *impl_;
  LoadMemo m;
  // Hashes only the first chunk's data, which is what load_document_direct hashes.
  m.chunk = enc::sha256((*chunks)[0].data);
  m.hashes.reserve(im.changes.size());
  for (std::size_t i = 0; i < im.changes.size(); ++i) {
    m.hashes.push_back(im.changes[i].hash);
    if (im.changes[i].chunk != ChangeRec::kNone) m.kept.push_back(static_cast<std::uint32_t>(i));
  }
  m.state = LoadMemo::State::kFilled;
  return m;
}

// Writes every change since the saved mark as its chunk, then moves the mark to the end.
Bytes Document::save_incremental() {
  auto& im = *impl_;
  im.close_tx();
  Bytes out;
  for (std::size_t i = im.saved; i < im.changes.size(); ++i) {
    const ChangeRec& c = im.changes[i];
    // Kept bytes are appended from a reference, without the copy change_chunk would return.
    if (c.chunk != ChangeRec::kNone) {
      const Bytes& chunk = im.chunks[c.chunk];
      out.insert(out.end(), chunk.begin(), chunk.end());
    } else {
      Bytes chunk = im.change_chunk(static_cast<std::uint32_t>(i));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
  }
  im.saved = im.changes.size();
  return out;
}

std::expected<Document, std::string> Document::load(std::span<const std::uint8_t> data,
                                                    const LoadLimits& limits, LoadMemo* memo) {
  // The memo reads as unused unless the direct load takes it.
  if (memo) memo->state = LoadMemo::State::kUnused;
  auto chunks = storage::split_chunks(data, limits);
  if (!chunks) return unexpected(chunks.error());
  if (chunks->empty()) return unexpected("no data to load");
  auto impl = std::make_unique<Impl>(ActorId::random());
  bool first = true;
  for (auto& ch : *chunks) {
    // Only a document chunk that comes first is loaded directly.
    if (ch.type == storage::kDocument && std::exchange(first, false)) {
      if (impl->load_document_direct(ch.data, limits, memo)) continue;
      // Not taken as it is: start again, replaying its changes.
      if (memo) memo->state = LoadMemo::State::kUnused;
      // The failed direct load may have filled part of the document, so it starts again empty,
      // with the same actor.
      impl = std::make_unique<Impl>(impl->actor);
    }
    // Any later chunk, and a first document chunk the direct load refused, take the replay path.
    first = false;
    if (ch.type == storage::kDocument) {
      if (auto r = impl->load_document(ch.data, limits); !r) return unexpected(r.error());
    } else {
      ChangeHash h{ch.hash};
      auto c = decode_canonical(ch.data, h, limits);
      if (!c) return unexpected(c.error());
      Bytes chunk = wrap_change(ch.data, h);
      if (auto r = impl->apply_change(std::move(*c), h, std::move(chunk)); !r)
        return unexpected(r.error());
    }
  }
  // Leftover waiting changes are an error only when the data does not begin with a document chunk;
  // after one, they are kept as save_document left them.
  if (!impl->queue.empty() && (*chunks)[0].type != storage::kDocument)
    return unexpected("missing dependencies: " + std::to_string(impl->queue.size()) +
                      " change(s) depend on changes that are not in the data");
  // Everything loaded counts as saved, and the change log starts from here.
  impl->saved = impl->changes.size();
  impl->log.reset();
  // Decoding a large document frees as much as it keeps: give it back to the system.
  if (data.size() > (std::size_t{1} << 20)) ::malloc_trim(0);
  return Document(std::move(impl));
}

ChangeMark Document::change_mark() const {
  return ChangeMark{impl_->log.mark()};
}

// nullopt when the log cannot tell, for example for a mark of another document or one older than
// the log reaches.
std::optional<std::vector<ObjId>> Document::objects_changed_since(ChangeMark mark) const {
  auto idx = impl_->log.since(mark.seq);
  if (!idx) return std::nullopt;
  std::vector<ObjId> out;
  out.reserve(idx->size());
  for (auto i : *idx) out.push_back(impl_->ops.public_id(impl_->ops.object(i).id));
  return out;
}

// Object index 0 has no parent. Otherwise the op that made the object, found by the object's id,
// gives the parent and the key or the current index there.
std::optional<std::pair<ObjId, Prop>> Document::parent_of(const ObjId& obj) const {
  const auto& ops = impl_->ops;
  auto oi = ops.object_index(obj);
  if (!oi || *oi == 0) return std::nullopt;
  const std::uint32_t mi = *ops.op_index(ops.object(*oi).id);
  const opset::Op& make = ops.op(mi);
  const opset::Object& parent = ops.object(make.obj);
  ObjId pid = ops.public_id(parent.id);
  if (!parent.seq) return std::pair<ObjId, Prop>{std::move(pid), Prop{ops.key_name(make.key)}};
  return std::pair<ObjId, Prop>{std::move(pid), Prop{parent.seq->visible_index(ops.target_of(mi))}};
}

std::size_t Document::op_count() const {
  return impl_->ops.op_count();
}
std::size_t Document::change_count() const {
  return impl_->changes.size();
}

// Estimates the bytes held, with heap_bytes for each allocation. Strings of at most 15 bytes are
// counted as held inline, and each message_ids node as 32 bytes.
std::vector<Document::MemoryPart> Document::memory_usage() const {
  const auto& im = *impl_;
  std::vector<std::pair<std::string, std::size_t>> parts;
  im.ops.memory_usage(parts);
  std::size_t recs = heap_bytes(im.changes.capacity() * sizeof(ChangeRec)), chunks = 0;
  chunks += heap_bytes(im.chunks.capacity() * sizeof(Bytes));
  for (auto& c : im.chunks) chunks += heap_bytes(c.capacity());
  recs += heap_bytes(im.dep_lists.capacity() * sizeof(im.dep_lists[0])) +
          heap_bytes(im.extras.capacity() * sizeof(Bytes));
  for (auto& d : im.dep_lists) recs += heap_bytes(d.capacity() * 4);
  for (auto& e : im.extras) recs += heap_bytes(e.capacity());
  for (auto& m : im.messages) recs += sizeof(m) + (m.size() > 15 ? heap_bytes(m.size() + 1) : 0);
  recs += im.message_ids.size() * heap_bytes(32) +
          heap_bytes(im.message_ids.bucket_count() * sizeof(void*));
  parts.emplace_back("change records", recs);
  parts.emplace_back("change chunks", chunks);
  std::size_t index = im.by_hash.held();
  for (auto& a : im.by_actor) index += heap_bytes(a.capacity() * 4);
  parts.emplace_back("change hash and actor indexes", index);
  std::vector<MemoryPart> out;
  for (auto& [name, bytes] : parts) out.push_back({name, bytes});
  return out;
}

// Actors with at least one change, in actor index order.
std::vector<ActorId> Document::authors() const {
  std::vector<ActorId> out;
  for (std::uint32_t a = 0; a < impl_->by_actor.size(); ++a)
    if (!impl_->by_actor[a].empty()) out.push_back(impl_->ops.actor(a));
  return out;
}

}  // namespace automerge

namespace automerge {

namespace {
// Marks the memo's encoding; decode refuses any other version.
constexpr std::uint8_t kMemoMagic[4] = {'A', 'M', 'L', 'M'};
constexpr std::uint8_t kMemoVersion = 1;
}  // namespace

// Layout: magic, version, the chunk digest, the hash count and hashes, the kept count and rows,
// and a SHA-256 over everything before it.
Bytes LoadMemo::encode() const {
  Bytes out(kMemoMagic, kMemoMagic + 4);
  out.push_back(kMemoVersion);
  out.insert(out.end(), chunk.begin(), chunk.end());
  enc::put_uleb(out, hashes.size());
  for (auto& h : hashes) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  enc::put_uleb(out, kept.size());
  for (auto row : kept) enc::put_uleb(out, row);
  const auto sum = enc::sha256(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

std::optional<LoadMemo> LoadMemo::decode(std::span<const std::uint8_t> bytes) {
  // 5 header bytes, a 32-byte digest and a 32-byte checksum are the least a memo can hold.
  if (bytes.size() < 5 + 32 + 32 || !std::equal(kMemoMagic, kMemoMagic + 4, bytes.begin()) ||
      bytes[4] != kMemoVersion)
    return std::nullopt;
  const auto body = bytes.first(bytes.size() - 32);
  const auto sum = enc::sha256(body);
  // A memo whose checksum does not match is refused as a whole.
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return std::nullopt;
  enc::Reader r(body.subspan(5));
  LoadMemo m;
  auto digest = r.take(32);
  if (!r.ok()) return std::nullopt;
  std::copy(digest.begin(), digest.end(), m.chunk.begin());
  const std::uint64_t n = r.uleb();
  // Each hash takes 32 bytes, so a count above remaining/32 is refused before any allocation.
  if (!r.ok() || n > r.remaining() / 32) return std::nullopt;
  m.hashes.resize(n);
  for (auto& h : m.hashes) {
    auto b = r.take(32);
    std::copy(b.begin(), b.end(), h.bytes.begin());
  }
  const std::uint64_t k = r.uleb();
  // Each row takes at least one byte, which bounds the reserve.
  if (!r.ok() || k > r.remaining()) return std::nullopt;
  m.kept.reserve(k);
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t row = r.uleb();
    // A kept row must name one of the n changes.
    if (row >= n) return std::nullopt;
    m.kept.push_back(static_cast<std::uint32_t>(row));
  }
  // Trailing bytes are refused.
  if (!r.ok() || !r.done()) return std::nullopt;
  return m;
}

}  // namespace automerge
