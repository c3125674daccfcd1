// Something the host lays over the app's window (the command palette): it sees input before the
// app, works between turns with the app and its state, and paints above the app's frame.
#pragma once

#include <optional>

#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::host {

class Overlay {
 public:
  virtual ~Overlay() = default;

  // An input event before the app sees it; true when the overlay used it (the app never sees it).
  virtual bool handle_event(const widget::Event& event, widget::Modifiers mods, widget::Widget& app,
                            state::State& state, double scale) = 0;
  // Before every turn, on the UI thread: take in answers that arrived meanwhile.
  virtual void before_turn(widget::Widget& app, state::State& state) = 0;
  // Paints over the app's frame of `logical` size.
  virtual void paint(widget::PaintCtx& ctx, Size logical) = 0;
  // The overlay's accessibility nodes, placed beside the app's tree; none while hidden.
  virtual std::optional<a11y::AccessNode> accessibility() const = 0;
  // True once after something asked to bring the window to the front.
  virtual bool take_raise_request() { return false; }
};

// The window's whole accessibility tree: the app's root with the overlay's node appended to its
// children (the overlay alone, or the app's tree alone, when the other has none).
std::optional<a11y::AccessNode> window_accessibility(const widget::Widget& app,
                                                     const Overlay* overlay);

}  // namespace vesk_ui::host
