// The address of one action: the resource path it belongs to and its id within that resource.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vesk_actions {

// Text form: the path and the id joined by '#', each with '%', '#' and the control characters
// (U+0000 to U+001F and U+007F) written as %XX (upper-case hex). Everything else, UTF-8
// included, stands as it is, so that addresses stay readable in logs:
//   "chat.reaction:m_1:👍#remove", "odd%23path#open".
struct ActionAddress {
  std::string resource_path;
  std::string action_id;

  std::string encode() const;
  // Reads the text form back. Fails on a missing or second '#', an empty path or id, a malformed
  // escape, a raw control character, or parts that are not valid UTF-8.
  static std::expected<ActionAddress, std::string> parse(std::string_view text);

  bool operator==(const ActionAddress&) const = default;
};

}  // namespace vesk_actions
