#include "vesk_ui/replicate/presence.hpp"

#include <algorithm>

#include "automerge/encoding.hpp"
#include "vesk_ui/replicate/wire.hpp"

namespace vesk_ui::replicate {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::optional<std::uint32_t> take_u32(std::span<const std::uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(in[std::size_t(i)]) << (8 * i);
  in = in.subspan(4);
  return v;
}

bool plain_text(std::string_view s) {
  return automerge::enc::valid_utf8(s) && std::none_of(s.begin(), s.end(), [](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return c < 0x20 || c == 0x7f;
         });
}

std::uint32_t age_ms(Presence::Clock::time_point now, Presence::Clock::time_point then) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
}

}  // namespace

// A count, then per user its id (a length and the bytes) and the age in milliseconds.
std::vector<std::uint8_t> encode_presence(std::span<const PresenceEntry> entries) {
  std::vector<std::uint8_t> out;
  const std::size_t n = std::min(entries.size(), kMaxPresenceEntries);
  put_u32(out, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    put_u32(out, static_cast<std::uint32_t>(entries[i].user.size()));
    out.insert(out.end(), entries[i].user.begin(), entries[i].user.end());
    put_u32(out, entries[i].age_ms);
  }
  return out;
}

std::expected<std::vector<PresenceEntry>, std::string> decode_presence(
    std::span<const std::uint8_t> in) {
  auto n = take_u32(in);
  if (!n || *n > kMaxPresenceEntries) return std::unexpected("a malformed presence");
  std::vector<PresenceEntry> out;
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto len = take_u32(in);
    if (!len || *len == 0 || *len > kMaxHelloUser || in.size() < *len)
      return std::unexpected("a malformed presence");
    std::string user(in.begin(), in.begin() + *len);
    in = in.subspan(*len);
    auto age = take_u32(in);
    if (!age) return std::unexpected("a malformed presence");
    if (!plain_text(user)) return std::unexpected("a presence whose user is not plain text");
    out.push_back({std::move(user), *age});
  }
  if (!in.empty()) return std::unexpected("a malformed presence");
  return out;
}

void Presence::link_up(std::uint64_t link, const p2p::PublicKey& key, std::string user,
                       bool speaks, Clock::time_point now) {
  std::lock_guard lock(m_);
  links_[link] = Link{key, std::move(user), speaks, false, now, false, {}};
}

void Presence::link_down(std::uint64_t link) {
  std::lock_guard lock(m_);
  links_.erase(link);
}

void Presence::heard(std::uint64_t link, std::span<const PresenceEntry> entries,
                     Clock::time_point now) {
  std::lock_guard lock(m_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  Link& l = it->second;
  l.heard = now;
  l.sends = true;
  l.told.clear();
  for (const auto& e : entries) {
    if (e.user == self_) continue;
    const auto at = now - std::chrono::milliseconds(e.age_ms);
    auto& t = l.told[e.user];
    t = std::max(t, at);
  }
}

std::map<std::string, Presence::Clock::time_point> Presence::evidence(Clock::time_point now) const {
  std::map<std::string, Clock::time_point> out;
  auto note = [&](const std::string& user, Clock::time_point at) {
    if (user.empty() || user == self_ || now - at >= cfg_.limit) return;
    auto [it, fresh] = out.try_emplace(user, at);
    if (!fresh) it->second = std::max(it->second, at);
  };
  for (const auto& [id, l] : links_) {
    // A program that does not send presence is there for as long as its link is.
    note(l.user, l.sends ? l.heard : now);
    for (const auto& [user, at] : l.told) note(user, at);
  }
  return out;
}

std::set<std::string> Presence::live_users(Clock::time_point now) const {
  std::lock_guard lock(m_);
  std::set<std::string> out;
  for (auto& [user, at] : evidence(now)) out.insert(user);
  return out;
}

std::set<p2p::PublicKey> Presence::live_keys(Clock::time_point now) const {
  std::lock_guard lock(m_);
  std::set<p2p::PublicKey> out;
  for (const auto& [id, l] : links_)
    if (!l.sends || now - l.heard < cfg_.limit) out.insert(l.key);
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
  const auto live = evidence(now);
  std::set<std::string> users;
  for (const auto& [user, at] : live) users.insert(user);
  const bool new_link = std::any_of(links_.begin(), links_.end(), [](const auto& kv) {
    return kv.second.speaks && !kv.second.told_once;
  });
  if (!force && !new_link && users == last_sent_ && now - sent_at_ < cfg_.interval)
    return std::nullopt;
  Due d;
  for (auto& [id, l] : links_) {
    if (!l.speaks) continue;
    d.links.push_back(id);
    l.told_once = true;
  }
  std::vector<PresenceEntry> entries;
  if (!self_.empty()) entries.push_back({self_, 0});
  for (const auto& [user, at] : live) entries.push_back({user, age_ms(now, at)});
  // The freshest first, so that a list cut at its limit keeps them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PresenceEntry& a, const PresenceEntry& b) { return a.age_ms < b.age_ms; });
  d.payload = encode_presence(entries);
  last_sent_ = std::move(users);
  sent_at_ = now;
  return d;
}

}  // namespace vesk_ui::replicate
