// The interface between the host and the app's root widget. The host calls, every turn:
// sync, build_layout, its layout pass, apply_layout, draw_with_presence; input goes to
// handle_event between turns, and pump runs between them when asked for by wake_pump or at the pace
// of pump_interval. Every operation has a default, so an app fills only what it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_actions/encoded.hpp"
#include "vesk_actions/resource.hpp"
#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/shared_blob.hpp"
#include "vesk_ui/host/app_ports.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/widget/permissions.hpp"
#include "vesk_ui/widget/presence.hpp"
#include "vesk_ui/search/provider.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"
#include "vesk_ui/widget/event.hpp"
#include "vesk_ui/widget/layout.hpp"

namespace vesk_ui::state {
class State;
}

namespace vesk_ui::floating_surface {
class FloatingCallHost;
}

namespace vesk_ui::widget {

// What a frame paints with: the painter (its transform maps logical pixels to scene units), the
// theme and the text renderer.
struct PaintCtx {
  paint::Painter& painter;
  const theme::Theme& theme;
  const text_render::TextRenderer& text;
};

// How an operation handed to the app ended: 0 carried out, -1 not the app's to carry out (nothing
// changed), -2 refused with `error` (nothing changed).
struct OperationStatus {
  int code = -1;
  std::optional<std::string> error;

  bool operator==(const OperationStatus&) const = default;
};
inline constexpr int kOperationHandled = 0;
inline constexpr int kOperationNotHandled = -1;
inline constexpr int kOperationRefused = -2;
// An action the app carried out that changed nothing (perform_app_action).
inline constexpr int kOperationUnchanged = 1;

// The operation type of an invoked action spec as the host passes it (above 2 counts as View).
inline constexpr std::uint8_t operation_type_code(vesk_actions::OperationType type) {
  switch (type) {
    case vesk_actions::OperationType::Action:
      return 0;
    case vesk_actions::OperationType::Effect:
      return 1;
    case vesk_actions::OperationType::View:
      return 2;
  }
  return 2;
}

class Widget {
 public:
  virtual ~Widget() = default;

  virtual std::string_view name() const { return "Widget"; }

  // The side channels to the host (vesk_ui/host/app_ports.hpp); none by default.
  virtual host_messages::HostMessagePort* host_message_port() { return nullptr; }
  // The floating call surface the host may show in a window of its own; none by default.
  virtual floating_surface::FloatingCallHost* floating_call_host() { return nullptr; }
  virtual const floating_surface::FloatingCallHost* floating_call_host() const { return nullptr; }
  virtual realtime_continuity::CallContinuityPort* call_continuity_port() { return nullptr; }

  // Once per turn before layout: take in what happened outside input handling.
  virtual void sync(state::State& /*state*/) {}
  // Once, when the program ends in order (the window closed), before its last save and before
  // the members are sent what changed: the app's final writes to the document.
  virtual void closing(state::State& /*state*/) {}

  // Adds this widget's nodes to the tree and returns its root node. The default is one node
  // filling its parent, bound to this widget.
  virtual std::expected<layout::NodeId, layout::LayoutError> build_layout(layout::LayoutTree& tree);
  // Receives the computed layout of `node`; (x, y) is the parent's origin in window coordinates.
  virtual void apply_layout(const layout::LayoutTree& /*tree*/, layout::NodeId /*node*/,
                            double /*x*/, double /*y*/) {}
  // The rectangle the last apply_layout gave (x0, y0, x1, y1).
  virtual Rect app_bounds() const { return {}; }

  virtual void draw(PaintCtx& /*ctx*/, state::State& /*state*/) {}
  // The host's painting entry: the default ignores presence and permissions.
  virtual void draw_with_presence(PaintCtx& ctx, state::State& state,
                                  const presence::PresenceCtx& /*presence*/,
                                  const permissions::PermissionContext& /*permissions*/) {
    draw(ctx, state);
  }

  // Routes one event; sets `handled` when consumed. `scale` converts window pixels to logical.
  virtual void handle_event(const Event& /*event*/, Modifiers /*mods*/, state::State& /*state*/,
                            bool& /*handled*/, double /*scale*/) {}

  virtual std::optional<a11y::AccessNode> accessibility() const { return std::nullopt; }
  virtual bool perform_semantic_action(std::string_view /*control_id*/,
                                       const a11y::SemanticAction& /*action*/,
                                       state::State& /*state*/) {
    return false;
  }
  // Synthetic accessibility entries (kind, index): their rectangle, and focusing one.
  virtual std::optional<Rect> synthetic_accessibility_rect(int /*kind*/,
                                                           std::size_t /*index*/) const {
    return std::nullopt;
  }
  virtual bool focus_synthetic_accessibility(int /*kind*/, std::size_t /*index*/) { return false; }

  virtual bool has_open_popup() const { return false; }
  virtual std::optional<Rect> popup_rect() const { return std::nullopt; }
  virtual std::vector<std::string> operation_namespaces() const { return {}; }

  // Work between frames at its own pace, run when a wake_pump (vesk_ui/host/wake.hpp) arrives and
  // no frame is due for anything else. True when the window would now look different, and the
  // host then runs a whole turn and paints it. The default asks for that every time.
  virtual bool pump(state::State& /*state*/) { return true; }
  // How often the host runs pump on its own clock while no frame is due: work that keeps a pace
  // (call media) names it here instead of waking the host from a thread of its own. None for no
  // paced pumps; asked before every sleep, so the pace may start and stop at any time.
  virtual std::optional<std::chrono::milliseconds> pump_interval() const { return std::nullopt; }

  // The operation hook: the host hands in an action whose payload kind is one of
  // operation_namespaces() for the app to carry out itself.
  virtual OperationStatus perform_operation_status(std::uint8_t /*operation_type*/,
                                                   const vesk_actions::EncodedAction& /*action*/,
                                                   state::State& /*state*/) {
    return {};
  }
  // The app's own road for an action of a kind it decodes itself, so that a change chosen in the
  // host (the palette) is made as the same change from the window: 0 carried out, 1 carried out
  // but nothing changed, -2 refused with the reason (nothing changed), -1 (the default) leaves it
  // to the host's executor.
  virtual OperationStatus perform_app_action(const vesk_actions::EncodedAction& /*action*/,
                                             state::State& /*state*/) {
    return {};
  }
  // An Effect the app carried out may finish later (a file read on a worker thread): none while
  // the last one it started is under way, then how it ended. The default: done at once.
  virtual std::optional<OperationStatus> effect_outcome() const {
    return OperationStatus{kOperationHandled, std::nullopt};
  }
  // True while the app's search providers answer from part of what it holds (it is still being
  // read in); providers asked for again once this is false answer from all of it.
  virtual bool search_incomplete() const { return false; }
  // The app's objects and their actions, for the host's palette and search.
  virtual std::vector<vesk_actions::Resource> app_resource_tree(
      const state::State& /*state*/) const {
    return {};
  }
  virtual std::optional<vesk_actions::Resource> resolve_app_resource(
      const state::State& /*state*/, std::string_view /*path*/) const {
    return std::nullopt;
  }
  // The app's search providers, built from what it shows now; none by default.
  virtual std::vector<std::unique_ptr<search::provider::SearchProvider>> search_provider() const {
    return {};
  }

  // True when another frame is needed soon (animation, pending images); the host sleeps
  // otherwise.
  virtual bool needs_animation_frame() const { return false; }
  // True once after the widget asked for one more turn.
  virtual bool take_refresh_request() { return false; }

  // The contents the document refers to (attachments), the first to fetch first: what the window
  // shows, then the rest newest first. The host fetches the missing ones from members and sends
  // members only these. The revision changes whenever the list may have; the host asks for the
  // list only then.
  virtual std::uint64_t shared_blobs_revision() const { return 0; }
  virtual std::vector<SharedBlob> shared_blobs() const { return {}; }
};

}  // namespace vesk_ui::widget
