// The rectangles of the window's panes for one frame, and the named geometry they come from.
// Views, layout, input and tests all take pane geometry from here.
#pragma once

#include "vesk_ui/geometry.hpp"

namespace chat {

namespace geometry {
inline constexpr double kRailWidth = 68;
inline constexpr double kChannelListWidth = 248;
inline constexpr double kSidebarWidth = kRailWidth + kChannelListWidth;  // 316
inline constexpr double kDetailsWidth = 360;
inline constexpr double kHeaderHeight = 60;  // times the scale factor
// Logical widths (window width over max(scale, 1)) below which the layout changes.
inline constexpr double kNarrowBelow = 760;
inline constexpr double kCompactBelow = 1040;
// Composer: heights times the scale factor, margins in logical pixels.
inline constexpr double kComposerMinHeight = 76;
inline constexpr double kComposerMaxHeight = 200;
inline constexpr double kComposerLineAllowance = 19;
inline constexpr double kComposerTextSize = 15;
inline constexpr double kComposerTextInset = 48;
inline constexpr double kComposerMinTextWidth = 40;
inline constexpr double kComposerSideMargin = 14;
inline constexpr double kComposerBottomMargin = 12;
inline constexpr double kListComposerGap = 6;
// Popovers.
inline constexpr double kEmojiPopoverWidth = 320;
inline constexpr double kEmojiPopoverHeight = 617.7142857142857;
inline constexpr double kHistoryPopoverWidth = 380;
inline constexpr double kPopoverMargin = 8;
inline constexpr double kPickerWidth = 360;
inline constexpr double kPickerMinWidth = 220;
inline constexpr double kPickerMargin = 12;
inline constexpr double kPickerComposerGap = 10;
// Scrims dim by up to this much of the scrim colour's alpha.
inline constexpr double kScrimAlpha = 0.55;
// Navigation button.
inline constexpr double kNavButtonInset = 12;
inline constexpr double kNavButtonSize = 32;
// The attached call chrome: left, top, width and height as fractions of the window.
struct Fractions {
  double left, top, width, height;
};
inline constexpr Fractions kAttachedCall{0.505, 0.30, 0.25, 0.23};
// The call panel's chrome beside its surface, and the room it keeps from a pane it moves clear of.
inline constexpr double kAttachedCallChrome = 12;
inline constexpr double kAttachedCallGap = 16;
}  // namespace geometry

// What the pane geometry depends on besides the window and the scale.
struct PaneToggles {
  bool narrow = false;
  bool compact = false;
  bool sidebar_shown = true;     // effective state of the sidebar toggle
  double sidebar_value = 1;      // raw value, 0..1
  double sidebar_eased = 1;      // eased value
  bool details_shown = false;    // effective state of the details toggle
  double details_value = 0;
  double details_eased = 0;
  bool thread_open = false;
  // Height of the main composer's draft text, wrapped to `composer_text_width`.
  double draft_text_height = 0;
};

struct Panes {
  vesk_ui::Rect window;
  double scale = 1;
  bool narrow = false;
  bool compact = false;
  double sidebar_left = 0;
  double content_left = 0;
  double content_right = 0;
  vesk_ui::Rect sidebar;       // rail and channel list, at sidebar_left
  vesk_ui::Rect rail;
  vesk_ui::Rect channel_list;
  vesk_ui::Rect header;
  vesk_ui::Rect message_list;  // clip of the conversation
  vesk_ui::Rect composer;
  vesk_ui::Rect details;
  bool sidebar_painted = false;
  bool details_painted = false;
  double sidebar_scrim = 0;  // scrim strength 0..1 (0: none)
  double details_scrim = 0;
  bool nav_button = false;
  vesk_ui::Rect nav_button_rect;
};

// The width the composer's draft is wrapped to for a window of these panes' content columns.
double composer_text_width(double content_left, double content_right);
// The draft height past which the composer grows no taller, at `scale`.
double composer_text_height_cap(double scale);
// Content columns (left, right) for the toggles, before the composer is known.
std::pair<double, double> content_columns(const vesk_ui::Rect& bounds,
                                          const PaneToggles& toggles);

Panes compute_panes(const vesk_ui::Rect& bounds, double scale, const PaneToggles& toggles);

struct ChatApp;
// The toggles of the app's current state, without the draft's height (which needs the text
// renderer: the views add it).
PaneToggles pane_toggles(const ChatApp& app);

// Popover placement inside the window.
vesk_ui::Rect emoji_popover_rect(const Panes& panes, vesk_ui::Point anchor);
vesk_ui::Rect history_popover_rect(const Panes& panes, vesk_ui::Point anchor, double height);
vesk_ui::Rect attachment_picker_rect(const Panes& panes, double height);

// The attached call chrome inside the window.
vesk_ui::Rect attached_call_rect(const vesk_ui::Rect& bounds);
// The same moved left, as far as the window allows, so that its panel ends clear of `clear_of`
// (the left edge of the details panel when it shows).
vesk_ui::Rect attached_call_rect(const vesk_ui::Rect& bounds, double clear_of);

}  // namespace chat
