// The look of the window: colour roles and metrics. One dark theme is built in.
#pragma once

#include "vesk_ui/color.hpp"
#include "vesk_ui/theme/colors.hpp"

namespace vesk_ui::theme {

struct Theme {
  // Colour roles.
  Color window_background;
  Color panel;
  Color rail;
  Color popover;
  Color card;
  Color accent;
  Color highlight;
  Color link;
  Color text;
  Color muted;
  Color edit_stroke;
  Color screen_glyph;
  Color scrim;
  Color online;
  Color idle;
  Color danger;       // fills that carry white text (Leave, badges)
  Color danger_text;  // danger written on the dark surfaces (statuses, destructive items)
  Color offline;
  Color avatar4;
  Color avatar5;
  Color popover_shadow;  // the soft shadow under popovers and menus
  Color panel_border;    // the outline of popovers and floating panels

  // Metrics in logical pixels.
  float gap = 6;                    // small gap G
  float line_spacing = 4;           // L
  float padding = 10;               // P
  float inset = 12;                 // I
  float margin = 16;                // M
  float header_button_height = 32;  // B
  float header_button_text_size = 13;
  float title_text_size = 17;
  float min_control_height = 28;

  float scale_factor = 1.0f;  // device pixels per logical pixel
  float text_scale = 1.0f;    // multiplies text sizes

  // Motion: duration in seconds and a cubic-bezier easing (x1, y1, x2, y2).
  float motion_seconds = 0.22f;
  float easing[4] = {0.2f, 0.0f, 0.0f, 1.0f};

  static Theme dark();

  // The palette tokens of this theme.
  tokens::colors::Colors colors() const;
  // A text colour readable on `background`: near-white on dark fills, near-black on light ones.
  Color on_surface(const Color& background) const;
};

}  // namespace vesk_ui::theme
