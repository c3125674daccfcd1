#include "automerge/sync.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <unordered_map>

#include "automerge/bloom.hpp"
#include "automerge/encoding.hpp"

namespace automerge {
namespace {

constexpr std::uint8_t kMessageV1 = 0x42;
constexpr std::uint8_t kMessageV2 = 0x43;
constexpr std::uint8_t kStateType = 0x43;
constexpr std::size_t kHashSize = 32;
// What this side advertises in every message.
const std::vector<std::uint8_t> kOurCapabilities{kSyncCapabilityMessageV2, kSyncCapabilityReset};

using HashSet = std::unordered_set<ChangeHash, ChangeHashHasher>;

void put_hashes(Bytes& out, std::span<const ChangeHash> hashes) {
  enc::put_uleb(out, hashes.size());
  for (auto& h : hashes) enc::put_raw(out, h.bytes);
}

std::size_t uleb_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// Reads a counted hash list, charging it to `budget` (hashes left in the message's allowance).
std::expected<std::vector<ChangeHash>, std::string> read_hashes(enc::Reader& r,
                                                                 std::size_t& budget,
                                                                 const char* what) {
  std::uint64_t n = r.uleb();
  if (!r.ok()) return std::unexpected(std::string(what) + ": " + r.error());
  if (n > budget) return std::unexpected(std::string("too many hashes (") + what + ")");
  if (n * kHashSize > r.remaining())
    return std::unexpected(std::string(what) + ": message ends inside the hash list");
  budget -= n;
  std::vector<ChangeHash> out(n);
  for (auto& h : out) {
    auto b = r.take(kHashSize);
    std::copy(b.begin(), b.end(), h.bytes.begin());
  }
  return out;
}

bool contains_sorted(std::span<const ChangeHash> v, const ChangeHash& h) {
  return std::binary_search(v.begin(), v.end(), h);
}

std::vector<ChangeHash> sorted_unique(std::vector<ChangeHash> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool supports_v2(const SyncState& s) {
  return s.their_capabilities &&
         std::find(s.their_capabilities->begin(), s.their_capabilities->end(),
                   kSyncCapabilityMessageV2) != s.their_capabilities->end();
}

SyncHave make_have(Document& doc, const std::vector<ChangeHash>& last_sync) {
  auto hashes = doc.get_change_hashes(last_sync);
  return SyncHave{last_sync, BloomFilter::from_hashes(hashes).to_bytes()};
}

// The changes the peer lacks going by its Bloom filters, with everything that depends on them
// (a false positive must not hold back the changes built on it), after what it asked for.
std::vector<ChangeHash> hashes_to_send(Document& doc, const std::vector<SyncHave>& have,
                                       const std::vector<ChangeHash>& need) {
  if (have.empty()) return need;
  std::vector<ChangeHash> last_sync;
  std::vector<BloomFilter> blooms;
  for (auto& h : have) {
    last_sync.insert(last_sync.end(), h.last_sync.begin(), h.last_sync.end());
    // Checked when the message was decoded.
    blooms.push_back(BloomFilter::parse(h.bloom).value_or(BloomFilter{}));
  }
  auto hashes = doc.get_change_hashes(sorted_unique(std::move(last_sync)));
  HashSet to_send;
  for (auto& h : hashes)
    if (std::none_of(blooms.begin(), blooms.end(), [&](auto& b) { return b.contains(h); }))
      to_send.insert(h);
  // The hashes are in causal order, so one pass forward meets each change after its deps: a
  // change goes when one of its deps goes. Only changes after the first one to send can depend
  // on it; a peer that has nearly everything lacks only recent changes, so this is usually short.
  auto first = std::find_if(hashes.begin(), hashes.end(), [&](auto& h) { return to_send.count(h); });
  for (auto it = first; it != hashes.end(); ++it) {
    if (to_send.count(*it)) continue;
    auto deps = doc.get_change_deps(*it);
    if (std::any_of(deps.begin(), deps.end(), [&](auto& d) { return to_send.count(d) > 0; }))
      to_send.insert(*it);
  }
  std::vector<ChangeHash> out;
  for (auto& h : need)
    if (!to_send.count(h)) out.push_back(h);
  for (auto& h : hashes)
    if (to_send.count(h)) out.push_back(h);
  return out;
}

// Whether the chunks in `data` (back to back) include a document chunk. Only the headers are
// read; the chunks are checked when applied.
bool holds_document(std::span<const std::uint8_t> data) {
  enc::Reader r(data);
  while (r.ok() && !r.done()) {
    r.take(8);  // magic, checksum
    if (r.byte() == 0 && r.ok()) return true;
    r.bytes();
  }
  return false;
}

}  // namespace

ChangeHashSet::Slot* ChangeHashSet::allocate(std::size_t bytes) {
  void* p = nullptr;
  if (bytes >= kMapped) {
    p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  } else {
    p = std::calloc(1, bytes);
  }
  if (!p) throw std::bad_alloc();
  return static_cast<Slot*>(p);
}

void ChangeHashSet::Free::operator()(Slot* p) const {
  if (bytes >= kMapped)
    ::munmap(p, bytes);
  else
    std::free(p);
}

std::size_t ChangeHashSet::count(const ChangeHash& h) const {
  if (cap_ == 0) return 0;
  const std::size_t mask = cap_ - 1;
  for (std::size_t i = ChangeHashHasher{}(h) & mask;; i = (i + 1) & mask) {
    if (!slots_[i].used) return 0;
    if (slots_[i].hash == h) return 1;
  }
}

bool ChangeHashSet::insert(const ChangeHash& h) {
  if (2 * (size_ + 1) > cap_) reserve(size_ + 1);
  const std::size_t mask = cap_ - 1;
  std::size_t i = ChangeHashHasher{}(h) & mask;
  for (; slots_[i].used; i = (i + 1) & mask)
    if (slots_[i].hash == h) return false;
  slots_[i].hash = h;
  slots_[i].used = true;
  ++size_;
  return true;
}

void ChangeHashSet::reserve(std::size_t n) {
  std::size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  if (cap <= cap_) return;
  ChangeHashSet bigger;
  const std::size_t bytes = cap * sizeof(Slot);
  bigger.slots_ = std::unique_ptr<Slot[], Free>(allocate(bytes), Free{bytes});
  bigger.cap_ = cap;
  for (std::size_t i = 0; i < cap_; ++i)
    if (slots_[i].used) bigger.insert(slots_[i].hash);
  swap(bigger);
}

Bytes encode_sync_state(const SyncState& state) {
  Bytes out{kStateType};
  put_hashes(out, state.shared_heads);
  return out;
}

std::expected<SyncState, std::string> decode_sync_state(std::span<const std::uint8_t> data) {
  enc::Reader r(data);
  std::uint8_t type = r.byte();
  if (!r.ok()) return std::unexpected("sync state: empty");
  if (type != kStateType)
    return std::unexpected("sync state: type byte " + std::to_string(type) + ", expected 67");
  std::size_t budget = SIZE_MAX;
  auto heads = read_hashes(r, budget, "shared heads");
  if (!heads) return std::unexpected("sync state: " + heads.error());
  SyncState s;
  s.shared_heads = std::move(*heads);
  s.their_have = std::vector<SyncHave>{};
  return s;
}

Bytes encode_sync_message(const SyncMessage& m) {
  Bytes out{m.version == 2 ? kMessageV2 : kMessageV1};
  put_hashes(out, m.heads);
  put_hashes(out, m.need);
  enc::put_uleb(out, m.have.size());
  for (auto& h : m.have) {
    put_hashes(out, h.last_sync);
    enc::put_bytes(out, h.bloom);
  }
  enc::put_uleb(out, m.changes.size());
  for (auto& c : m.changes) enc::put_bytes(out, c);
  if (m.capabilities) enc::put_bytes(out, *m.capabilities);
  return out;
}

std::expected<SyncMessage, std::string> decode_sync_message(std::span<const std::uint8_t> data,
                                                            const SyncLimits& limits) {
  auto fail = [](const std::string& why) { return std::unexpected("sync message: " + why); };
  if (data.size() > limits.max_message_bytes)
    return fail(std::to_string(data.size()) + " bytes, over the limit of " +
                std::to_string(limits.max_message_bytes));
  enc::Reader r(data);
  SyncMessage m;
  std::uint8_t type = r.byte();
  if (!r.ok()) return fail("empty");
  if (type != kMessageV1 && type != kMessageV2)
    return fail("type byte " + std::to_string(type) + ", expected 66 or 67");
  m.version = type == kMessageV2 ? 2 : 1;
  std::size_t budget = limits.max_hashes;
  auto heads = read_hashes(r, budget, "heads");
  if (!heads) return fail(heads.error());
  m.heads = std::move(*heads);
  auto need = read_hashes(r, budget, "need");
  if (!need) return fail(need.error());
  m.need = std::move(*need);
  std::uint64_t haves = r.uleb();
  if (!r.ok()) return fail("have: " + r.error());
  if (haves > r.remaining() / 2) return fail("have: message ends inside the list");
  for (std::uint64_t i = 0; i < haves; ++i) {
    auto last = read_hashes(r, budget, "last sync");
    if (!last) return fail(last.error());
    auto bloom = r.bytes();
    if (!r.ok()) return fail("bloom filter: " + r.error());
    if (auto b = BloomFilter::parse(bloom); !b) return fail(b.error());
    m.have.push_back({std::move(*last), Bytes(bloom.begin(), bloom.end())});
  }
  std::uint64_t changes = r.uleb();
  if (!r.ok()) return fail("changes: " + r.error());
  if (changes > limits.max_changes)
    return fail(std::to_string(changes) + " changes, over the limit of " +
                std::to_string(limits.max_changes));
  if (changes > r.remaining()) return fail("changes: message ends inside the list");
  m.changes.reserve(changes);
  for (std::uint64_t i = 0; i < changes; ++i) {
    auto c = r.bytes();
    if (!r.ok()) return fail("change " + std::to_string(i) + ": " + r.error());
    m.changes.emplace_back(c.begin(), c.end());
  }
  // Capabilities came later than the rest: an old peer sends none. Whatever a newer peer
  // appends after them is ignored, as the reference does.
  if (!r.done()) {
    auto caps = r.bytes();
    if (!r.ok()) return fail("capabilities: " + r.error());
    m.capabilities.emplace(caps.begin(), caps.end());
  }
  return m;
}

namespace {

// Past this many changes, what a member holds is found from its heads rather than through a
// filter of the whole history (see generate).
constexpr std::size_t kLongHistory = 8192;

// Changes visited between two looks at the clock while finding what a peer lacks.
constexpr std::size_t kWalkSteps = 2048;

// Walks state.walk to what get_change_hashes(since) gives within what is left of the message's
// time: false when the time ran out first (the walk goes on in the next call, from where it
// stopped). A walk under way goes on from the point it started from; the peer's heads may have
bool walk_after(Document& doc, SyncState& state, std::span<const ChangeHash> since,
                const SyncLimits& limits, std::chrono::steady_clock::time_point started) {
  if (!state.walk.under_way() && !state.walk.done()) doc.start_change_walk(state.walk, since);
  if (limits.max_send_time.count() == 0) return doc.walk_changes(state.walk, SIZE_MAX);
  while (!doc.walk_changes(state.walk, kWalkSteps))
    if (std::chrono::steady_clock::now() - started > limits.max_send_time) return false;
  return true;
}

// Appends the hashes of `found` not sent yet (taken over whole when there is nothing to leave out).
void append_unsent(std::vector<ChangeHash>& hashes, std::vector<ChangeHash> found,
                   const ChangeHashSet& sent) {
  if (hashes.empty() && sent.empty()) {
    hashes = std::move(found);
    return;
  }
  for (auto& h : found)
    if (!sent.count(h)) hashes.push_back(h);
}

// A peer with no history, reading the newer message form, is due the whole document.
bool peer_has_nothing(const SyncState& state) {
  return supports_v2(state) && state.their_heads && state.their_heads->empty() &&
         state.their_have && state.their_need && !state.in_flight;
}

// `apart`: the caller sends the saved document itself; when it is due, `whole_apart` is set and
// the message goes without it.
std::optional<SyncMessage> generate(Document& doc, SyncState& state, const SyncLimits& limits,
                                    bool apart, bool& whole_apart) {
  whole_apart = false;
  const auto started = std::chrono::steady_clock::now();
  if (apart && !state.whole_too_large && peer_has_nothing(state) &&
      (limits.max_whole_ops == 0 || doc.op_count() <= limits.max_whole_ops)) {
    // Nothing to ask of it and no filter worth building: its answer, once the document is in,
    // names what it holds.
    SyncMessage m;
    m.version = 2;
    m.heads = doc.get_heads();
    m.capabilities = kOurCapabilities;
    state.have_responded = true;
    state.last_sent_heads = m.heads;
    state.in_flight = true;
    whole_apart = true;
    return m;
  }
  auto our_heads = doc.get_heads();
  static const std::vector<ChangeHash> kNone;
  const auto& their_heads = state.their_heads ? *state.their_heads : kNone;
  auto our_need = doc.get_missing_deps(their_heads);
  if (!state.held.empty()) {
    // What the held changes wait for is needed as much as what the document's queue waits for.
    // What is held is not needed: it came already.
    std::erase_if(our_need, [&](const ChangeHash& h) { return state.held.contains(h); });
    for (auto& d : state.held.wanted())
      if (!doc.has_change(d)) our_need.push_back(d);
    our_need = sorted_unique(std::move(our_need));
  }

  SyncMessage m;
  m.heads = our_heads;
  m.capabilities = kOurCapabilities;
  // The peer's last sync names changes we lack (we lost data): start over from nothing.
  if (state.their_have && !state.their_have->empty()) {
    auto& last = state.their_have->front().last_sync;
    if (!std::all_of(last.begin(), last.end(), [&](auto& h) { return doc.has_change(h); })) {
      m.have.push_back({});
      return m;
    }
  }
  // Nothing will go out (an answer is awaited, or both have the same heads and they asked for
  // nothing): say so before walking the history, which a large document makes costly.
  if (state.last_sent_heads == our_heads && state.have_responded) {
    const bool heads_equal = state.their_heads && *state.their_heads == our_heads;
    if (state.in_flight || (heads_equal && (!state.their_need || state.their_need->empty())))
      return std::nullopt;
  }
  // Ask with a Bloom filter only once nothing we need is outside their heads; otherwise ask
  // for those changes by hash first.
  // With a long history, a filter of everything since the last sync is most of the history
  // at the start of a session or while a member catches up. When their heads are all ours they
  // hold nothing we lack but what comes after those heads: naming the heads says so. Before
  // their heads are known, the filter waits for them (one exchange later). A short history is
  // filtered as the reference does, so the messages are the same to the byte.
  const bool long_history = doc.change_count() > kLongHistory;
  const bool their_heads_ours =
      long_history && !their_heads.empty() &&
      std::all_of(their_heads.begin(), their_heads.end(),
                  [&](auto& h) { return doc.has_change(h); });
  const bool filter_waits = long_history && !state.their_heads && state.shared_heads.empty();
  // A peer with no history holds nothing we lack: a filter of ours would tell it nothing.
  const bool they_hold_nothing = long_history && state.their_heads && state.their_heads->empty();
  if (!filter_waits && !they_hold_nothing && std::all_of(our_need.begin(), our_need.end(), [&](auto& h) {
        return std::find(their_heads.begin(), their_heads.end(), h) != their_heads.end();
      }))
    m.have.push_back(their_heads_ours ? SyncHave{their_heads, {}}
                                      : make_have(doc, state.shared_heads));
  m.need = std::move(our_need);

  const bool v2 = supports_v2(state);
  m.version = v2 ? 2 : 1;
  std::vector<ChangeHash> sent;
  if (state.their_have && state.their_need) {
    // Room for the changes: the limit less the rest of the message and the count of changes.
    const std::size_t frame = encode_sync_message(m).size() + 10;
    const std::size_t room = limits.max_message_bytes > frame ? limits.max_message_bytes - frame : 0;
    std::vector<ChangeHash> hashes;
    bool whole = false;
    // Their heads are all ours: they hold exactly what those heads build on, so what they lack
    // is what comes after them, found by walking only that far, never the whole history
    // through their filter. (A short history goes through the filter, as the reference does:
    // the messages are then the same to the byte.)
    constexpr std::size_t kDueWindow = 8192;
    const bool heads_known =
        long_history && state.their_heads && !state.their_heads->empty() &&
        std::all_of(state.their_heads->begin(), state.their_heads->end(),
                    [&](auto& h) { return doc.has_change(h); });
    const bool may_be_whole = v2 && !state.whole_too_large &&
                              (limits.max_whole_ops == 0 || doc.op_count() <= limits.max_whole_ops);
    // Changes beyond kDueWindow, of those found due, wait in the state for later rounds.
    std::size_t from_due = 0;  // how many of `hashes`, at its end, come from state.due
    bool walks = false;        // what they lack is found by state.walk
    if (state.due_next < state.due.size()) {
      // A catch-up under way goes on where it stopped: what was asked for first.
      for (auto& h : *state.their_need)
        if (!state.sent_hashes.count(h)) hashes.push_back(h);
      const std::size_t end = std::min(state.due.size(), state.due_next + kDueWindow);
      from_due = end - state.due_next;
      hashes.insert(hashes.end(), state.due.begin() + std::ptrdiff_t(state.due_next),
                    state.due.begin() + std::ptrdiff_t(end));
    } else if (may_be_whole && state.their_heads && state.their_heads->empty()) {
      whole = true;
    } else if (state.their_heads && state.their_heads->empty()) {
      // They hold nothing: everything is due, in the history's order.
      walks = true;
      if (!walk_after(doc, state, {}, limits, started)) return std::nullopt;
      for (auto& h : *state.their_need)
        if (!state.sent_hashes.count(h)) hashes.push_back(h);
      append_unsent(hashes, state.walk.take(), state.sent_hashes);
    } else if (heads_known) {
      // Counted no further than a third of the history, so a peer that lacks a few changes
      // costs a few.
      const std::size_t third = doc.change_count() / 3;
      if (!state.walk.under_way() && may_be_whole && !state.in_flight &&
          doc.count_changes_after(*state.their_heads, third) > third) {
        whole = true;  // most of the history is due: the saved document is smaller and loads faster
      } else {
        // As the filter's walk orders them: what they asked for that is not among these
        // first, then these in the history's order.
        walks = true;
        if (!walk_after(doc, state, *state.their_heads, limits, started)) return std::nullopt;
        auto after = state.walk.take();
        if (!state.their_need->empty()) {
          // (Looked up in a set of what they asked for: `after` may be most of the history.)
          HashSet asked(state.their_need->begin(), state.their_need->end());
          for (auto& h : after)
            if (asked.empty()) break;
            else asked.erase(h);
          for (auto& h : *state.their_need)
            if (asked.count(h) && !state.sent_hashes.count(h)) hashes.push_back(h);
        }
        append_unsent(hashes, std::move(after), state.sent_hashes);
      }
    } else {
      for (auto& h : hashes_to_send(doc, *state.their_have, *state.their_need))
        if (!state.sent_hashes.count(h)) hashes.push_back(h);
      whole = may_be_whole && hashes.size() > doc.change_count() / 3;
    }
    // A walk left from another way of finding what they lack is of no use now.
    if (!walks) state.walk.reset();
    if (whole && apart) {
      whole_apart = true;
    } else if (whole) {
      Bytes saved = doc.save_unmarked();
      if (saved.size() + uleb_size(saved.size()) <= room) {
        sent = doc.get_change_hashes();
        m.changes.push_back(std::move(saved));
      } else {
        // Too large for one message: changes go instead, now and in every later round.
        state.whole_too_large = true;
        if (hashes.empty()) hashes = doc.get_change_hashes();
      }
    }
    if (!whole && from_due == 0 && hashes.size() > kDueWindow) {
      // Room for all of it at once, not a copy of the whole table every time it doubles.
      state.sent_hashes.reserve(state.sent_hashes.size() + hashes.size());
      state.due = std::move(hashes);
      state.due_next = 0;
      from_due = kDueWindow;
      hashes.assign(state.due.begin(), state.due.begin() + std::ptrdiff_t(kDueWindow));
    }
    std::size_t looked = 0;  // of `hashes`, sent or passed over
    if (!whole_apart && m.changes.empty() && !hashes.empty()) {
      // In causal order, as many as fit; the rest go when the peer answers.
      std::size_t used = 0, decoded = 0;
      Bytes blob;
      for (; looked < hashes.size(); ++looked) {
        const auto& h = hashes[looked];
        if (state.sent_hashes.count(h)) continue;
        auto chunk = doc.get_changes_by_hash(std::span(&h, 1));
        if (chunk.empty()) continue;
        std::size_t size = chunk[0].size() + (v2 ? 0 : uleb_size(chunk[0].size()));
        if (!sent.empty() && used + size + uleb_size(used + size) > room) break;
        const std::size_t takes = 2 * chunk[0].size() + doc.decoded_op_bytes(h) + 512;
        if (limits.max_decoded_sent > 0 && !sent.empty() &&
            decoded + takes > limits.max_decoded_sent)
          break;
        decoded += takes;
        if (limits.max_send_time.count() > 0 && sent.size() >= limits.min_changes_in_time &&
            std::chrono::steady_clock::now() - started > limits.max_send_time)
          break;
        used += size;
        sent.push_back(h);
        if (v2)
          blob.insert(blob.end(), chunk[0].begin(), chunk[0].end());
        else
          m.changes.push_back(std::move(chunk[0]));
      }
      if (v2 && !blob.empty()) m.changes.push_back(std::move(blob));
    }
    if (from_due > 0) {
      const std::size_t before_due = hashes.size() - from_due;
      state.due_next += looked > before_due ? looked - before_due : 0;
      if (state.due_next >= state.due.size()) {
        state.due.clear();
        state.due_next = 0;
      }
    }
  }

  const bool heads_unchanged = state.last_sent_heads == our_heads;
  const bool heads_equal = state.their_heads && *state.their_heads == our_heads;
  if (heads_unchanged && state.have_responded) {
    if (heads_equal && sent.empty() && !whole_apart) return std::nullopt;
    if (state.in_flight) {
      whole_apart = false;
      return std::nullopt;
    }
  }
  state.have_responded = true;
  state.last_sent_heads = our_heads;
  state.sent_hashes.insert(sent.begin(), sent.end());
  state.in_flight = true;
  return m;
}

}  // namespace

std::optional<SyncMessage> generate_sync_message(Document& doc, SyncState& state,
                                                 const SyncLimits& limits) {
  bool unused = false;
  return generate(doc, state, limits, false, unused);
}

std::optional<GeneratedMessage> generate_sync_message_apart(Document& doc, SyncState& state,
                                                            const SyncLimits& limits) {
  GeneratedMessage out;
  auto m = generate(doc, state, limits, true, out.whole);
  if (!m) return std::nullopt;
  out.message = std::move(*m);
  return out;
}

std::expected<SyncReceive, std::string> SyncReceive::prepare(SyncMessage message,
                                                            const SyncLimits& limits) {
  if (message.changes.size() > limits.max_changes)
    return std::unexpected("sync message: too many changes");
  SyncReceive r;
  r.max_held_changes_ = limits.max_held_changes;
  r.max_held_bytes_ = limits.max_held_bytes;
  auto changes = std::exchange(message.changes, {});
  r.message_ = std::move(message);
  const bool document = std::any_of(changes.begin(), changes.end(),
                                    [](const Bytes& c) { return holds_document(c); });
  if (document) {
    // As the reference's load_incremental would: the chunks together as one saved document.
    Bytes joined;
    for (auto& c : changes) joined.insert(joined.end(), c.begin(), c.end());
    auto loaded = Document::load(joined, limits.load);
    if (!loaded) return std::unexpected("sync message refused: " + loaded.error());
    r.whole_ = std::move(*loaded);
    r.roots_ = r.whole_->roots();
    for (auto& part : r.whole_->memory_usage()) r.memory_ += part.bytes;
  } else if (!changes.empty()) {
    auto decoded = Document::decode_changes(changes, limits.load);
    if (!decoded) return std::unexpected("sync message refused: " + decoded.error());
    r.decoded_ = std::move(*decoded);
    for (std::size_t i = 0; i < r.decoded_.size(); ++i)
      if (r.decoded_.deps(i).empty()) r.roots_.push_back(r.decoded_.hash(i));
    r.roots_ = sorted_unique(std::move(r.roots_));
    r.memory_ = r.decoded_.memory();
  }
  r.carries_changes_ = !changes.empty();
  return r;
}

std::expected<bool, std::string> SyncReceive::step(Document& doc, SyncState& state,
                                                   std::size_t max_changes) {
  auto now = doc.get_heads();
  if (!started_) {
    started_ = true;
    before_ = now;
  } else {
    for (auto& h : now)
      if (!contains_sorted(last_heads_, h)) foreign_.push_back(h);
    foreign_ = sorted_unique(std::move(foreign_));
  }
  if (whole_ && next_ == 0 && doc.change_count() == 0 && doc.pending_ops() == 0 &&
      doc.get_missing_deps().empty()) {
    // A replica with nothing yet takes the document as it is: far cheaper than replaying it.
    whole_->set_actor(doc.actor());
    // Every change is new here, and must reach whoever persists it through save_incremental.
    whole_->mark_unsaved();
    doc = std::move(*whole_);
    whole_.reset();
    // Changes the sender itself was still waiting on for dependencies are not history: they
    // must not become this replica's to keep and pass on.
    doc.drop_queued();
  } else if (whole_) {
    const std::size_t total = whole_->change_count();
    const std::size_t to = std::min(total, next_ + std::max<std::size_t>(max_changes, 1));
    if (auto r = doc.merge(*whole_, next_, to); !r)
      return std::unexpected("sync message refused: " + r.error());
    next_ = to;
    if (next_ < total) {
      last_heads_ = doc.get_heads();
      return false;
    }
    whole_.reset();
  } else if (next_ < decoded_.size() || !state.held.empty()) {
    // Held changes this message completes count against the step as its own changes do.
    auto r = doc.apply_decoded_holding(decoded_, next_, decoded_.size(), state.held, max_changes);
    if (!r) return std::unexpected("sync message refused: " + r.error());
    if (state.held.size() > max_held_changes_ || state.held.memory() > max_held_bytes_)
      return std::unexpected("sync message refused: " + std::to_string(state.held.size()) +
                             " changes wait for dependencies that were never sent");
    next_ = *r;
    if (next_ < decoded_.size() || state.held.ready() > 0) {
      last_heads_ = doc.get_heads();
      return false;
    }
  }
  const SyncMessage& message = message_;
  const auto& before = before_;
  std::vector<ChangeHash> shared = state.shared_heads;
  if (carries_changes_) {
    // Our new heads are shared now, and so are the old shared heads still among them.
    auto after = doc.get_heads();
    std::vector<ChangeHash> next;
    for (auto& h : after)
      if ((!contains_sorted(before, h) && !contains_sorted(foreign_, h)) || contains_sorted(shared, h))
        next.push_back(h);
    shared = sorted_unique(std::move(next));
  }
  state.in_flight = false;
  if (auto& caps = message.capabilities) state.their_capabilities = caps;

  // What they sent they hold: it does not go back to them. (A filter of what we hold would say
  // so; with a long history it is left out while they catch up, and their heads lag behind.)
  for (std::size_t i = 0; i < decoded_.size(); ++i) state.sent_hashes.insert(decoded_.hash(i));
  // What we sent that their heads already cover needs no tracking any more.
  std::vector<ChangeHash> known;
  for (auto& h : message.heads)
    if (doc.has_change(h)) known.push_back(h);
  // (Not while a catch-up is under way: what comes after their heads is most of what is sent,
  // walked for every answer.)
  if (!state.sent_hashes.empty() && !known.empty() && state.due_next >= state.due.size()) {
    auto after_theirs = doc.get_change_hashes(known);
    if (after_theirs.size() < state.sent_hashes.size()) {
      // Most of what was sent is covered now (a catch-up ended): what is left is found from the
      // few changes after their heads, not by a look-up for each of the many sent.
      ChangeHashSet keep;
      for (auto& h : after_theirs)
        if (state.sent_hashes.count(h)) keep.insert(h);
      state.sent_hashes.swap(keep);
    } else {
      HashSet keep(after_theirs.begin(), after_theirs.end());
      state.sent_hashes.erase_if([&](const ChangeHash& h) { return !keep.count(h); });
    }
  }
  if (!carries_changes_ && message.heads == before) state.last_sent_heads = message.heads;
  if (known.size() == message.heads.size()) {
    shared = message.heads;
    // The peer has nothing (it lost its data, or is new): send it everything again.
    if (message.heads.empty()) {
      state.last_sent_heads.clear();
      state.sent_hashes.clear();
      state.due.clear();
      state.due_next = 0;
      state.walk.reset();
    }
  } else {
    shared.insert(shared.end(), known.begin(), known.end());
    shared = sorted_unique(std::move(shared));
  }
  state.shared_heads = std::move(shared);
  state.their_have = message.have;
  state.their_heads = message.heads;
  state.their_need = message.need;
  return true;
}

std::expected<void, std::string> receive_sync_message(Document& doc, SyncState& state,
                                                      const SyncMessage& message,
                                                      const SyncLimits& limits) {
  auto receive = SyncReceive::prepare(message, limits);
  if (!receive) return std::unexpected(receive.error());
  auto done = receive->step(doc, state, SIZE_MAX);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace automerge
