// The identity file reader on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime_identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto identity =
      runtime_identity::parse_identity(std::string_view(reinterpret_cast<const char*>(data), size));
  if (identity && identity->name.size() > 256) __builtin_trap();
  return 0;
}
