// The host's settings and its check, before anything else starts, that a window can be shown.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vesk_ui/host/loop.hpp"

namespace vesk_ui::host {

namespace {
constexpr float kMinScale = 0.5f, kMaxScale = 4.0f;
// VESK_UI_SCALE as a number, or nullopt when it is not one.
std::optional<float> scale_setting(const char* v) {
  char* end = nullptr;
  float f = std::strtof(v, &end);
  if (end == v || *end != '\0' || !std::isfinite(f)) return std::nullopt;
  return f;
}
}  // namespace

float scale_factor_from_env() {
  const char* v = std::getenv("VESK_UI_SCALE");
  if (!v || !*v) return 1.0f;
  auto f = scale_setting(v);
  return f ? std::clamp(*f, kMinScale, kMaxScale) : 1.0f;
}

std::optional<std::string> scale_setting_problem() {
  const char* v = std::getenv("VESK_UI_SCALE");
  if (!v) return std::nullopt;
  auto f = scale_setting(v);
  if (!f) return "VESK_UI_SCALE='" + std::string(v) + "' is not a number; using 1";
  if (*f >= kMinScale && *f <= kMaxScale) return std::nullopt;
  char used[16];
  std::snprintf(used, sizeof used, "%g", static_cast<double>(scale_factor_from_env()));
  return "VESK_UI_SCALE=" + std::string(v) + " is outside 0.5 to 4; using " + used;
}

void leave_out_unreachable_wayland() {
  if (const char* chosen = SDL_GetHint(SDL_HINT_VIDEODRIVER); chosen && *chosen) return;
  // Without its runtime directory the Wayland client cannot connect (unless the display is named
  // by an absolute path), and libwayland says so on stderr before SDL moves on: a stray line in
  // front of our own message.
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display && *display == '/') return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime, ec)) return;
  std::string others;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
    const std::string name = SDL_GetVideoDriver(i);
    if (name == "wayland") continue;
    others += (others.empty() ? "" : ",") + name;
  }
  SDL_SetHint(SDL_HINT_VIDEODRIVER, others.c_str());
}

std::expected<std::string, std::string> probe_video_driver() {
  leave_out_unreachable_wayland();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(std::string(SDL_GetError()));
  const char* name = SDL_GetCurrentVideoDriver();
  std::string driver = name ? name : "";
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return driver;
}

}  // namespace vesk_ui::host
