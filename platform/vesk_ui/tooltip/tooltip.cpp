/*
 * Tracks the tip under the pointer and shows it after the pointer rests kDelay on it; any change
 * of tip restarts the wait.
 */
#include "vesk_ui/tooltip/tooltip.hpp"

namespace vesk_ui::widget::tooltip {

bool TooltipHost::on_pointer(std::optional<Tooltip> tip, Clock::time_point now) {
  if (tip == hover_) return false;
  bool was_shown = armed_;
  hover_ = std::move(tip);
  since_ = now;
  armed_ = false;
  return was_shown || hover_.has_value();
}

bool TooltipHost::tick(Clock::time_point now) {
  if (!hover_ || armed_) return false;
  if (now - since_ < kDelay) return false;
  armed_ = true;
  return true;
}

}  // namespace vesk_ui::widget::tooltip
