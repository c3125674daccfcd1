// Random text into the ticket parser; whatever parses must print and parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = p2p::EndpointAddr::from_json(text);
  if (!addr) return 0;
  auto again = p2p::EndpointAddr::from_json(addr->to_json());
  if (!again || !(*again == *addr)) std::abort();
  return 0;
}
