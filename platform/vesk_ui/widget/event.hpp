// Input events as the host delivers them to widgets, in logical or window pixels as noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vesk_ui::widget {

// Modifier bits.
using Modifiers = std::uint32_t;
inline constexpr Modifiers kAlt = 1u << 0;
inline constexpr Modifiers kSuper = 1u << 1;
inline constexpr Modifiers kShift = 1u << 2;
inline constexpr Modifiers kCapsLock = 1u << 3;
inline constexpr Modifiers kControl = 1u << 5;

enum class NamedKey : std::uint8_t {
  Enter,
  Tab,
  Escape,
  Backspace,
  Delete,
  Insert,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Home,
  End,
  PageUp,
  PageDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

// A key press or release: a named key, or a character key (its text without modifiers, such as
// "a" or " ").
struct KeyEvent {
  std::optional<NamedKey> named;
  std::string character;
  bool pressed = true;
  bool repeat = false;
  bool is(NamedKey k) const { return named && *named == k; }
};

// Committed text (after the input method).
struct TextEvent {
  std::string text;
};

// Pointer positions are window pixels; divide by the scale factor for logical pixels.
struct PointerMove {
  double x = 0, y = 0;
};

enum class MouseButton : std::uint8_t { Primary, Secondary, Middle, Back, Forward };

struct PointerButton {
  MouseButton button = MouseButton::Primary;
  bool pressed = true;
  double x = 0, y = 0;
  int clicks = 1;
};

// Positive dy scrolls towards the top of a document (older messages).
struct Wheel {
  enum class Unit : std::uint8_t { Line, Pixel };
  Unit unit = Unit::Line;
  double dx = 0, dy = 0;
  double x = 0, y = 0;  // pointer position in window pixels
};

struct PointerLeave {};

using Event = std::variant<KeyEvent, TextEvent, PointerMove, PointerButton, Wheel, PointerLeave>;

}  // namespace vesk_ui::widget
