#pragma once

#include <string>

namespace chat {

// The 32 lowercase hex digits (no hyphens) of a new random version 4 UUID.
std::string random_uuid_hex();

}  // namespace chat
