#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "images/canvas.hpp"

namespace chat::images {

// The canvas as a PNG file with 8-bit RGBA pixels; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encode_png(const Canvas& canvas);

}  // namespace chat::images
