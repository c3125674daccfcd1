// Action addresses arrive from search hits and host messages: parsing must never crash, and
// whatever parses must encode to a text that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_actions/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vesk_actions::ActionAddress::parse(text);
  if (!parsed) return 0;
  auto encoded = parsed->encode();
  auto again = vesk_actions::ActionAddress::parse(encoded);
  if (!again || *again != *parsed || again->encode() != encoded) std::abort();
  return 0;
}
