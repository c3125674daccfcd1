#include "vesk_ui/text/format.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace vesk_ui::format {

std::string bytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr std::array<const char*, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
  double v = double(n) / 1024.0;
  std::size_t unit = 0;
  // Rounding may carry into the next unit (1023.96 KB reads as 1.0 MB, not 1024 KB).
  while (unit + 1 < kUnits.size() && std::round(v) >= 1024.0) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  if (v < 9.95)
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.0f %s", std::round(v), kUnits[unit]);
  return buf;
}

}  // namespace vesk_ui::format
