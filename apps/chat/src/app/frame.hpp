// What every view paints with and what painting measures. A view reads the app (const), paints
// through the frame's painter and writes only the frame's outputs; `draw` copies the outputs back
// into the app once the frame is complete.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/call/call_layout.hpp"
#include "vesk_ui/shared_blob.hpp"
#include "app/input/ui_target.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/text/text_render.hpp"
#include "vesk_ui/theme/theme.hpp"

namespace chat {

// The message list's scroll state after this frame.
struct ScrollOutput {
  double scroll_offset = 0;
  double content_height = 0;
  bool at_bottom = true;
  bool reveal_pending = false;
};

// A composer as this frame painted it: its input's rectangle and whether it has the keyboard; no
// rectangle when the view-only banner took its place.
struct ComposerOutput {
  std::optional<vesk_ui::Rect> input;
  bool active = false;
};

struct FrameOutputs {
  // In paint order: a later region lies above an earlier one.
  std::vector<HitRegion> hit_regions;
  // Set by the message list when the channel has messages.
  std::optional<ScrollOutput> scroll;
  // Something painted moves on its own: the next frame would differ without new input.
  bool animating = false;
  // The focus index named no focus target of this frame.
  bool stale_focus = false;
  // Where the message-edit and rename inputs were laid out this frame.
  std::optional<vesk_ui::Rect> edit_field_rect;
  std::optional<vesk_ui::Rect> rename_field_rect;
  std::optional<ComposerOutput> composer;
  std::optional<ComposerOutput> thread_composer;
  // The attachments of the messages the list painted, in paint order.
  std::vector<vesk_ui::SharedBlob> shown_blobs;
};

struct Frame {
  vesk_ui::paint::Painter& painter;
  const vesk_ui::theme::Theme& theme;
  const vesk_ui::text_render::TextRenderer& text;
  FrameOutputs out;

  double scale() const { return theme.scale_factor; }
  void hit(const vesk_ui::Rect& rect, UiTarget target) {
    out.hit_regions.push_back(HitRegion{rect, std::move(target)});
  }
  // An opaque surface is about to be painted over `rect`: what was recorded wholly under it can
  // be neither clicked nor focused (nor reached by assistive technology).
  void cover(const vesk_ui::Rect& rect) {
    std::erase_if(out.hit_regions, [&](const HitRegion& r) {
      return r.rect.x0 >= rect.x0 && r.rect.y0 >= rect.y0 && r.rect.x1 <= rect.x1 &&
             r.rect.y1 <= rect.y1;
    });
  }
};

}  // namespace chat
