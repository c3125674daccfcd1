// A content the workspace refers to by its blob id: what the host fetches from members when the
// store lacks it, and the only contents it sends them.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_ui {

struct SharedBlob {
  std::string id;          // 64 lowercase hex digits (others are ignored)
  std::uint64_t size = 0;  // what the reference says it holds; 0 when it does not say
  friend bool operator==(const SharedBlob&, const SharedBlob&) = default;
};

}  // namespace vesk_ui
