// Human-readable formatting of quantities shown in the window.
#pragma once

#include <cstdint>
#include <string>

namespace vesk_ui::format {

// A byte count in binary units: "0 B", "999 B", "1.5 KB", "83 KB", "12.4 MB", "2.0 GB".
// One decimal below ten units, whole numbers above.
std::string bytes(std::uint64_t n);

}  // namespace vesk_ui::format
