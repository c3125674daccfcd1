// Answers the image store's requests for image bytes by URI: "vesk-blob://<id>" from the blob
// store, "vesk-demo://call-grid" and "vesk-demo://shared-shot" drawn on demand. Nothing else is
// answered; in particular no file is ever read by path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace chat {

using ImageSourceResolver =
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view uri)>;

std::optional<std::vector<std::uint8_t>> resolve_image_source(std::string_view uri);

// The resolver for the image store; it keeps no state and may be called from any thread.
std::shared_ptr<const ImageSourceResolver> new_image_source_resolver();

}  // namespace chat
