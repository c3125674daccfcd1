/*
 * Looks up presence names and colours, and answers permission checks. A user's chosen colour wins
 * over the one derived from the id. In a permission context, an explicit deny wins over both allow
 * and the all-allowed default.
 */
#include <array>

#include "vesk_ui/widget/permissions.hpp"
#include "vesk_ui/widget/presence.hpp"

namespace vesk_ui::presence {

std::optional<std::string> PresenceCtx::name_of(std::string_view user) const {
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second.name;
}

Color PresenceCtx::color_for(std::string_view user) const {
  auto it = users_.find(user);
  if (it != users_.end() && it->second.color) return *it->second.color;
  return user_color(user);
}

Color user_color(std::string_view user_id) {
  static constexpr std::array<std::uint32_t, 12> kHues = {0x5b8cff, 0x3dbf7d, 0xe3b341, 0xe5534b,
                                                          0xb07cf0, 0x2fb4c8, 0xf0883e, 0xdb61a2,
                                                          0x8ddb4f, 0x6e7ff3, 0xc9a26b, 0x4fc1a6};
  // The same FNV-1a steps as keyed_id but with no separator byte; the hash modulo 12 picks the
  // hue, so an id always maps to the same colour.
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a 64
  for (char ch : user_id) {
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ull;
  }
  return Color::hex(kHues[h % kHues.size()]);
}

}  // namespace vesk_ui::presence

namespace vesk_ui::permissions {

// allow and deny each remove the kind from the other set, so the last call for a kind decides it.
PermissionContext& PermissionContext::allow(RequestKind kind) {
  denied_.erase(kind);
  allowed_.insert(kind);
  return *this;
}

PermissionContext& PermissionContext::deny(RequestKind kind) {
  allowed_.erase(kind);
  denied_.insert(kind);
  return *this;
}

bool PermissionContext::check(const Request& request) const {
  if (denied_.contains(request.kind)) return false;
  return all_allowed_ || allowed_.contains(request.kind);
}

}  // namespace vesk_ui::permissions
