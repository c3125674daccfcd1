// Rewrites the checksum of every chunk the input holds, so the fuzzer's mutations reach the
// chunk parsers instead of stopping at the checksum check (which the unit tests cover).
#pragma once

#include <cstring>

#include "automerge/encoding.hpp"

inline automerge::Bytes fix_checksums(const std::uint8_t* data, std::size_t size) {
  automerge::Bytes out(data, data + size);
  std::size_t pos = 0;
  while (pos + 9 <= out.size()) {
    automerge::enc::Reader r(std::span<const std::uint8_t>(out).subspan(pos + 9));
    std::uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining()) break;
    std::size_t body = pos + 9 + r.pos();
    if (out[pos + 8] != 2) {  // compressed chunks hash their inflated data; leave them alone
      automerge::Bytes header(out.begin() + pos + 8, out.begin() + body);
      auto h =
          automerge::enc::sha256(header, std::span<const std::uint8_t>(out).subspan(body, len));
      std::memcpy(out.data() + pos + 4, h.data(), 4);
    }
    pos = body + len;
  }
  return out;
}
