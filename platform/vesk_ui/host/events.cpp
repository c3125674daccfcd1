/*
 * Turns SDL events into widget events paired with widget modifier flags, scaling positions by the
 * caller's pixel ratio, and installs SDL's clipboard for the text editors. translate_event picks a
 * case by event type and uses the private helpers to map keys and buttons. Events with no widget
 * counterpart come back empty, and the caller drops them.
 */
#include "vesk_ui/host/events.hpp"

#include <string>

#include "vesk_ui/text_input/text_input.hpp"

namespace vesk_ui::host {

// Each KMOD_ mask here covers both the left and right keys, so either side sets the flag; Num Lock
// and Mode are dropped.
widget::Modifiers translate_mods(std::uint16_t m) {
  widget::Modifiers out = 0;
  if (m & KMOD_SHIFT) out |= widget::kShift;
  if (m & KMOD_CTRL) out |= widget::kControl;
  if (m & KMOD_ALT) out |= widget::kAlt;
  if (m & KMOD_GUI) out |= widget::kSuper;
  if (m & KMOD_CAPS) out |= widget::kCapsLock;
  return out;
}

namespace {

std::optional<widget::NamedKey> named_key(SDL_Keycode k) {
  using N = widget::NamedKey;
  switch (k) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return N::Enter;
    case SDLK_TAB:
      return N::Tab;
    case SDLK_ESCAPE:
      return N::Escape;
    case SDLK_BACKSPACE:
      return N::Backspace;
    case SDLK_DELETE:
      return N::Delete;
    case SDLK_INSERT:
      return N::Insert;
    case SDLK_UP:
      return N::ArrowUp;
    case SDLK_DOWN:
      return N::ArrowDown;
    case SDLK_LEFT:
      return N::ArrowLeft;
    case SDLK_RIGHT:
      return N::ArrowRight;
    case SDLK_HOME:
      return N::Home;
    case SDLK_END:
      return N::End;
    case SDLK_PAGEUP:
      return N::PageUp;
    case SDLK_PAGEDOWN:
      return N::PageDown;
    default:
      break;
  }
  // Relies on SDL's F1 to F12 keycodes being consecutive, and on the widget's F keys being in the
  // same order: SDLK_F5 gives F1 + 4.
  if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<N>(int(N::F1) + (k - SDLK_F1));
  return std::nullopt;
}

widget::MouseButton mouse_button(std::uint8_t b) {
  switch (b) {
    case SDL_BUTTON_RIGHT:
      return widget::MouseButton::Secondary;
    case SDL_BUTTON_MIDDLE:
      return widget::MouseButton::Middle;
    case SDL_BUTTON_X1:
      return widget::MouseButton::Back;
    case SDL_BUTTON_X2:
      return widget::MouseButton::Forward;
    default:
      // Left, and any button not listed above, counts as Primary.
      return widget::MouseButton::Primary;
  }
}

}  // namespace

std::optional<std::pair<widget::Event, widget::Modifiers>> translate_event(const SDL_Event& e,
                                                                           double pixel_ratio) {
  // Comes from SDL's current state; key events replace it with the modifiers they carry.
  widget::Modifiers mods = translate_mods(SDL_GetModState());
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      widget::KeyEvent k;
      k.named = named_key(e.key.keysym.sym);
      // Printable ASCII keycodes become one-character strings: 'a' (97) gives "a". Other unnamed
      // keys, such as a lone Shift, yield no event.
      if (!k.named && e.key.keysym.sym >= 32 && e.key.keysym.sym < 127)
        k.character = std::string(1, static_cast<char>(e.key.keysym.sym));
      if (!k.named && k.character.empty()) return std::nullopt;
      k.pressed = e.type == SDL_KEYDOWN;
      k.repeat = e.key.repeat != 0;
      return std::pair{widget::Event{k}, translate_mods(e.key.keysym.mod)};
    }
    case SDL_TEXTINPUT:
      return std::pair{widget::Event{widget::TextEvent{e.text.text}}, mods};
    case SDL_MOUSEMOTION:
      return std::pair{
          widget::Event{widget::PointerMove{e.motion.x * pixel_ratio, e.motion.y * pixel_ratio}},
          mods};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      widget::PointerButton b;
      b.button = mouse_button(e.button.button);
      b.pressed = e.type == SDL_MOUSEBUTTONDOWN;
      b.x = e.button.x * pixel_ratio;
      b.y = e.button.y * pixel_ratio;
      b.clicks = e.button.clicks;
      return std::pair{widget::Event{b}, mods};
    }
    case SDL_MOUSEWHEEL: {
      widget::Wheel w;
      // Negated when the system reports flipped scrolling, so a positive value means the same
      // direction either way.
      double flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
      w.unit = widget::Wheel::Unit::Line;
      w.dx = e.wheel.preciseX * flip;
      w.dy = e.wheel.preciseY * flip;
      // Uses SDL's current pointer position in window coordinates, scaled like the other
      // positions, rather than any position carried by the wheel event.
      int mx = 0, my = 0;
      SDL_GetMouseState(&mx, &my);
      w.x = mx * pixel_ratio;
      w.y = my * pixel_ratio;
      return std::pair{widget::Event{w}, mods};
    }
    case SDL_WINDOWEVENT:
      // Only the pointer leaving the window is passed on; every other window event yields nothing.
      if (e.window.event == SDL_WINDOWEVENT_LEAVE)
        return std::pair{widget::Event{widget::PointerLeave{}}, mods};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}


namespace {

class SdlClipboard final : public widget::text_input::Clipboard {
 public:
  std::string get_text() override {
    char* text = SDL_GetClipboardText();
    // A null result from SDL becomes an empty string. SDL's buffer is copied before it is freed.
    std::string out = text ? text : "";
    SDL_free(text);
    return out;
  }
  void set_text(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
};

// There is one instance, and every ClipboardScope installs this same one.
SdlClipboard sdl_clipboard;

}  // namespace

ClipboardScope::ClipboardScope() { widget::text_input::set_clipboard(&sdl_clipboard); }
// Clears the clipboard rather than restoring an earlier one.
ClipboardScope::~ClipboardScope() { widget::text_input::set_clipboard(nullptr); }

}  // namespace vesk_ui::host
