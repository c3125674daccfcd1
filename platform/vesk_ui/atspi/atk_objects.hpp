// The ATK objects that stand for the published nodes, read by the at-spi2 ATK bridge. Each
// object reads its node from the mirror; the announcements turn the mirror's changes into ATK
// signals, which the bridge sends on the bus only while some client listens.
#pragma once

#include <string>

#include "vesk_ui/atspi/mirror.hpp"
#include "vesk_ui/host/accessibility.hpp"

typedef struct _AtkObject AtkObject;

namespace vesk_ui::atspi {

// What the objects ask of the host when assistive technology acts on them (on the UI thread,
// while the host serves the bus).
class Actions {
 public:
  virtual ~Actions() = default;
  // The node's default action; false when it has none or the widget refused.
  virtual bool activate(const Published& p) = 0;
  // Moves the program's focus to the node.
  virtual bool focus(const Published& p) = 0;
  // Replaces the text of an input.
  virtual bool set_text(const Published& p, std::string text) = 0;
  virtual const host::WindowPlacement& placement() const = 0;
};

// The published node's object; the mirror keeps it in `p.handle`.
AtkObject* make_object(Published& p, Actions& actions);
// The node is gone: its object turns defunct and is let go.
void drop_object(Published& p);
// Signals what changed between `before` and the node now.
void announce_change(Published& p, const a11y::AccessNode& before);
void announce_child(Published& parent, std::size_t index, Published& child, bool added);
// The window gained or lost the keyboard focus.
void announce_window_active(Published& window, bool active);

// Makes `application` the root that ATK hands the bridge, with our toolkit's name.
void install_root(AtkObject* application);

// The number of characters before byte `byte` of `text` (UTF-8), clamped to the text.
long char_offset(const std::string& text, std::size_t byte);

}  // namespace vesk_ui::atspi
