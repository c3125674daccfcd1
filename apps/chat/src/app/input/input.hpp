// Routing of the host's input over the last frame's hit regions: the context menu first, then
// keys, text, pointer motion, the wheel and the buttons; and the accessibility layer's actions.
#pragma once

#include <optional>
#include <string_view>

#include "app/chat_app.hpp"
#include "vesk_ui/widget/a11y.hpp"

namespace chat {

// Lines scroll the message list by this many logical pixels.
inline constexpr double kWheelLineStep = 44;
// A channel row swiped this far to the left is deleted; less than the tap distance opens it.
inline constexpr double kSwipeDeleteDistance = 88;
inline constexpr double kSwipeTapDistance = 6;

void handle_event(ChatApp& app, const vesk_ui::widget::Event& event,
                  vesk_ui::widget::Modifiers mods, vesk_ui::state::State& state, bool& handled,
                  double scale);
bool perform_semantic_action(ChatApp& app, std::string_view control_id,
                             const vesk_ui::a11y::SemanticAction& action,
                             vesk_ui::state::State& state);

// The target of the topmost region containing the point.
std::optional<UiTarget> target_at(const ChatApp& app, vesk_ui::Point p);
// A region other than a scrim lies under the point.
bool region_under_pointer(const ChatApp& app, vesk_ui::Point p);

// Keyboard focus over the focus targets: Tab forwards, Shift+Tab backwards.
void move_focus(ChatApp& app, bool backwards);

// A context menu, an emoji picker, an edit history or an attachment picker is open.
bool any_popup_open(const ChatApp& app);

// The drag took the floating call out of the window: store the detached-window request for the
// host (defined with the floating call surface).
void request_detached_call_window(ChatApp& app);

}  // namespace chat
