/*
 * Validates, repairs, trims and case-maps UTF-8 text with ICU. Case mapping converts UTF-8 to
 * UTF-16, applies ICU's mapping and converts back. Each ICU conversion is called twice: first with
 * no buffer to learn the length, then into a buffer of exactly that size. Validation and trimming
 * instead walk the UTF-8 bytes in place with ICU's U8 macros.
 */
#include "identity/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace chat::text {
namespace {

// The first call only measures and leaves status as a buffer-overflow error, so status must be
// reset before the real call. Ill-formed bytes become U+FFFD here. Any failure gives an empty
// string, not partial text.
std::u16string to_utf16(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strFromUTF8WithSub(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), 0xfffd,
                       nullptr, &status);
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), needed, nullptr, s.data(), static_cast<int32_t>(s.size()),
                       0xfffd, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// Same measure-then-write pattern as to_utf16; a failed conversion returns an empty string.
std::string to_utf8(std::u16string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, s.data(), static_cast<int32_t>(s.size()), &status);
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// The empty locale string selects ICU's root (language-neutral) mapping. The length is measured
// first because mapping can grow text: "ß" upper-cases to "SS". If mapping fails, the input comes
// back unchanged.
template <typename Map>
std::string map_case(std::string_view s, Map map) {
  std::u16string in = to_utf16(s);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = map(nullptr, 0, in.data(), static_cast<int32_t>(in.size()), "", &status);
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  map(out.data(), needed, in.data(), static_cast<int32_t>(in.size()), "", &status);
  if (U_FAILURE(status)) return std::string(s);
  return to_utf8(out);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp;
    // U8_NEXT yields a negative code point for an ill-formed or truncated sequence, which ends the
    // check.
    U8_NEXT(p, i, length, cp);
    if (cp < 0) return false;
  }
  return true;
}

// Valid input is copied as is; otherwise the round trip through to_utf16 does the replacing.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  return to_utf8(to_utf16(s));
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 cp;
    U8_NEXT(p, next, length, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 cp;
    U8_PREV(p, 0, prev, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_upper(std::string_view s) {
  return map_case(s, u_strToUpper);
}
std::string to_lower(std::string_view s) {
  return map_case(s, u_strToLower);
}

}  // namespace chat::text
