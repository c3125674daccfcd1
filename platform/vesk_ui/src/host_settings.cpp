// The host's settings and its check, before anything else starts, that a window can be shown.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

std::expected<std::string, std::string> probe_video_driver() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(std::string(SDL_GetError()));
  const char* name = SDL_GetCurrentVideoDriver();
  std::string driver = name ? name : "";
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return driver;
}

}  // namespace vesk_ui::host
