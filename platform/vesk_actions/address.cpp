/*
 * Turns an action address, made of a resource path and an action id, into one "path#id" string and
 * back. encode percent-escapes control bytes, '%' and '#' in both parts, so the single raw '#' it
 * writes is the separator. parse splits on that '#', rejects a second one, and unescapes and
 * checks each side. For non-empty parts that are valid UTF-8, parse(encode()) gives the same parts
 * back.
 */
#include "vesk_actions/address.hpp"

#include <utf8proc.h>

namespace vesk_actions {
namespace {

bool must_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '%' || c == '#';
}

void append_escaped(std::string& out, std::string_view part) {
  // Escapes use uppercase hex: '#' (0x23) becomes "%23" and a newline becomes "%0A".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if (must_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(p + i, n - i, &cp);
    // utf8proc_iterate returns a negative error code for an invalid or truncated sequence.
    if (len <= 0) return false;
    i += len;
  }
  return true;
}

std::expected<std::string, std::string> unescape(std::string_view part, const char* what) {
  if (part.empty()) return std::unexpected(std::string("action address has an empty ") + what);
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    unsigned char c = part[i];
    // Raw control bytes are refused; only their escaped form gets through.
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(std::string("action address has a control character in its ") + what);
    if (c != '%') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Two hex digits must follow '%'. In "a%2", i is 1 and 1 + 2 >= 3, so it fails. Lowercase
    // digits are accepted even though encode writes uppercase.
    if (i + 2 >= part.size() || hex_value(part[i + 1]) < 0 || hex_value(part[i + 2]) < 0)
      return std::unexpected(std::string("action address has a malformed escape in its ") + what);
    out.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
    i += 2;
  }
  // UTF-8 is checked after unescaping, because escapes can produce any byte.
  if (!valid_utf8(out))
    return std::unexpected(std::string("action address ") + what + " is not valid UTF-8");
  return out;
}

}  // namespace

std::string ActionAddress::encode() const {
  std::string out;
  out.reserve(resource_path.size() + action_id.size() + 1);
  append_escaped(out, resource_path);
  out.push_back('#');
  append_escaped(out, action_id);
  return out;
}

std::expected<ActionAddress, std::string> ActionAddress::parse(std::string_view text) {
  auto hash = text.find('#');
  if (hash == std::string_view::npos)
    return std::unexpected(std::string("action address has no '#' between path and id"));
  // encode escapes every '#' inside the parts, so an address it produced holds exactly one raw
  // '#'.
  if (text.find('#', hash + 1) != std::string_view::npos)
    return std::unexpected(std::string("action address has more than one '#'"));
  auto path = unescape(text.substr(0, hash), "path");
  if (!path) return std::unexpected(path.error());
  auto id = unescape(text.substr(hash + 1), "action id");
  if (!id) return std::unexpected(id.error());
  return ActionAddress{std::move(*path), std::move(*id)};
}

}  // namespace vesk_actions
