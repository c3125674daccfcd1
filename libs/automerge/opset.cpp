/*
 * Holds every op of a document in one table, indexes ops by id, and gives each object its shape: a
 * map keeps its keys sorted by name, each heading a chain of its ops in id order, and a sequence
 * keeps its insert ops in a tree, with each element's update ops chained from its insert op. New
 * ops pass validate and are then added one by one through apply, which also links successors and
 * updates visibility. A saved document is loaded instead through load_row and load_chars in the
 * document's own order, and then load_finish resolves successors, re-creates deletes and builds
 * the sequence trees. export_ops walks the objects in id order and writes their ops as columns,
 * across several threads for a large table. The caches of the last object, the last element and
 * recent objects are shared by apply, elem_of and object_index, and load_finish resets two of
 * them.
 */
#include "automerge/opset.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace automerge::opset {

// ---- OpSet ----
namespace {
// Views the actor's bytes as a string without copying, so lookups need no allocation; only the
// insert at actor_index copies them into a std::string.
std::string_view actor_key(const ActorId& a) {
  return {reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()};
}
// The four actions that create an object; apply and load_row call add_object for each of them.
bool is_make(std::uint8_t a) {
  return a == storage::kMakeMap || a == storage::kMakeList || a == storage::kMakeText ||
         a == storage::kMakeTable;
}
// A typed character as saving writes it: a one-byte string inserted, with no successor, no
// update on its element and nothing else to say.
bool typed_char(const Op& o) {
  // Tag 5 is the string alternative (see scalar). Every flag other than kVisible must be exactly
  // kInsert, so an op with a mark, an expand flag or more successors is no typed character.
  return o.action == storage::kSet && o.vtag == 5 && o.vlen == 1 && o.succ == kNoOp &&
         o.key == kNoOp && (o.flags & ~kVisible) == kInsert;
}
// Tables and any other action map to Map; callers pass only make actions.
ObjType type_of_make(std::uint8_t a) {
  if (a == storage::kMakeList) return ObjType::List;
  if (a == storage::kMakeText) return ObjType::Text;
  return ObjType::Map;
}
}  // namespace

// Index 0 is the root map, which object_index returns for id 0 without any lookup.
OpSet::OpSet() {
  objects_.emplace_back();
}

// Indices are handed out in order of first sight and never change. Each new actor re-sorts all
// actors and rewrites rank_, so rank_[i] is actor i's place in sorted order. Example: B is added,
// then A: indices are B=0 and A=1, the sorted order is [1, 0], so rank_[1]=0 and rank_[0]=1.
std::uint32_t OpSet::actor_index(const ActorId& a) {
  auto [it, fresh] = actor_lookup_.emplace(std::string(actor_key(a)), actors_.size());
  if (!fresh) return it->second;
  actors_.push_back(a);
  std::vector<std::uint32_t> order(actors_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return actors_[x] < actors_[y]; });
  rank_.assign(actors_.size(), 0);
  for (std::uint32_t r = 0; r < order.size(); ++r) rank_[order[r]] = r;
  return it->second;
}

// Looks an actor up without adding it.
std::optional<std::uint32_t> OpSet::find_actor(const ActorId& a) const {
  auto it = actor_lookup_.find(actor_key(a));
  if (it == actor_lookup_.end()) return std::nullopt;
  return it->second;
}

// An object's index is kept in one of two places: in its make op's payload when add_object set
// kObjIndex, or otherwise in obj_by_id_.
std::optional<std::uint32_t> OpSet::object_index(Id id) const {
  if (id == 0) return 0;
  if (auto* p = op_by_id_.find(id)) {
    // The op that made an object is no typed character.
    if (const Op& o = ops_.full(*p); o.flags & kObjIndex) return static_cast<std::uint32_t>(o.payload);
  }
  if (auto* p = obj_by_id_.find(id)) return *p;
  return std::nullopt;
}

std::optional<std::uint32_t> OpSet::object_index(const ObjId& id) const {
  if (id.is_root()) return 0;
  // An Id keeps the counter in its high 32 bits, so a larger counter can name no op.
  if (id.counter >= (std::uint64_t{1} << 32)) return std::nullopt;
  // A direct-mapped cache keyed by the low bits of the counter; the mask needs a power-of-two
  // size, and a zero counter marks an empty slot.
  CachedObj& c = obj_cache_[id.counter & (obj_cache_.size() - 1)];
  // A document has few actors: the one remembered here mostly made this object too.
  const bool same_actor = c.counter != 0 && id.actor == actors_[c.actor];
  if (same_actor && c.counter == id.counter) return c.index;
  auto a = same_actor ? std::optional<std::uint32_t>(c.actor) : find_actor(id.actor);
  if (!a) return std::nullopt;
  auto i = object_index(make_id(id.counter, *a));
  // Only hits are stored, so an unknown object is looked up again next time.
  if (i) c = {id.counter, *a, *i};
  return i;
}

std::optional<std::uint32_t> OpSet::op_index(Id id) const {
  auto* p = op_by_id_.find(id);
  if (!p) return std::nullopt;
  return *p;
}

// Collects the ops at x's key or element that have a smaller id and list x as a successor, walking
// at most `limit` of them; false means the limit ran out. With limit 2, a third earlier op makes
// it return false. An insert op has no such ops, and a map key that is not found gives an empty
// result.
bool OpSet::preds_at_target(std::uint32_t x, std::vector<std::uint32_t>& out,
                            std::size_t limit) const {
  const Op& o = ops_[x];
  if (o.insert()) return true;
  const Object& ob = objects_[o.obj];
  std::uint32_t i;
  if (ob.seq) {
    i = o.key;  // the element's insert op, then the ops updating it
  } else {
    const KeyEntry* k = find_key(ob, key_names_[o.key]);
    if (!k) return true;
    i = k->head;
  }
  // Chains are kept in id order by link, so the walk stops at the first op that is not earlier
  // than x.
  while (i != kNoOp && less(ops_[i].id, o.id)) {
    if (limit-- == 0) return false;
    for_each_succ(i, [&](std::uint32_t s) {
      if (s == x) out.push_back(i);
    });
    // From the insert op the chain starts at its key field, which holds the first update; after
    // that it goes on through next.
    i = ops_[i].insert() ? ops_[i].key : ops_[i].next;
  }
  return true;
}

// Id 0 stands for the root, which is the default ObjId.
ObjId OpSet::public_id(Id id) const {
  if (id == 0) return ObjId{};
  return ObjId{counter_of(id), actors_[actor_of(id)]};
}

// Checks a whole change before any of its ops is applied, and reports the index of the first op
// that breaks a rule.
std::expected<void, std::string> OpSet::validate(const std::vector<NewOp>& ops) const {
  // The ops of one change have consecutive ids, so "made earlier in this change" is an id range.
  const Id first = ops.empty() ? 0 : ops[0].id;
  // Finds the op with id x among the ops before i. Example: with a first counter of 10, x at
  // counter 12 gives k=2, which counts only when i > 2 and ops[2] has exactly x's id.
  auto earlier = [&](Id x, std::size_t i) -> const NewOp* {
    if (x == 0 || actor_of(x) != actor_of(first) || counter_of(x) < counter_of(first))
      return nullptr;
    std::uint64_t k = counter_of(x) - counter_of(first);
    if (k >= i || ops[k].id != x) return nullptr;
    return &ops[k];
  };
  // Caches how the previous op's object was resolved, so a run of ops on one object looks it up
  // once.
  bool last_obj_ok = false;
  ObjType last_type = ObjType::Map;
  std::optional<std::uint32_t> last_index;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const NewOp& op = ops[i];
    auto bad = [&](const std::string& why) {
      return std::unexpected("op " + std::to_string(i) + " of the change " + why);
    };
    // Fresh ids are the caller's check (an actor's counters only grow), done once per change.
    if (op.id != make_id(counter_of(first) + i, actor_of(first)))
      return bad("does not follow its predecessor's id");
    ObjType type;
    std::optional<std::uint32_t> obj_index;  // for objects that already exist
    if (op.obj == 0) {
      type = ObjType::Map;
      obj_index = 0;
    } else if (i > 0 && op.obj == ops[i - 1].obj && last_obj_ok) {
      type = last_type;
      obj_index = last_index;
    } else if (auto o = object_index(op.obj)) {
      type = objects_[*o].type;
      obj_index = *o;
    } else if (auto* x = earlier(op.obj, i); x && is_make(x->action)) {
      type = type_of_make(x->action);
    } else {
      return bad("refers to an unknown object");
    }
    last_obj_ok = true;
    last_type = type;
    last_index = obj_index;
    if (type == ObjType::Map) {
      if (!op.map_key || op.insert) return bad("uses a list key on a map");
      if (op.action == storage::kMark) return bad("puts a mark on a map");
    } else {
      if (op.map_key) return bad("uses a map key on a list or text");
      if (op.insert && op.action == storage::kDel) return bad("is an inserting delete");
      // HEAD (elem 0) is only a place to insert after, never an element to update.
      if (!op.insert && op.elem == 0) return bad("targets HEAD without inserting");
      if (op.elem != 0) {
        bool found = false;
        // An element inserted earlier in this change must be in the same object; otherwise it must
        // be a stored insert op whose object is the one resolved above.
        if (auto* x = earlier(op.elem, i); x && x->insert) {
          found = x->obj == op.obj;
        } else if (auto e = elem_of(op.elem)) {
          found = obj_index && ops_[*e].obj == *obj_index;
        }
        if (!found) return bad("refers to an unknown list element");
      }
      // On a sequence a mark must be an inserting op.
      if (!op.insert && op.action == storage::kMark) return bad("is a mark that does not insert");
    }
    // What a document chunk cannot store must be derivable from it: a delete is kept only as
    // its targets' successors, so it needs targets, a null value and the targets' own key.
    if (op.action == storage::kDel) {
      if (op.pred.empty()) return bad("is a delete of nothing");
      if (!std::holds_alternative<Null>(op.value) || op.expand || op.mark_name)
        return bad("is a delete with a value");
    }
    // Gathers each predecessor's action, object and key, or its target element, from this change
    // or from the stored ops; for a stored update op the target is the id of the insert op that
    // its key field points at.
    for (Id p : op.pred) {
      std::uint8_t action;
      Id obj;
      std::optional<std::string_view> key;
      Id target = 0;
      if (const NewOp* y = earlier(p, i)) {
        const NewOp& x = *y;
        action = x.action;
        obj = x.obj;
        if (x.map_key) key = *x.map_key;
        target = x.insert ? x.id : x.elem;
      } else if (auto* pi = op_by_id_.find(p)) {
        const Op& x = ops_[*pi];
        action = x.action;
        obj = objects_[x.obj].id;
        if (!objects_[x.obj].seq)
          key = key_names_[x.key];
        else
          target = x.insert() ? x.id : elem_id(x.key);
      } else {
        return bad("overwrites an unknown op");
      }
      // No op may overwrite a delete.
      if (action == storage::kDel) return bad("overwrites a delete");
      // A delete must sit where its targets sit: for a map the same key, and for a sequence no map
      // key and the same element.
      if (op.action == storage::kDel &&
          (obj != op.obj ||
           (op.map_key ? key != std::string_view(*op.map_key) : key || target != op.elem)))
        return bad("deletes an op at another key");
    }
  }
  return {};
}

// Keeps v sorted by op id. Appending is the fast path when the new op is the newest; otherwise
// upper_bound puts it after any equal ids.
void OpSet::insert_sorted(std::vector<std::uint32_t>& v, std::uint32_t op) {
  Id id = ops_[op].id;
  if (v.empty() || less(ops_[v.back()].id, id)) {
    v.push_back(op);
    return;
  }
  auto it = std::upper_bound(v.begin(), v.end(), id,
                             [&](Id x, std::uint32_t o) { return less(x, ops_[o].id); });
  v.insert(it, op);
}

// The first successor is stored inline in succ. A second one moves both into succ_more_, sets
// kMoreSucc, and keeps succ equal to the smallest-id successor. Example: succ is op 7 and op 5 has
// the smaller id; the list becomes [5, 7] and succ becomes 5.
void OpSet::add_succ(std::uint32_t op, std::uint32_t s) {
  Op& o = ops_.mut(op);
  if (o.succ == kNoOp) {
    o.succ = s;
    return;
  }
  auto& more = succ_more_[op];
  if (!(o.flags & kMoreSucc)) {
    more.push_back(o.succ);
    o.flags |= kMoreSucc;
  }
  insert_sorted(more, s);
  o.succ = more.front();
}

// Walks through pointers to next fields, so inserting at the head and in the middle are the same
// step; the op goes before the first op whose id is not smaller.
void OpSet::link(std::uint32_t* head, std::uint32_t op) {
  Id id = ops_[op].id;
  while (*head != kNoOp && less(ops_[*head].id, id)) head = &ops_.mut(*head).next;
  ops_.mut(op).next = *head;
  *head = op;
}

// The id != 0 test keeps a reset cache, which holds 0, from matching. The result is only ever an
// insert op.
std::optional<std::uint32_t> OpSet::elem_of(Id id) const {
  if (id == last_elem_id_ && id != 0) return last_elem_;
  auto* p = op_by_id_.find(id);
  if (!p || !ops_[*p].insert()) return std::nullopt;
  return *p;
}

// Each distinct key string gets the next index once; the same string always gives back that index.
std::uint32_t OpSet::intern_key(std::string&& k) {
  if (auto it = key_intern_.find(k); it != key_intern_.end()) return it->second;
  auto i = static_cast<std::uint32_t>(key_names_.size());
  key_intern_.emplace(key_names_.emplace_back(std::move(k)), i);
  return i;
}

// vtag is the variant's index, matching the cases in scalar. Strings of up to 8 bytes are stored
// in the payload in memory order, with vlen as their length. Longer strings and every other
// alternative not listed go to big_values_, with vlen kBig and the payload as their index.
// Example: "hi" gives vlen 2 and the bytes 'h','i' at the start of the payload.
void OpSet::set_value(Op& o, ScalarValue&& v) {
  o.vtag = static_cast<std::uint8_t>(v.index());
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          o.payload = 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          o.payload = x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          o.payload = static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          o.payload = std::bit_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          o.payload = static_cast<std::uint64_t>(x.millis);
        } else if constexpr (std::is_same_v<T, Counter>) {
          o.payload = static_cast<std::uint64_t>(x.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (x.size() <= 8) {
            o.vlen = static_cast<std::uint8_t>(x.size());
            std::uint64_t p = 0;  // through a local: the op's field may be unaligned
            std::memcpy(&p, x.data(), x.size());
            o.payload = p;
            return;
          }
          o.vlen = Op::kBig;
          o.payload = big_values_.size();
          big_values_.emplace_back(std::move(v));
        } else {
          o.vlen = Op::kBig;
          o.payload = big_values_.size();
          big_values_.emplace_back(std::move(v));
        }
      },
      v);
}

ScalarValue OpSet::scalar(const Op& o) const {
  if (o.vlen == Op::kBig) return big_values_[o.payload];
  switch (o.vtag) {
    case 0:
      return Null{};
    case 1:
      return o.payload != 0;
    case 2:
      return static_cast<std::int64_t>(o.payload);
    case 3:
      return static_cast<std::uint64_t>(o.payload);
    case 4:
      return std::bit_cast<double>(std::uint64_t{o.payload});
    case 5:
      // Reads the first vlen bytes of the payload's storage, the same order in which set_value
      // copied them in.
      return std::string(reinterpret_cast<const char*>(&o.payload), o.vlen);
    case 7:
      return Timestamp{static_cast<std::int64_t>(o.payload)};
    case 8:
      return Counter{static_cast<std::int64_t>(o.payload)};
  }
  return Null{};
}

// Returns the value's metadata as length << 4 | type code, and points raw at the bytes, which are
// placed in buf for inline values. Example: uint 300 encodes as 0xac 0x02, giving 2<<4|3 = 35; int
// -1 encodes as the single byte 0x7f, giving 1<<4|4 = 20; null gives 0.
std::uint64_t OpSet::encoded_value(const Op& o, std::uint8_t (&buf)[10],
                                   std::span<const std::uint8_t>& raw) const {
  auto sleb = [&](std::int64_t v) {
    std::size_t n = 0;
    for (;;) {
      std::uint8_t b = static_cast<std::uint8_t>(v) & 0x7f;
      v >>= 7;
      // Stops once the bits that remain are all copies of the sign bit that b already carries in
      // its 0x40 bit.
      if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
        buf[n++] = b;
        break;
      }
      buf[n++] = b | 0x80;
    }
    raw = std::span<const std::uint8_t>(buf, n);
    return std::uint64_t{n} << 4;
  };
  if (o.vlen == Op::kBig) {
    const ScalarValue& v = big_values_[o.payload];
    if (auto* s = std::get_if<std::string>(&v)) {
      raw = enc::as_bytes(*s);
      return std::uint64_t{s->size()} << 4 | 6;
    }
    if (auto* b = std::get_if<Bytes>(&v)) {
      raw = *b;
      return std::uint64_t{b->size()} << 4 | 7;
    }
    if (auto* u = std::get_if<UnknownScalar>(&v)) {
      raw = u->bytes;
      return std::uint64_t{u->bytes.size()} << 4 | u->type_code;
    }
  }
  raw = {};
  switch (o.vtag) {
    case 1:
      // Booleans carry no bytes: false is code 1 and true is code 2.
      return o.payload ? 2 : 1;
    case 2:
      return sleb(static_cast<std::int64_t>(o.payload)) | 4;
    case 3: {
      std::size_t n = 0;
      std::uint64_t v = o.payload;
      do {
        std::uint8_t b = v & 0x7f;
        v >>= 7;
        buf[n++] = v ? b | 0x80 : b;
      } while (v);
      raw = std::span<const std::uint8_t>(buf, n);
      return std::uint64_t{n} << 4 | 3;
    }
    case 4:
      {
        const std::uint64_t bits = o.payload;  // f64 little-endian, as held
        std::memcpy(buf, &bits, 8);
      }
      raw = std::span<const std::uint8_t>(buf, 8);
      // A double is always 8 raw bytes: 8<<4|5 = 133.
      return 8 << 4 | 5;
    case 5:
      {
        // Into `buf`: `o` is a copy, gone when this returns.
        const std::uint64_t bytes = o.payload;
        std::memcpy(buf, &bytes, 8);
      }
      raw = std::span<const std::uint8_t>(buf, o.vlen);
      return std::uint64_t{o.vlen} << 4 | 6;
    case 7:
      return sleb(static_cast<std::int64_t>(o.payload)) | 9;
    case 8:
      return sleb(static_cast<std::int64_t>(o.payload)) | 8;
  }
  return 0;
}

// Non-strings add nothing; a one-byte inline string is the payload's low byte.
void OpSet::append_string(const Op& o, std::string& out) const {
  if (o.vtag != 5) return;
  if (o.vlen == Op::kBig)
    out += std::get<std::string>(big_values_[o.payload]);
  else if (o.vlen == 1)
    out.push_back(static_cast<char>(o.payload & 0xff));
  else
    out.append(reinterpret_cast<const char*>(&o.payload), o.vlen);
}

// hint is a cursor that carries over between calls to ops_ for elements that come one after
// another.
void OpSet::append_text(const Object& ob, std::string& out) const {
  std::size_t hint = SIZE_MAX;
  ob.seq->for_each([&](std::uint32_t e, bool vis) {
    if (!vis) return;
    // Most characters were never overwritten or deleted: their insert op is the value.
    if (const int c = ops_.plain_char(e, hint); c >= 0) {
      out.push_back(static_cast<char>(c));
      return;
    }
    const Op o = ops_.at(e, hint);
    // With no update ops the insert op holds the value; otherwise the last visible op on the
    // element, in id order, wins.
    if (o.key == kNoOp) {
      if (o.visible()) append_string(o, out);
    } else if (auto wi = winner_on_elem(e)) {
      append_string(*wi, out);
    }
  });
}

const std::string* OpSet::mark_name(std::uint32_t i) const {
  if (!(ops_[i].flags & kHasMark)) return nullptr;
  return &mark_names_[mark_of_.at(i)];
}

// Deletes, increments and marks are never visible, and an op with no successor is. A counter stays
// visible only while every one of its successors is an increment: a counter followed by one
// increment and one delete is hidden.
bool OpSet::op_visible(std::uint32_t i) const {
  const Op& o = ops_[i];
  if (o.action == storage::kDel || o.action == storage::kInc || o.action == storage::kMark)
    return false;
  if (o.succ == kNoOp) return true;
  if (!o.is_counter()) return false;
  bool all_inc = true;
  for_each_succ(i, [&](std::uint32_t s) { all_inc = all_inc && ops_[s].action == storage::kInc; });
  return all_inc;
}

// A sequence element stays in view while its insert op or any of its update ops is visible, so the
// tree is told the element's state and not just this op's.
void OpSet::refresh_visibility(std::uint32_t i) {
  bool v = op_visible(i);
  if (v == ops_[i].visible()) return;
  Op& o = ops_.mut(i);
  o.flags = static_cast<std::uint8_t>(v ? o.flags | kVisible : o.flags & ~kVisible);
  const Object& ob = objects_[o.obj];
  if (!ob.seq) return;
  std::uint32_t e = target_of(i);
  bool ev = ops_[e].visible();
  for (auto k = ops_[e].key; !ev && k != kNoOp; k = ops_[k].next) ev = ops_[k].visible();
  ob.seq->set_visible(e, ev);
}

// Dereferences the object, element and predecessor lookups without checking them, so n must have
// passed validate against this op set.
std::uint32_t OpSet::apply(NewOp&& n, std::uint32_t) {
  std::uint32_t idx = static_cast<std::uint32_t>(ops_.size());
  Op& o = ops_.push_back(Op{});
  o.id = n.id;
  o.action = n.action;
  if (n.insert) o.flags |= kInsert;
  if (n.expand) o.flags |= kExpand;
  set_value(o, std::move(n.value));
  if (n.mark_name) {
    mark_names_.push_back(std::move(*n.mark_name));
    mark_of_[idx] = static_cast<std::uint32_t>(mark_names_.size() - 1);
    o.flags |= kHasMark;
  }
  // An obj of 0 is always resolved again: load_finish resets last_obj_id_ to 0, so a cached index
  // could be stale for the root.
  if (n.obj != last_obj_id_ || n.obj == 0) {
    last_obj_id_ = n.obj;
    last_obj_index_ = *object_index(n.obj);
  }
  o.obj = last_obj_index_;
  // A new op has no successors yet, so it is visible unless it is a delete, an increment or a
  // mark.
  if (op_visible(idx)) o.flags |= kVisible;
  op_by_id_.put(n.id, idx);
  // Deletes are not counted, matching a document, which keeps them only as successors.
  if (n.action != storage::kDel) ++stored_ops_;
  Object& ob = objects_[o.obj];
  // The map's entries stay sorted by key name for find_key's binary search. A delete records its
  // key but never joins the chain.
  if (!ob.seq) {
    std::uint32_t k = intern_key(std::move(*n.map_key));
    o.key = k;
    const std::string& name = key_names_[k];
    auto it = std::lower_bound(ob.keys.begin(), ob.keys.end(), name,
                               [&](const KeyEntry& e, const std::string& x) {
                                 return key_names_[e.key] < x;
                               });
    if (it == ob.keys.end() || it->key != k) it = ob.keys.insert(it, KeyEntry{k, kNoOp});
    if (n.action != storage::kDel) link(&it->head, idx);
  } else if (n.insert) {
    std::uint32_t e = idx;
    o.key = kNoOp;
    SeqTree& t = own_tree(ob);
    // Typing and pasting insert after the element inserted just before.
    std::uint32_t ref = kNoOp;
    // The insert op's next field remembers the element it was inserted after; export writes it
    // back out as the op's key.
    if (n.elem != 0) ref = n.elem == last_elem_id_ ? last_elem_ : *elem_of(n.elem);
    o.next = ref;
    last_elem_id_ = n.id;
    last_elem_ = e;
    SeqTree::Pos pos = ref == kNoOp ? t.norm(t.begin()) : t.after(ref);
    // Concurrent inserts at the same place: greater ids come first.
    while (!t.at_end(pos) && less(n.id, elem_id(t.at(pos)))) pos = t.next(pos);
    t.insert(pos, e, o.visible());
  } else {
    std::uint32_t e = *elem_of(n.elem);
    o.key = e;
    if (n.action != storage::kDel) {
      link(&ops_.mut(e).key, idx);
      if (o.visible()) ob.seq->set_visible(e, true);
    }
  }
  if (is_make(n.action)) add_object(idx);
  // Each predecessor gains this op as a successor, and may lose its visibility through it.
  for (Id p : n.pred) {
    std::uint32_t pi = *op_by_id_.find(p);
    add_succ(pi, idx);
    refresh_visibility(pi);
  }
  return idx;
}

void OpSet::visible_at_key(const Object& o, std::string_view key,
                           std::vector<std::uint32_t>& out) const {
  out.clear();
  const KeyEntry* k = find_key(o, key);
  if (!k) return;
  for_each_in_chain(k->head, [&](std::uint32_t i, const Op& x) {
    if (x.visible()) out.push_back(i);
  });
}

// Binary search by name; it relies on the keys staying sorted, which apply and load_row both
// ensure.
const KeyEntry* OpSet::find_key(const Object& o, std::string_view key) const {
  auto it = std::lower_bound(o.keys.begin(), o.keys.end(), key,
                             [&](const KeyEntry& e, std::string_view k) {
                               return std::string_view(key_names_[e.key]) < k;
                             });
  if (it == o.keys.end() || std::string_view(key_names_[it->key]) != key) return nullptr;
  return &*it;
}

void OpSet::visible_on_elem(std::uint32_t elem, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Op e = ops_[elem];
  if (e.visible()) out.push_back(elem);
  for_each_in_chain(e.key, [&](std::uint32_t i, const Op& x) {
    if (x.visible()) out.push_back(i);
  });
  // The insert op has the smallest id of the element, so `out` is in id order.
}

// Chains are in id order, so the last visible op is the visible one with the greatest id.
std::optional<std::uint32_t> OpSet::winner_at_key(const Object& o, std::string_view key) const {
  const KeyEntry* k = find_key(o, key);
  if (!k) return std::nullopt;
  std::optional<std::uint32_t> w;
  for_each_in_chain(k->head, [&](std::uint32_t i, const Op& x) {
    if (x.visible()) w = i;
  });
  return w;
}

std::optional<std::uint32_t> OpSet::winner_on_elem(std::uint32_t elem) const {
  std::optional<std::uint32_t> w;
  const Op e = ops_[elem];
  if (e.visible()) w = elem;
  for_each_in_chain(e.key, [&](std::uint32_t i, const Op& x) {
    if (x.visible()) w = i;
  });
  return w;
}

// Adds each integer increment with uint64 wrap-around and reads the sum back as int64; other
// successors, such as deletes, add nothing.
std::int64_t OpSet::counter_value(std::uint32_t i) const {
  std::uint64_t v = ops_[i].payload;
  for_each_succ(i, [&](std::uint32_t s) {
    const Op& inc = ops_[s];
    if (inc.action != storage::kInc) return;
    if (inc.vtag == 2 || inc.vtag == 3) v += inc.payload;
  });
  return static_cast<std::int64_t>(v);
}

Value OpSet::value_of(std::uint32_t i) const {
  const Op o = ops_[i];
  if (is_make(o.action)) return ObjectRef{type_of_make(o.action), public_id(o.id)};
  if (o.is_counter())
    return Value(std::in_place_type<ScalarValue>, Counter{counter_value(i)});
  return Value(std::in_place_type<ScalarValue>, scalar(o));
}

// G picks which column groups are filled, so one walk can write all columns or just one group. raw
// maps actor indices into the output's actor numbering, and id 0 gives {0, 0}. Deletes are in no
// chain, so they appear only as successors.
template <unsigned G>
void OpSet::export_cols(storage::OpColumnWriter& out, const std::vector<std::uint32_t>& actor_map,
                        std::span<const std::uint32_t> order) const {
  using W = storage::OpColumnWriter;
  auto raw = [&](Id id) {
    return storage::RawId{counter_of(id), id ? actor_map[actor_of(id)] : 0};
  };
  std::vector<storage::RawId> refs;
  storage::RawId obj_raw;
  std::uint8_t buf[10];
  storage::RawId one_succ;
  // One view for every op: a fresh one per op would be zeroed each time.
  storage::OpView v;
  std::size_t hint = SIZE_MAX;
  auto emit = [&](std::uint32_t i, bool is_map) -> const Op {
    const Op o = ops_.at(i, hint);
    if constexpr ((G & W::kObjColsGroup) != 0) v.obj = obj_raw;
    if constexpr ((G & W::kKeyCols) != 0) {
      if (is_map) {
        v.map_key = &key_names_[o.key];
        v.elem = {};
      } else {
        v.map_key = nullptr;
        // An insert names the element it follows, or 0 for HEAD; an update names its element.
        if (o.insert())
          v.elem = raw(o.next == kNoOp ? 0 : elem_id(o.next));
        else
          v.elem = raw(elem_id(o.key));
      }
    }
    if constexpr ((G & W::kIdCols) != 0) {
      v.id = raw(o.id);
      v.insert = o.insert();
      v.action = o.action;
      v.expand = o.expand();
      v.mark_name = o.flags & kHasMark ? mark_name(i) : nullptr;
    }
    if constexpr ((G & W::kValueCols) != 0) v.val_meta = encoded_value(o, buf, v.val_raw);
    if constexpr ((G & W::kSuccColsGroup) != 0) {
      if (o.flags & kMoreSucc) {
        refs.clear();
        for_each_succ(i, [&](std::uint32_t s) { refs.push_back(raw(ops_[s].id)); });
        v.refs = refs;
      } else if (o.succ != kNoOp) {
        one_succ = raw(ops_[o.succ].id);
        v.refs = std::span<const storage::RawId>(&one_succ, 1);
      } else {
        v.refs = {};
      }
    }
    out.add<G>(v);
    return o;
  };
  // A stretch of typed characters (see add_chars) is written at once when it ends: its first
  // character and the bytes of all.
  std::uint32_t first_char = kNoOp, last_char = kNoOp;
  Id last_char_id = 0;
  std::vector<std::uint8_t> chars;
  auto flush_chars = [&] {
    if (first_char == kNoOp) return;
    // A lone character is written as an ordinary op.
    if (chars.size() == 1) {
      emit(first_char, false);
    } else {
      const Op o = ops_[first_char];
      v.obj = obj_raw;
      v.elem = raw(o.next == kNoOp ? 0 : elem_id(o.next));
      v.id = raw(o.id);
      out.add_chars<G>(v, chars);
    }
    first_char = kNoOp;
    chars.clear();
  };
  for (auto oi : order) {
    const Object& ob = objects_[oi];
    obj_raw = raw(ob.id);
    if (ob.seq) {
      // Elements inserted at random places sit all over memory: fetch a leaf's worth at once.
      ob.seq->for_each_leaf([&](const std::uint32_t* es, int n) {
        for (int k = 0; k < n; ++k) {
          const std::uint32_t e = es[k];
          const Op o = ops_.at(e, hint);
          // A run goes on only while each character is inserted after the one before and has the
          // next counter of the same actor. Example: (10, A) followed by (11, A), whose next is
          // the first one, stays one run.
          if (typed_char(o)) {
            if (first_char == kNoOp || o.next != last_char ||
                o.id != last_char_id + (std::uint64_t{1} << 32)) {
              flush_chars();
              first_char = e;
            }
            chars.push_back(static_cast<std::uint8_t>(o.payload));
            last_char = e;
            last_char_id = o.id;
            continue;
          }
          flush_chars();
          // Writes the insert op, then its update chain: the first through the insert op's key
          // field, the rest through next.
          for (auto j = emit(e, false).key; j != kNoOp; j = emit(j, false).next) {
          }
        }
      });
      flush_chars();
    } else {
      // Keys come out in name order, each with its ops in id order.
      for (auto& k : ob.keys)
        for (auto i = k.head; i != kNoOp; i = emit(i, true).next) {
        }
    }
  }
}

void OpSet::export_ops(storage::OpColumnWriter& out,
                       const std::vector<std::uint32_t>& actor_map) const {
  using W = storage::OpColumnWriter;
  std::vector<std::uint32_t> order(objects_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Objects are mostly made in id order already (always, after a load or by one writer): a
  // check costs one pass where the sort costs many.
  auto by_id = [&](auto a, auto b) { return less(objects_[a].id, objects_[b].id); };
  // Objects are written in id order, which load_row requires when it reads them back.
  if (!std::is_sorted(order.begin(), order.end(), by_id))
    std::sort(order.begin(), order.end(), by_id);
  // A large document's columns are written by three threads at once, each walking the ops for
  // its own group of columns (nothing changes the op set meanwhile); the output is the same.
  if (ops_.size() >= kParallelExport && std::thread::hardware_concurrency() >= 2) {
    // The id and value groups go into writers of their own, which take() later merges into out,
    // while this thread writes the key group straight into out.
    W ids(true, out.compresses()), values(true, out.compresses());
    ids.reserve(ops_.size());
    values.reserve(ops_.size());
    std::vector<std::thread> helpers;
    try {
      helpers.emplace_back([&] { export_group<W::kIdCols>(ids, actor_map, order); });
      helpers.emplace_back([&] { export_group<W::kValueCols>(values, actor_map, order); });
    } catch (const std::system_error&) {
      // No thread to be had: what was not started is written here.
    }
    // If the first thread could not start, both groups are written here; if only the second
    // failed, just the value group is.
    if (helpers.size() < 1) export_group<W::kIdCols>(ids, actor_map, order);
    if (helpers.size() < 2) export_group<W::kValueCols>(values, actor_map, order);
    export_group<W::kKeyCols>(out, actor_map, order);
    // Joins before the merge, so every helper's writer is complete.
    for (auto& t : helpers) t.join();
    out.take(ids, W::kIdCols);
    out.take(values, W::kValueCols);
    return;
  }
  export_cols<W::kAllCols>(out, actor_map, order);
}

void OpSet::memory_usage(std::vector<std::pair<std::string, std::size_t>>& out) const {
  // unordered_map: a node per entry (value plus a next pointer and, for strings, the cached hash)
  // and a bucket array.
  auto umap = [](const auto& m, std::size_t node) {
    // Estimates the nodes as size times node bytes, plus one pointer per bucket.
    return m.size() * heap_bytes(node) + heap_bytes(m.bucket_count() * sizeof(void*));
  };
  out.emplace_back("ops", ops_.held());
  out.emplace_back("typed character runs", ops_.runs_held());
  out.emplace_back("op id index", op_by_id_.held());
  out.emplace_back("element leaf table",
                   leaves_.of.held() + heap_bytes(leaves_.by_id.capacity() * sizeof(void*)));
  std::size_t trees = 0, objects = 0, keys = 0;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Object& o = objects_[i];
    objects += sizeof(Object);
    if (o.keys.capacity()) keys += heap_bytes(8 + o.keys.capacity() * sizeof(KeyEntry));
    // The empty tree shared by all new sequences is not counted against each one.
    if (o.seq && o.seq.get() != SeqTree::shared_empty()) trees += o.seq->held();
  }
  out.emplace_back("sequence trees", trees);
  out.emplace_back("objects", objects + obj_by_id_.held());
  out.emplace_back("map key tables", keys);
  std::size_t names = umap(key_intern_, 32);
  // Only strings longer than 15 bytes add heap bytes; shorter ones are treated as held inside the
  // string object.
  for (auto& k : key_names_) names += sizeof(std::string) + (k.size() > 15 ? heap_bytes(k.size() + 1) : 0);
  out.emplace_back("interned keys", names);
  std::size_t rare = heap_bytes(big_values_.capacity() * sizeof(ScalarValue)) +
                     umap(succ_more_, 48) + umap(mark_of_, 16);
  for (auto& [k, v] : succ_more_) rare += heap_bytes(v.capacity() * 4);
  for (auto& v : big_values_)
    if (auto* str = std::get_if<std::string>(&v); str && str->size() > 15)
      rare += heap_bytes(str->size() + 1);
  out.emplace_back("long values, several successors, marks", rare);
}

}  // namespace automerge::opset

namespace automerge::opset {

// A document lists objects by id; a map's ops by key, then id; a sequence's elements in order,
// each insert op followed by the ops on its element in id order. Taking that order as it is
// gives the op set the changes would build, provided it is exactly the order they imply:
// every check below that fails sends the caller back to replaying the changes.
bool OpSet::load_row(LoadState& st, storage::RawOp& r, std::span<const std::uint32_t> amap,
                     std::uint32_t change) {
  // A raw counter of 0 means no id.
  auto gid = [&](storage::RawId x) -> Id {
    return x.counter ? make_id(x.counter, amap[x.actor]) : 0;
  };
  // Whether op `a` (stored) is applied before the op `b` of change `cb`.
  auto before = [&](std::uint32_t a, Id b, std::uint32_t cb) {
    // Changes are applied in order, and ops of one change in counter order.
    return st.change[a] < cb || (st.change[a] == cb && counter_of(ops_[a].id) < counter_of(b));
  };
  const Id id = gid(r.id);
  const Id obj = gid(r.obj);
  // A canonical document holds deletes only as successors, so a delete row cannot be taken as it
  // is.
  if (r.action == storage::kDel) return false;
  if (!st.started || obj != st.obj_id) {
    // Objects must arrive in strictly increasing id order, and each must already have been made by
    // an earlier row.
    if (st.started && !less(st.obj_id, obj)) return false;
    flush_keys(st);
    auto oi = object_index(obj);
    if (!oi) return false;
    st.started = true;
    st.obj_id = obj;
    st.obj = *oi;
    st.obj_op = *oi == 0 ? kNoOp : *op_by_id_.find(obj);
    st.cur_elem = kNoOp;
    st.tail = kNoOp;
    st.last_key = nullptr;
    // The stack's bottom, kNoOp, stands for HEAD.
    st.stack.assign(1, kNoOp);
  }
  Object& ob = objects_[st.obj];
  // No op may come before the op that made its object.
  if (st.obj_op != kNoOp && !before(st.obj_op, id, change)) return false;
  const std::uint32_t idx = static_cast<std::uint32_t>(ops_.size());
  Op o;
  o.id = id;
  o.obj = st.obj;
  o.action = r.action;
  if (!ob.seq) {
    if (!r.key.map_key || r.insert || r.action == storage::kMark) return false;
    const std::string& key = *r.key.map_key;
    // The same key continues its chain, with ids rising; a new key must sort after the one before
    // it.
    if (st.last_key && key == *st.last_key) {
      if (!less(st.last_id, id)) return false;
      ops_.mut(st.tail).next = idx;
    } else {
      if (st.last_key && !(*st.last_key < key)) return false;
      std::uint32_t k = intern_key(std::move(*r.key.map_key));
      st.keys.push_back(KeyEntry{k, idx});
      st.last_key = &key_names_[k];
    }
    // The key that is current, whether it was just interned or carried on from the rows before.
    o.key = st.keys.back().key;
    st.tail = idx;
  } else if (r.insert) {
    if (r.key.map_key) return false;
    std::uint32_t ref = kNoOp;
    if (Id ref_id = gid(r.key.elem)) {
      // Typing inserts each character after the one before: the last element, mostly.
      const std::uint32_t last = st.stack.back();
      const std::uint32_t* p = last != kNoOp && ops_[last].id == ref_id ? &last
                                                                        : op_by_id_.find(ref_id);
      // The reference must be an insert of this object with a smaller id, applied before this op.
      if (!p || !ops_[*p].insert() || ops_[*p].obj != st.obj || !less(ref_id, id) ||
          !before(*p, id, change))
        return false;
      ref = *p;
    }
    // The elements form a tree (each under the one it was inserted after) listed depth first,
    // children in descending id order.
    std::uint32_t popped = kNoOp;
    // Pops back to the reference element; if it is not on the stack, the rows are out of tree
    // order.
    while (st.stack.back() != ref) {
      popped = st.stack.back();
      st.stack.pop_back();
      if (st.stack.empty()) return false;
    }
    // The last popped element is the previous child of ref, so this child needs a smaller id.
    // Example: with a stack of [HEAD, x(id 7)] and ref HEAD, a new id 5 is accepted and a new id 8
    // is refused.
    if (popped != kNoOp && !less(id, elem_id(popped))) return false;
    std::uint32_t e = idx;
    st.stack.push_back(e);
    o.key = kNoOp;
    o.next = ref;
    o.flags |= kInsert;
    st.cur_elem = e;
    st.tail = kNoOp;
  } else {
    // An update must follow its element's insert or the updates before it, with a rising id, and
    // be applied after the insert.
    if (r.key.map_key || st.cur_elem == kNoOp || r.action == storage::kMark ||
        gid(r.key.elem) != elem_id(st.cur_elem) || !less(st.last_id, id) ||
        !before(st.cur_elem, id, change))
      return false;
    o.key = st.cur_elem;
    // The first update goes into the insert op's key field, and later ones follow the tail's next.
    if (st.tail == kNoOp)
      ops_.mut(st.cur_elem).key = idx;
    else
      ops_.mut(st.tail).next = idx;
    st.tail = idx;
  }
  st.last_id = id;
  if (r.insert && r.action == storage::kSet && !r.expand && !r.mark_name && r.refs.empty()) {
    // A typed character: a byte in a run rather than an Op of its own.
    if (auto* ch = std::get_if<std::string>(&r.value); ch && ch->size() == 1) {
      // The character gets its table index without an Op being built; its next is the element it
      // follows, as for any insert.
      ops_.push_char(id, st.obj, o.next, static_cast<std::uint8_t>((*ch)[0]));
      if (!op_by_id_.put_new(id, idx)) return false;
      ++stored_ops_;
      st.change.push_back(change);
      return true;
    }
  }
  if (r.expand) o.flags |= kExpand;
  set_value(o, std::move(r.value));
  ops_.push_back(o);
  if (r.mark_name) {
    mark_names_.push_back(std::move(*r.mark_name));
    mark_of_[idx] = static_cast<std::uint32_t>(mark_names_.size() - 1);
    ops_.mut(idx).flags |= kHasMark;
  }
  if (is_make(r.action)) add_object(idx);
  // An id seen before makes it no canonical document (what was built is thrown away then).
  if (!op_by_id_.put_new(id, idx)) return false;
  ++stored_ops_;
  // Successors are resolved in load_finish, because they may name ops that come later or deletes
  // that do not exist yet.
  for (auto& s : r.refs) st.succ.push_back({idx, gid(s)});
  st.change.push_back(change);
  return true;
}

bool OpSet::load_chars(LoadState& st, Id id, std::span<const std::uint8_t> bytes,
                       std::uint32_t change) {
  // What load_row checks of each, checked once: every character follows the one before, in the
  // same change, so the checks that hold for the first hold for the rest.
  const auto idx = static_cast<std::uint32_t>(ops_.size());
  // The run must follow straight on from the element just loaded, which is both the top of the
  // stack and the current element.
  if (bytes.empty() || !st.started || idx == 0 || st.stack.back() != idx - 1 ||
      st.cur_elem != idx - 1)
    return false;
  const Op prev = ops_[idx - 1];
  // The element before must be an insert of this object whose counter is one less under the same
  // actor, in an earlier or the same change, and the object's make op must be applied before this
  // run.
  if (!prev.insert() || prev.obj != st.obj || prev.id + (std::uint64_t{1} << 32) != id ||
      st.change[idx - 1] > change ||
      (st.obj_op != kNoOp && st.change[st.obj_op] > change) ||
      (st.obj_op != kNoOp && st.change[st.obj_op] == change &&
       counter_of(ops_[st.obj_op].id) >= counter_of(id)))
    return false;
  // Example: with idx 100, id (20, A) and "abc", the characters get indices 100 to 102 and ids
  // (20, A) to (22, A), each inserted after index 99, 100 and 101 in turn.
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const auto i = static_cast<std::uint32_t>(idx + k);
    const Id cid = id + (std::uint64_t{k} << 32);
    ops_.push_char(cid, st.obj, i - 1, bytes[k]);
    if (!op_by_id_.put_new(cid, i)) return false;
    st.stack.push_back(i);
  }
  const auto n = static_cast<std::uint32_t>(bytes.size());
  stored_ops_ += n;
  st.change.push_back(change, n);
  st.cur_elem = idx + n - 1;
  st.tail = kNoOp;
  // The last character's id, so the rows that follow must have greater ids.
  st.last_id = id + (std::uint64_t{n - 1} << 32);
  return true;
}

void OpSet::add_object(std::uint32_t i) {
  Op& o = ops_.mut(i);
  const auto index = static_cast<std::uint32_t>(objects_.size());
  // A make op with a null value has a payload it does not need, so it holds the object index,
  // which saves an entry in obj_by_id_.
  if (o.vtag == 0 && o.vlen == 0) {
    o.payload = index;
    o.flags |= kObjIndex;
  } else {
    obj_by_id_.put(o.id, index);
  }
  Object& made = objects_.emplace_back();
  made.id = o.id;
  made.type = type_of_make(o.action);
  made.make_action = o.action;
  // Every new sequence starts on the one shared empty tree.
  if (made.type != ObjType::Map) made.seq.reset(SeqTree::shared_empty());
}

void OpSet::flush_keys(LoadState& st) {
  // A map's keys arrive together: its table is allocated once, at its exact size.
  if (st.started && !st.keys.empty())
    objects_[st.obj].keys.assign(st.keys.data(), st.keys.data() + st.keys.size());
  // Cleared even when nothing was flushed, so the next map starts with no keys.
  st.keys.clear();
}

bool OpSet::load_finish(LoadState& st,
                        const std::function<std::optional<std::uint32_t>(Id)>& change_of) {
  flush_keys(st);
  const std::uint32_t stored = static_cast<std::uint32_t>(ops_.size());
  // Order of application between two stored ops: their change first, then their counter.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    return st.change[a] < st.change[b] ||
           (st.change[a] == st.change[b] && counter_of(ops_[a].id) < counter_of(ops_[b].id));
  };
  st.pred.clear();
  st.pred.reserve(st.succ.size());
  // A successor already loaded must, if it is a delete, sit at this op's target; an unknown one is
  // re-created as a delete at that target, and change_of must know its change.
  for (const auto& [i, s] : st.succ) {
    std::uint32_t j;
    if (auto* p = op_by_id_.find(s)) {
      j = *p;
      // A delete re-created for an earlier op must sit at this op's key.
      if (ops_[j].action == storage::kDel &&
          (ops_[j].obj != ops_[i].obj || ops_[j].key != target_of(i)))
        return false;
    } else {
      auto c = change_of(s);
      if (!c) return false;
      j = static_cast<std::uint32_t>(ops_.size());
      Op d;
      d.id = s;
      d.obj = ops_[i].obj;
      d.key = target_of(i);
      d.action = storage::kDel;
      ops_.push_back(d);
      op_by_id_.put(s, j);
      st.change.push_back(*c);
    }
    // A successor must be a different op that is applied later.
    if (j == i || !before(i, j)) return false;
    add_succ(i, j);
    // Packs the successor index in the high half, so sorting groups the entries by successor with
    // their ops in ascending order.
    st.pred.push_back(std::uint64_t{j} << 32 | i);
  }
  // Swapping with an empty vector frees the successor list's memory.
  BigVec<LoadState::Succ>().swap(st.succ);
  // Predecessors by op (the changes list them).
  std::sort(st.pred.begin(), st.pred.end());
  const std::uint32_t n = static_cast<std::uint32_t>(ops_.size());
  // (Run characters are visible as they are: asking for their Op would give them one.)
  ops_.for_each_split(
      stored, [](std::size_t, std::size_t, std::uint32_t) {},
      [&](std::size_t i) {
        // Now that the successors are known, ops that op_visible finds visible get the flag;
        // nothing here clears it.
        if (!ops_[i].visible() && op_visible(static_cast<std::uint32_t>(i)))
          ops_.mut(i).flags |= kVisible;
      });
  // Room to grow: the first edits after a load must not copy the whole table.
  leaves_.of.reserve(n + n / 4 + 64);
  leaves_.of.grow_to(n, 0);
  // A document lists elements in sequence order, so appending them one after another builds each
  // tree in order. Runs go in as visible blocks, and any other element is visible when its insert
  // or any update is.
  ops_.for_each_split(
      stored,
      [&](std::size_t first, std::size_t count, std::uint32_t obj) {
        own_tree(objects_[obj]).append_visible(static_cast<std::uint32_t>(first),
                                               static_cast<std::uint32_t>(count));
      },
      [&](std::size_t i) {
        const Op el = ops_[i];
        if (!el.insert()) return;
        bool vis = el.visible();
        for (auto k = el.key; !vis && k != kNoOp; k = ops_[k].next) vis = ops_[k].visible();
        own_tree(objects_[el.obj]).append(static_cast<std::uint32_t>(i), vis);
      });
  // Resets the caches used by apply and elem_of; a 0 in them means nothing is cached.
  last_obj_id_ = 0;
  last_elem_id_ = 0;
  return true;
}

}  // namespace automerge::opset
