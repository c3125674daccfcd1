// What the window's loop asks of an accessibility bridge (the AT-SPI one is vesk_ui/atspi). All
// calls come from the UI thread.
#pragma once

namespace vesk_ui::state {
class State;
}

namespace vesk_ui::widget {
class Widget;
}

namespace vesk_ui::host {

class Overlay;

// Where the main window is, for the screen extents of the nodes.
struct WindowPlacement {
  int x = 0, y = 0;           // the client area's top left on the screen, device pixels
  int width = 0, height = 0;  // device pixels
  double scale = 1;           // device pixels per logical pixel
  bool active = false;        // the window has the keyboard focus
  bool operator==(const WindowPlacement&) const = default;
};

class AccessibilityBridge {
 public:
  virtual ~AccessibilityBridge() = default;
  // Answers what assistive technology asked since the last call; its actions and focus requests
  // reach the widget here, between turns. True when one of them was performed: a frame is due.
  virtual bool serve(widget::Widget& widget, state::State& state) = 0;
  // The loop is about to sleep: the bridge calls nudge_ui() once a request arrives.
  virtual void before_sleep() = 0;
  // After each presented frame: brings the published tree in step with the window's: the widget's
  // tree, with the nodes of an open overlay (the command palette) when there is one.
  virtual void publish(const widget::Widget& widget, const Overlay* overlay,
                       const WindowPlacement& window) = 0;
};

}  // namespace vesk_ui::host
