#include "vesk_ui/action_host/action_host.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace vesk_ui::action_host {
namespace {

// Field values are quoted, so quotes, backslashes and line breaks inside them are escaped to
// keep one event on one line; other control bytes (a terminal escape in a payload's text, say)
// are written as \xNN so they cannot act on whatever shows the log.
std::string quote_field(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          auto byte = static_cast<unsigned char>(c);
          out += "\\x";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

void log_dispatch_failure(const vesk_actions::ActionError& error, std::string_view kind) {
  spdlog::warn("action dispatch failed error={} kind={}", quote_field(error.display()),
               quote_field(kind));
}

}  // namespace vesk_ui::action_host
