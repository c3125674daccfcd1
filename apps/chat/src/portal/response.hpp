// Reading the portal's answers: the parameters "(ua{sv})" of a Request's Response signal, an
// answer code (0 success, 1 cancelled by the user, 2 other failure) and a dictionary of results.
// They come from another process, so anything unexpected reads as a failure.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>

namespace chat {

// True when the response is well formed and reports success.
bool portal_request_succeeded(GVariant* response);

// CreateSession's answer: the session's object path.
std::optional<std::string> portal_created_session(GVariant* response);

// Start's answer: the PipeWire node id of the first stream granted; none for an empty list.
std::optional<std::uint32_t> portal_granted_node(GVariant* response);

}  // namespace chat
