/*
 * Implements the stable node id hash and the WCAG luminance and contrast arithmetic that the
 * header declares.
 */
#include "vesk_ui/widget/a11y.hpp"

#include <algorithm>
#include <cmath>

namespace vesk_ui::a11y {

std::uint64_t keyed_id(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (auto part : parts) {
    for (char ch : part) mix(static_cast<unsigned char>(ch));
    // The 0xFF separator keeps part boundaries in the hash, so {"ab","c"} and {"a","bc"} hash
    // different byte runs.
    mix(0xff);
  }
  return h;
}

double relative_luminance(const Color& c) {
  auto lin = [](float v) {
    double s = std::clamp(static_cast<double>(v), 0.0, 1.0);
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double contrast_ratio(const Color& a, const Color& b) {
  double la = relative_luminance(a), lb = relative_luminance(b);
  // Putting the lighter colour first keeps the ratio at 1 or above, whichever colour comes first.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

}  // namespace vesk_ui::a11y
