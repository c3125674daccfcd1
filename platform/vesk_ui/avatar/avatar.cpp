/*
 * Builds a person's initials from a name and paints them on a filled disc. The disc's size sets
 * the text size, and the fill sets the ink. Upper-casing goes through ICU one code point at a
 * time, so a single letter may grow to several.
 */
#include "vesk_ui/avatar/avatar.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "vesk_ui/widget/a11y.hpp"

namespace vesk_ui::widget::avatar {
namespace {

// Full upper-casing of one code point (which may give several, e.g. U+00DF gives "SS").
std::string upper(UChar32 cp) {
  // Two UTF-16 units hold any code point; an invalid code point sets `error` rather than writing.
  UChar in[2];
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, cp, error);
  // On failure, for example an upper-case form longer than 8 units, the code point is kept as it
  // was and not dropped.
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t out_len = u_strToUpper(out, 8, in, in_len, "", &status);
  std::string result;
  if (U_FAILURE(status) || error) {
    out_len = in_len;
    std::copy(in, in + in_len, out);
  }
  // 8 UTF-16 units come to at most 24 UTF-8 bytes, so 32 always holds them; a failed conversion
  // gives the empty string.
  char bytes[32];
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(bytes, sizeof bytes, &written, out, out_len, &status);
  if (U_SUCCESS(status)) result.assign(bytes, static_cast<std::size_t>(written));
  return result;
}

}  // namespace

std::string Avatar::initials_for_name(std::string_view name) {
  std::string initials;
  int words = 0;
  bool in_word = false;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  auto length = static_cast<int32_t>(name.size());
  // The loop stops once the second word has begun, so bytes after the second initial are never
  // decoded. For "ada lovelace king" it gives "AL".
  while (i < length && words < 2) {
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    // U8_NEXT yields a negative value for an ill-formed sequence, which discards any initials
    // already taken.
    if (cp < 0) return {};
    if (u_isUWhiteSpace(cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++words;
      initials += upper(cp);
    }
  }
  return initials;
}

void Avatar::draw_at(paint::Painter& painter, const text_render::TextRenderer& text,
                     const Rect& r, std::string_view initials, const Color& fill) {
  if (r.is_empty()) return;
  const double d = std::min(r.width(), r.height());
  const Point c = r.center();
  painter.fill_circle(c, d / 2, fill);
  if (initials.empty()) return;
  text_render::TextStyle st;
  // The size counts bytes, so two ASCII initials get 0.4 of the diameter (16 on a 40-pixel disc).
  // A multi-byte initial, or three letters from a full upper-casing, gets 0.34.
  st.size = d * (initials.size() > 2 ? 0.34 : 0.4);
  st.weight = text_render::Weight::Semibold;
  auto size = text.measure(initials, st);
  // White where it reads as small text does (4.5:1), else near-black where that does, else the
  // better of the two.
  const Color white = Color::hex(0xffffff), dark = Color::hex(0x111318);
  const double on_white = a11y::contrast_ratio(white, fill);
  const double on_dark = a11y::contrast_ratio(dark, fill);
  // Worked cases: white 5.0 gives white; white 3.0 and dark 5.2 give dark; white 2.1 and dark 3.9
  // give dark; white 4.0 and dark 3.0 give white.
  const Color ink = on_white >= 4.5 ? white : on_dark >= 4.5 || on_dark > on_white ? dark : white;
  text.draw(painter, {c.x - size.width / 2, c.y - size.height / 2}, initials, ink, st);
}

}  // namespace vesk_ui::widget::avatar
