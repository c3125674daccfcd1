// Image header sniffing on arbitrary file contents.
#include <cstddef>
#include <cstdint>
#include <span>

#include "norra_blobstore/blobstore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = norra::blobstore::sniff_content(std::span<const uint8_t>(data, size), 16384);
  // Either both dimensions or neither, and never beyond the bound.
  if ((info.width == 0) != (info.height == 0)) __builtin_trap();
  if (info.width > 16384 || info.height > 16384) __builtin_trap();
  return 0;
}
