// Files that are not regular files, for tests of code that must refuse them.
#pragma once

#include <filesystem>

namespace chat::testing {

// A Unix socket bound at `path` (left behind once the socket is closed); false when it cannot be.
bool make_socket(const std::filesystem::path& path);

}  // namespace chat::testing
