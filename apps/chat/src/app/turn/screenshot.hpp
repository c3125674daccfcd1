// The screenshot mode: one frame of a named scene of the demo window, rendered offscreen and
// published as a PNG file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_app.hpp"
#include "vesk_ui/launch/launch.hpp"

namespace chat {

std::expected<void, std::string> render_screenshot(
    const vesk_ui::launch::ScreenshotOptions& options);

ChatApp seeded_app_state();
// Puts the app into the state a scene shows (before the turn); unknown names reset the window.
void apply_screenshot_scenario(ChatApp& app, std::string_view scene);
// The floating call's part of a scene, applied after layout.
void apply_floating_call_scenario(ChatApp& app, std::string_view scene);
// Requests the images the frame shows and waits for them (at most 3 seconds).
void wait_for_images(ChatApp& app);

// The temporary file the PNG is written to before it is renamed onto `output`.
std::filesystem::path screenshot_partial_path(const std::filesystem::path& output,
                                              std::uint64_t pid);

}  // namespace chat
