/*
 * Rewrites text so that it can be printed without driving the terminal: printable() walks the
 * input one UTF-8 sequence at a time, using utf8_length() to decide each step. Control characters
 * and invalid bytes are written out as escapes, and everything else is copied unchanged.
 * PrintableFormatter runs each log payload through printable() and then hands the copy to a
 * default spdlog pattern_formatter.
 */
#include "vesk_ui/replicate/printable.hpp"

#include <spdlog/pattern_formatter.h>

#include <cstdint>
#include <cstdio>

namespace vesk_ui::replicate {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_length(std::string_view s, char32_t& cp) {
  // Bytes are read as unsigned so that the comparisons below hold whether char is signed or not.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // Leads 0xc0 and 0xc1 could only start overlong two-byte forms, and 0x80 to 0xbf are
  // continuation bytes, so all of these fall to the final else.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short, such as "\xe2\x82" at the end, gives 0, so only its lead byte is escaped
  // and the scan resumes at the next byte.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

class PrintableFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string text = printable(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg shown = msg;
    // The copy's payload points into `text`, which lives until inner_ has finished formatting.
    shown.payload = spdlog::string_view_t(text.data(), text.size());
    inner_->format(shown, dest);
    // The colour range the pattern marked, for a sink that colours it.
    msg.color_range_start = shown.color_range_start;
    msg.color_range_end = shown.color_range_end;
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PrintableFormatter>();
  }

 private:
  std::unique_ptr<spdlog::formatter> inner_ = std::make_unique<spdlog::pattern_formatter>();
};

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = utf8_length(text, cp);
    if (n == 0) {
      // For example, byte 0xff becomes "\xff", which is 4 characters plus the NUL and fits buf.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || cp == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::unique_ptr<spdlog::formatter> printable_log_formatter() {
  return std::make_unique<PrintableFormatter>();
}

}  // namespace vesk_ui::replicate
