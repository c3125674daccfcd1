// Hover tooltips: the pointer resting on a target arms its tip after a short delay.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_ui/geometry.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace vesk_ui::widget::tooltip {

using Clock = std::chrono::steady_clock;

struct Tooltip {
  std::string text;
  Rect anchor;
  friend bool operator==(const Tooltip&, const Tooltip&) = default;
};

class TooltipHost {
 public:
  static constexpr std::chrono::milliseconds kDelay{500};

  // The tip under the pointer (none when nothing has one). True when what is shown or pending
  // changed.
  bool on_pointer(std::optional<Tooltip> tip, Clock::time_point now);
  // Arms a pending tip once its delay passed; true when that changed what shows.
  bool tick(Clock::time_point now);

  // A hover waits for its delay and its tip is not shown yet.
  bool has_pending_hover() const { return hover_.has_value() && !armed_; }
  bool armed() const { return armed_; }
  const std::optional<Tooltip>& tip() const { return hover_; }

 private:
  std::optional<Tooltip> hover_;
  Clock::time_point since_{};
  bool armed_ = false;
};

// Paints a hover tip for `anchor`, kept inside `window`.
void draw_hover_tooltip(paint::Painter& painter, const theme::Theme& theme,
                        const text_render::TextRenderer& text, std::string_view tip,
                        const Rect& anchor, const Rect& window);

}  // namespace vesk_ui::widget::tooltip
