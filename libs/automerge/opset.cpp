#include "automerge/opset.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace automerge::opset {

// ---- OpSet ----
namespace {
std::string_view actor_key(const ActorId& a) {
  return {reinterpret_cast<const char*>(a.bytes().data()), a.bytes().size()};
}
bool is_make(std::uint8_t a) {
  return a == storage::kMakeMap || a == storage::kMakeList || a == storage::kMakeText ||
         a == storage::kMakeTable;
}
ObjType type_of_make(std::uint8_t a) {
  if (a == storage::kMakeList) return ObjType::List;
  if (a == storage::kMakeText) return ObjType::Text;
  return ObjType::Map;
}
}  // namespace

OpSet::OpSet() {
  auto root = std::make_unique<Object>();
  objects_.push_back(std::move(root));
}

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

std::optional<std::uint32_t> OpSet::find_actor(const ActorId& a) const {
  auto it = actor_lookup_.find(actor_key(a));
  if (it == actor_lookup_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> OpSet::object_index(Id id) const {
  if (id == 0) return 0;
  auto* p = obj_by_id_.find(id);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::uint32_t> OpSet::object_index(const ObjId& id) const {
  if (id.is_root()) return 0;
  if (id.counter >= (std::uint64_t{1} << 32)) return std::nullopt;
  CachedObj& c = obj_cache_[id.counter & (obj_cache_.size() - 1)];
  if (c.counter == id.counter && id.actor == actors_[c.actor]) return c.index;
  auto a = find_actor(id.actor);
  if (!a) return std::nullopt;
  auto i = object_index(make_id(id.counter, *a));
  if (i) c = {id.counter, *a, *i};
  return i;
}

std::optional<std::uint32_t> OpSet::op_index(Id id) const {
  auto* p = op_by_id_.find(id);
  if (!p) return std::nullopt;
  return *p;
}

ObjId OpSet::public_id(Id id) const {
  if (id == 0) return ObjId{};
  return ObjId{counter_of(id), actors_[actor_of(id)]};
}

std::expected<void, std::string> OpSet::validate(const std::vector<NewOp>& ops) const {
  // The ops of one change have consecutive ids, so "made earlier in this change" is an id range.
  const Id first = ops.empty() ? 0 : ops[0].id;
  auto earlier = [&](Id x, std::size_t i) -> const NewOp* {
    if (x == 0 || actor_of(x) != actor_of(first) || counter_of(x) < counter_of(first))
      return nullptr;
    std::uint64_t k = counter_of(x) - counter_of(first);
    if (k >= i || ops[k].id != x) return nullptr;
    return &ops[k];
  };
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
    } else if (auto* o = obj_by_id_.find(op.obj)) {
      type = objects_[*o]->type;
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
      if (!op.insert && op.elem == 0) return bad("targets HEAD without inserting");
      if (op.elem != 0) {
        bool found = false;
        if (auto* x = earlier(op.elem, i); x && x->insert) {
          found = x->obj == op.obj;
        } else if (auto* e = elem_by_id_.find(op.elem)) {
          found = obj_index && ops_[elems_[*e].insert_op].obj == *obj_index;
        }
        if (!found) return bad("refers to an unknown list element");
      }
      if (!op.insert && op.action == storage::kMark) return bad("is a mark that does not insert");
    }
    // What a document chunk cannot store must be derivable from it: a delete is kept only as
    // its targets' successors, so it needs targets, a null value and the targets' own key.
    if (op.action == storage::kDel) {
      if (op.pred.empty()) return bad("is a delete of nothing");
      if (!std::holds_alternative<Null>(op.value) || op.expand || op.mark_name)
        return bad("is a delete with a value");
    }
    for (Id p : op.pred) {
      std::uint8_t action;
      Id obj;
      std::optional<std::string_view> key;
      Id target;
      if (const NewOp* y = earlier(p, i)) {
        const NewOp& x = *y;
        action = x.action;
        obj = x.obj;
        if (x.map_key) key = *x.map_key;
        target = x.insert ? x.id : x.elem;
      } else if (auto* pi = op_by_id_.find(p)) {
        const Op& x = ops_[*pi];
        action = x.action;
        obj = objects_[x.obj]->id;
        if (x.map_key) key = *x.map_key;
        target = x.insert ? x.id : x.key_elem;
      } else {
        return bad("overwrites an unknown op");
      }
      if (action == storage::kDel) return bad("overwrites a delete");
      if (op.action == storage::kDel &&
          (obj != op.obj ||
           (op.map_key ? key != std::string_view(*op.map_key) : key || target != op.elem)))
        return bad("deletes an op at another key");
    }
  }
  return {};
}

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

bool OpSet::op_visible(const Op& o) const {
  if (o.action == storage::kDel || o.action == storage::kInc || o.action == storage::kMark)
    return false;
  if (o.succ.empty()) return true;
  if (!std::holds_alternative<Counter>(o.value)) return false;
  for (auto s : o.succ)
    if (ops_[s].action != storage::kInc) return false;
  return true;
}

void OpSet::refresh_visibility(std::uint32_t i) {
  Op& o = ops_[i];
  bool v = op_visible(o);
  if (v == o.visible) return;
  o.visible = v;
  const Object& ob = *objects_[o.obj];
  if (!ob.seq) return;
  const Elem& e = elems_[o.elem];
  bool ev = ops_[e.insert_op].visible;
  for (auto k : e.ops) ev = ev || ops_[k].visible;
  ob.seq->set_visible(o.elem, ev);
}

std::uint32_t OpSet::apply(NewOp&& n, std::uint32_t change) {
  std::uint32_t idx = static_cast<std::uint32_t>(ops_.size());
  ops_.emplace_back();
  Op& o = ops_.back();
  o.id = n.id;
  o.action = n.action;
  o.insert = n.insert;
  o.expand = n.expand;
  o.change = change;
  o.value = std::move(n.value);
  if (n.mark_name) {
    mark_names_.push_back(std::move(*n.mark_name));
    o.mark_name = static_cast<std::uint32_t>(mark_names_.size());
  }
  if (n.obj != last_obj_id_ || n.obj == 0) {
    last_obj_id_ = n.obj;
    last_obj_index_ = *object_index(n.obj);
  }
  o.obj = last_obj_index_;
  o.visible = op_visible(o);
  op_by_id_.put(n.id, idx);
  if (n.action != storage::kDel) ++stored_ops_;
  Object& ob = *objects_[o.obj];
  if (!ob.seq) {
    const std::string* kp;
    if (auto k = key_intern_.find(*n.map_key); k != key_intern_.end()) {
      kp = k->second;
    } else {
      kp = &key_store_.emplace_back(std::move(*n.map_key));
      key_intern_.emplace(*kp, kp);
    }
    o.map_key = kp;
    auto it = std::lower_bound(ob.keys.begin(), ob.keys.end(), *kp,
                               [](const KeyEntry& e, const std::string& k) { return *e.key < k; });
    if (it == ob.keys.end() || it->key != kp) it = ob.keys.insert(it, KeyEntry{kp, kNoOp});
    if (n.action != storage::kDel) {
      std::uint32_t* link = &it->head;
      while (*link != kNoOp && less(ops_[*link].id, n.id)) link = &ops_[*link].next;
      o.next = *link;
      *link = idx;
    }
  } else if (n.insert) {
    std::uint32_t e = static_cast<std::uint32_t>(elems_.size());
    elems_.push_back(Elem{n.id, idx, {}});
    elem_by_id_.put(n.id, e);
    o.elem = e;
    o.key_elem = n.elem;
    SeqTree& t = *ob.seq;
    // Typing and pasting insert after the element inserted just before.
    std::uint32_t ref = 0;
    if (n.elem != 0) ref = n.elem == last_elem_id_ ? last_elem_ : *elem_by_id_.find(n.elem);
    last_elem_id_ = n.id;
    last_elem_ = e;
    SeqTree::Pos pos = n.elem == 0 ? t.norm(t.begin()) : t.after(ref);
    // Concurrent inserts at the same place: greater ids come first.
    while (!t.at_end(pos) && less(n.id, elems_[t.at(pos)].id)) pos = t.next(pos);
    t.insert(pos, e, o.visible);
  } else {
    std::uint32_t e = *elem_by_id_.find(n.elem);
    o.elem = e;
    o.key_elem = n.elem;
    if (n.action != storage::kDel) {
      insert_sorted(elems_[e].ops, idx);
      if (o.visible) ob.seq->set_visible(e, true);
    }
  }
  if (is_make(n.action)) {
    auto obj = std::make_unique<Object>();
    obj->id = n.id;
    obj->type = type_of_make(n.action);
    obj->make_action = n.action;
    if (obj->type != ObjType::Map) obj->seq = std::make_unique<SeqTree>(&leaf_of_);
    obj_by_id_.put(n.id, static_cast<std::uint32_t>(objects_.size()));
    objects_.push_back(std::move(obj));
  }
  for (Id p : n.pred) {
    std::uint32_t pi = *op_by_id_.find(p);
    insert_sorted(ops_[pi].succ, idx);
    refresh_visibility(pi);
  }
  return idx;
}

void OpSet::visible_at_key(const Object& o, std::string_view key,
                           std::vector<std::uint32_t>& out) const {
  out.clear();
  const KeyEntry* k = find_key(o, key);
  if (!k) return;
  for (auto i = k->head; i != kNoOp; i = ops_[i].next)
    if (ops_[i].visible) out.push_back(i);
}

const KeyEntry* OpSet::find_key(const Object& o, std::string_view key) const {
  auto it = std::lower_bound(
      o.keys.begin(), o.keys.end(), key,
      [](const KeyEntry& e, std::string_view k) { return std::string_view(*e.key) < k; });
  if (it == o.keys.end() || std::string_view(*it->key) != key) return nullptr;
  return &*it;
}

void OpSet::visible_on_elem(std::uint32_t elem, std::vector<std::uint32_t>& out) const {
  out.clear();
  const Elem& e = elems_[elem];
  if (ops_[e.insert_op].visible) out.push_back(e.insert_op);
  for (auto i : e.ops)
    if (ops_[i].visible) out.push_back(i);
  // The insert op has the smallest id of the element, so `out` is in id order.
}

std::optional<std::uint32_t> OpSet::winner_at_key(const Object& o, std::string_view key) const {
  const KeyEntry* k = find_key(o, key);
  if (!k) return std::nullopt;
  std::optional<std::uint32_t> w;
  for (auto i = k->head; i != kNoOp; i = ops_[i].next)
    if (ops_[i].visible) w = i;
  return w;
}

std::optional<std::uint32_t> OpSet::winner_on_elem(std::uint32_t elem) const {
  const Elem& e = elems_[elem];
  for (auto r = e.ops.rbegin(); r != e.ops.rend(); ++r)
    if (ops_[*r].visible) return *r;
  if (ops_[e.insert_op].visible) return e.insert_op;
  return std::nullopt;
}

std::int64_t OpSet::counter_value(std::uint32_t i) const {
  const Op& o = ops_[i];
  std::uint64_t v = static_cast<std::uint64_t>(std::get<Counter>(o.value).value);
  for (auto s : o.succ) {
    const Op& inc = ops_[s];
    if (inc.action != storage::kInc) continue;
    if (auto* d = std::get_if<std::int64_t>(&inc.value)) v += static_cast<std::uint64_t>(*d);
    if (auto* d = std::get_if<std::uint64_t>(&inc.value)) v += *d;
  }
  return static_cast<std::int64_t>(v);
}

Value OpSet::value_of(std::uint32_t i) const {
  const Op& o = ops_[i];
  if (is_make(o.action)) return ObjectRef{type_of_make(o.action), public_id(o.id)};
  if (std::holds_alternative<Counter>(o.value))
    return Value(std::in_place_type<ScalarValue>, Counter{counter_value(i)});
  return o.value;
}

void OpSet::export_ops(storage::OpColumnWriter& out,
                       const std::vector<std::uint32_t>& actor_map) const {
  auto raw = [&](Id id) {
    return storage::RawId{counter_of(id), id ? actor_map[actor_of(id)] : 0};
  };
  std::vector<std::uint32_t> order(objects_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](auto a, auto b) { return less(objects_[a]->id, objects_[b]->id); });
  std::vector<storage::RawId> refs;
  storage::RawId obj_raw;
  auto emit = [&](std::uint32_t i) {
    const Op& o = ops_[i];
    storage::OpView v;
    v.obj = obj_raw;
    v.map_key = o.map_key;
    if (!o.map_key) v.elem = raw(o.key_elem);
    v.id = raw(o.id);
    v.insert = o.insert;
    v.action = o.action;
    v.value = &o.value;
    refs.clear();
    for (auto s : o.succ) refs.push_back(raw(ops_[s].id));
    v.refs = refs;
    v.expand = o.expand;
    if (o.mark_name) v.mark_name = &mark_names_[o.mark_name - 1];
    out.add(v);
  };
  for (auto oi : order) {
    const Object& ob = *objects_[oi];
    obj_raw = raw(ob.id);
    if (ob.seq) {
      // Elements inserted at random places sit all over memory: fetch a leaf's worth at once.
      ob.seq->for_each_leaf([&](const std::uint32_t* es, int n) {
        for (int k = 0; k < n; ++k) __builtin_prefetch(&elems_[es[k]]);
        for (int k = 0; k < n; ++k) __builtin_prefetch(&ops_[elems_[es[k]].insert_op]);
        for (int k = 0; k < n; ++k) {
          const Elem& e = elems_[es[k]];
          emit(e.insert_op);
          for (auto j : e.ops) emit(j);
        }
      });
    } else {
      for (auto& k : ob.keys)
        for (auto i = k.head; i != kNoOp; i = ops_[i].next) emit(i);
    }
  }
}

}  // namespace automerge::opset
