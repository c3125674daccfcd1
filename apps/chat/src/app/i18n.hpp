// The chat's own texts: an English Fluent resource built into the program, registered with the
// host's translations once per thread before the first lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace chat {

// The built-in English resource.
extern const std::string_view kChatFluentEn;

// Adds the built-in resource for the current locale, once per thread. When the current locale
// cannot resolve it (a resource of that locale already took the ids with other texts is fine;
// nothing resolving is not), the translations fall back to "en-US" with the resource added there.
void register_chat_i18n();
// The localised text of a message id (the id itself when nothing knows it).
std::string tr(std::string_view id);

// How many times any thread ran the registration (for tests).
std::uint64_t chat_i18n_registration_count();

}  // namespace chat
