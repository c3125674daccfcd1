// Small Unicode helpers for names and file names.
#pragma once

#include <string>
#include <string_view>

namespace chat::text {

bool is_valid_utf8(std::string_view s);

// Invalid sequences replaced by U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);

// Surrounding Unicode white space removed. The input must be valid UTF-8.
std::string_view trim(std::string_view s);

// Full Unicode case mapping (language-neutral), which may change the length.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

}  // namespace chat::text
