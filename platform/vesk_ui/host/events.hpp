// SDL's events as the widget sees them, and the system clipboard for the text editors.
#pragma once

#include <SDL.h>

#include <optional>
#include <utility>

#include "vesk_ui/widget/event.hpp"

namespace vesk_ui::host {

// Key presses and releases with their modifiers, committed text, pointer motion, buttons, the
// wheel and the pointer leaving the window; none for events the widget does not see. Positions
// are window pixels (SDL window coordinates times `pixel_ratio`); the widget divides them by its
// scale factor.
std::optional<std::pair<widget::Event, widget::Modifiers>> translate_event(const SDL_Event& e,
                                                                           double pixel_ratio);
widget::Modifiers translate_mods(std::uint16_t sdl_mods);

// Installs SDL's clipboard for the text editors while alive.
class ClipboardScope {
 public:
  ClipboardScope();
  ~ClipboardScope();
  ClipboardScope(const ClipboardScope&) = delete;
  ClipboardScope& operator=(const ClipboardScope&) = delete;
};

}  // namespace vesk_ui::host
