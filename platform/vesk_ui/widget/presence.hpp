// Who else is here: the presence context the host hands to every frame.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_ui/color.hpp"

namespace vesk_ui::presence {

struct PresenceUser {
  std::string name;
  std::optional<Color> color;  // chosen colour; else derived from the id
};

class PresenceCtx {
 public:
  static PresenceCtx empty() { return {}; }
  PresenceCtx() = default;
  PresenceCtx(std::optional<std::string> self_id, std::optional<std::string> self_name)
      : self_id_(std::move(self_id)), self_name_(std::move(self_name)) {}

  const std::optional<std::string>& self_id() const { return self_id_; }
  const std::optional<std::string>& self_name() const { return self_name_; }
  // Users by id, in id order.
  const std::map<std::string, PresenceUser, std::less<>>& users() const { return users_; }
  // The presence name of `user`, or none when unknown.
  std::optional<std::string> name_of(std::string_view user) const;
  void set_user(std::string id, PresenceUser user) { users_[std::move(id)] = std::move(user); }
  bool is_empty() const { return !self_id_ && !self_name_ && users_.empty(); }

  // The colour of `user`: their chosen one, else `user_color` of the id.
  Color color_for(std::string_view user) const;

 private:
  std::optional<std::string> self_id_;
  std::optional<std::string> self_name_;
  std::map<std::string, PresenceUser, std::less<>> users_;
};

// A stable colour for a user id (one of twelve well-separated hues, picked by FNV-1a of the id).
Color user_color(std::string_view user_id);

}  // namespace vesk_ui::presence
