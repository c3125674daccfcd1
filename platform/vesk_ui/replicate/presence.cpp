/*
 * Tracks which users have a live program and builds the presence frames that carry this to each
 * link. A frame is a little-endian count, then per user a length-prefixed id, a run and a count.
 * `decode_presence` refuses a frame with trailing bytes, more than the entry cap, or an empty, too
 * long or non-plain user. `Presence` keeps per-link records and per-user words under one mutex.
 * `heard` updates them, `live_entries` combines them, and `due` decides when to speak and builds
 * one payload per speaking link. `touch` and `heard` ignore a link unless `link_up` came first.
 */
#include "vesk_ui/replicate/presence.hpp"

#include <algorithm>
#include <random>

#include "automerge/encoding.hpp"
#include "vesk_ui/replicate/wire.hpp"

namespace vesk_ui::replicate {

namespace {

// Earlier runs of a user's program remembered, so that their echoes are not taken for news.
constexpr std::size_t kRetiredRuns = 8;

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads a little-endian value and advances `in` past it. On too few bytes it returns nullopt and
// leaves `in` as it was.
template <class T>
std::optional<T> take(std::span<const std::uint8_t>& in) {
  if (in.size() < sizeof(T)) return std::nullopt;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(in[i]) << (8 * i);
  in = in.subspan(sizeof(T));
  return v;
}

// Refuses invalid UTF-8, the control characters below 0x20, and DEL. Other bytes of 0x80 and up
// pass when they form valid UTF-8.
bool plain_text(std::string_view s) {
  return automerge::enc::valid_utf8(s) && std::none_of(s.begin(), s.end(), [](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return c < 0x20 || c == 0x7f;
         });
}

std::uint64_t random_run() {
  std::random_device rd;
  // Two 32-bit draws make 64 bits, and setting the low bit rules out 0.
  return (std::uint64_t(rd()) << 32 | rd()) | 1;  // never 0, which means "no word yet"
}

}  // namespace

// A count, then per user its id (a length and the bytes), the run and the count.
std::vector<std::uint8_t> encode_presence(std::span<const PresenceEntry> entries) {
  std::vector<std::uint8_t> out;
  // Entries past the cap are dropped in the order given. One user "ann" encodes to 4 + 4 + 3 + 8 +
  // 8 = 27 bytes.
  const std::size_t n = std::min(entries.size(), kMaxPresenceEntries);
  put_u32(out, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    put_u32(out, static_cast<std::uint32_t>(entries[i].user.size()));
    out.insert(out.end(), entries[i].user.begin(), entries[i].user.end());
    put_u64(out, entries[i].run);
    put_u64(out, entries[i].count);
  }
  return out;
}

std::expected<std::vector<PresenceEntry>, std::string> decode_presence(
    std::span<const std::uint8_t> in) {
  auto n = take<std::uint32_t>(in);
  // The count is checked before `reserve`, so a huge claimed count cannot reserve memory.
  if (!n || *n > kMaxPresenceEntries) return std::unexpected("a malformed presence");
  std::vector<PresenceEntry> out;
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto len = take<std::uint32_t>(in);
    // The length is checked against what is left before the string is built from it.
    if (!len || *len == 0 || *len > kMaxHelloUser || in.size() < *len)
      return std::unexpected("a malformed presence");
    std::string user(in.begin(), in.begin() + *len);
    in = in.subspan(*len);
    auto run = take<std::uint64_t>(in);
    // The count is read only when the run was read.
    auto count = run ? take<std::uint64_t>(in) : std::nullopt;
    if (!count) return std::unexpected("a malformed presence");
    if (!plain_text(user)) return std::unexpected("a presence whose user is not plain text");
    out.push_back({std::move(user), *run, *count});
  }
  if (!in.empty()) return std::unexpected("a malformed presence");
  return out;
}

Presence::Presence(std::string self, Config config)
    : self_(std::move(self)), cfg_(config), run_(random_run()) {}

void Presence::link_up(std::uint64_t link, const p2p::PublicKey& key, std::string user,
                       bool speaks, Clock::time_point now) {
  std::lock_guard lock(m_);
  // Replaces any earlier record under the same id, clearing `told_once` so the next `due` speaks
  // to it.
  links_[link] = Link{key, std::move(user), speaks, now, false, {}};
}

void Presence::link_down(std::uint64_t link) {
  std::lock_guard lock(m_);
  links_.erase(link);
}

void Presence::touch(std::uint64_t link, Clock::time_point now) {
  std::lock_guard lock(m_);
  if (auto it = links_.find(link); it != links_.end()) it->second.heard = now;
}

void Presence::heard(std::uint64_t link, std::span<const PresenceEntry> entries,
                     Clock::time_point now) {
  std::lock_guard lock(m_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  Link& l = it->second;
  l.heard = now;
  l.lists.clear();
  for (const auto& e : entries) {
    // Entries about this program's own user, and entries with run 0, are ignored. A user from a
    // retired run is still listed for the link, but its word is not changed.
    if (e.user == self_ || e.run == 0) continue;
    l.lists.insert(e.user);
    Word& w = words_[e.user];
    if (std::find(w.retired.begin(), w.retired.end(), e.run) != w.retired.end()) continue;
    // A new run replaces the word and starts it fresh. After nine retirements the oldest of the
    // nine is dropped, so eight stay. A repeated or lower count in the same run leaves `rose`
    // alone, so echoes do not refresh a user.
    if (e.run != w.run) {
      // The program ran again: its earlier run is over, whatever is still said of it.
      if (w.run != 0) w.retired.push_back(w.run);
      if (w.retired.size() > kRetiredRuns) w.retired.erase(w.retired.begin());
      w.run = e.run;
      w.count = e.count;
      w.rose = now;
    } else if (e.count > w.count) {
      w.count = e.count;
      w.rose = now;
    }
  }
}

std::map<std::string, PresenceEntry> Presence::live_entries(Clock::time_point now,
                                                            std::uint64_t except) const {
  // Callers hold `m_`. For a given user, the first link in id order wins.
  std::map<std::string, PresenceEntry> out;
  for (const auto& [id, l] : links_) {
    if (id == except) continue;
    if (!l.speaks) {
      // A program too old to speak presence is there for as long as its link is; this
      // program speaks for it, in a run of its own for that link.
      if (!l.user.empty() && l.user != self_)
        out.try_emplace(l.user, PresenceEntry{l.user, run_ ^ (id * 0x9E3779B97F4A7C15ull), count_});
      continue;
    }
    for (const auto& user : l.lists) {
      auto w = words_.find(user);
      // A word counts only while it rose within the limit and a link still lists the user.
      if (w == words_.end() || now - w->second.rose >= cfg_.limit) continue;
      out.try_emplace(user, PresenceEntry{user, w->second.run, w->second.count});
    }
  }
  return out;
}

std::set<std::string> Presence::live_users(Clock::time_point now) const {
  std::lock_guard lock(m_);
  std::set<std::string> out;
  for (auto& [user, entry] : live_entries(now, 0)) out.insert(user);
  return out;
}

std::set<p2p::PublicKey> Presence::live_keys(Clock::time_point now) const {
  std::lock_guard lock(m_);
  std::set<p2p::PublicKey> out;
  for (const auto& [id, l] : links_)
    if (!l.speaks || now - l.heard < cfg_.limit) out.insert(l.key);
  return out;
}

std::vector<std::uint64_t> Presence::silent_links(Clock::time_point now) const {
  std::lock_guard lock(m_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, l] : links_)
    if (l.speaks && now - l.heard >= cfg_.limit) out.push_back(id);
  return out;
}

std::optional<Presence::Clock::time_point> Presence::last_heard(const p2p::PublicKey& key) const {
  std::lock_guard lock(m_);
  std::optional<Clock::time_point> out;
  for (const auto& [id, l] : links_)
    if (l.key == key && (!out || l.heard > *out)) out = l.heard;
  return out;
}

std::optional<Presence::Due> Presence::due(Clock::time_point now, bool force) {
  std::lock_guard lock(m_);
  std::set<std::string> users;
  for (const auto& [user, e] : live_entries(now, 0)) users.insert(user);
  const bool new_link = std::any_of(links_.begin(), links_.end(), [](const auto& kv) {
    return kv.second.speaks && !kv.second.told_once;
  });
  // With the default 4000 ms interval, a last send at 10 s and the same users, a call at 13 s
  // gives nothing and one at 14 s sends.
  if (!force && !new_link && users == last_sent_ && now - sent_at_ < cfg_.interval)
    return std::nullopt;
  Due d;
  ++count_;  // before the entries: the programs spoken for rise with it
  for (auto& [id, l] : links_) {
    if (!l.speaks) continue;
    l.told_once = true;
    // What a link told is not told back to it: echoed, it would outlive its source there.
    std::vector<PresenceEntry> entries;
    // With an empty `self_`, the frame only passes on other users.
    if (!self_.empty()) entries.push_back({self_, run_, count_});
    for (auto& [user, e] : live_entries(now, id)) entries.push_back(std::move(e));
    d.sends.push_back({id, encode_presence(entries)});
  }
  // Records the full live set, not the sets left after each link's exception, for comparing next
  // time.
  last_sent_ = std::move(users);
  sent_at_ = now;
  return d;
}

}  // namespace vesk_ui::replicate
