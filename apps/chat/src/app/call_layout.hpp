// The geometry of the call on screen: who is in the roster, who presents, where the tiles, the
// stage and the control bar go. Pure functions of the app's state, shared by the call views,
// input and tests.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_target.hpp"
#include "vesk_ui/geometry.hpp"

namespace chat {

class ChatApp;
struct CallBarMetrics;

// One member of the call as the call views show them.
struct RosterEntry {
  std::string user;
  bool talking = false;
  bool muted = false;
  bool audio_only = false;
  bool sharing = false;
  bool operator==(const RosterEntry&) const = default;
};

// The local user first, then the other members of the current call channel in document order.
std::vector<RosterEntry> call_roster(const ChatApp& app);
// Who shares a screen: the local user while sharing, else the first sharing member.
std::optional<std::string> call_presenter(const ChatApp& app);

// One button of the expanded call's control bar.
struct CallButton {
  std::string label;
  bool active = false;
  bool danger = false;
  bool enabled = true;
  UiTarget target;
  vesk_ui::Rect rect;
};

struct CallBar {
  vesk_ui::Rect rect;
  std::vector<CallButton> buttons;
};

// The Fluent ids whose labels the control bar measures, in the order of the metrics' widths.
inline constexpr std::array<std::string_view, 7> kCallBarLabelIds{
    "chat-call-mute",       "chat-call-unmute",   "chat-call-deafen", "chat-call-undeafen",
    "chat-call-audio-only", "chat-call-collapse", "chat-call-leave"};

// The width of a bar button for the label of `fluent_id`: its measured width when the metrics
// hold one, else 8 per character + 26.
double call_button_width(const CallBarMetrics& metrics, std::string_view fluent_id,
                         std::string_view label);
// The five buttons laid out in rows, and the bar around them.
CallBar call_control_buttons(const ChatApp& app);

// The area of the expanded call between its header and its control bar.
vesk_ui::Rect call_stage_rect(const ChatApp& app);

struct TileLayout {
  std::vector<vesk_ui::Rect> tiles;
  std::optional<vesk_ui::Rect> stage;  // set while someone presents
};
// `n` tiles in a grid filling `area` with the best-scoring column count.
std::vector<vesk_ui::Rect> grid_tiles(const vesk_ui::Rect& area, std::size_t n);
// The presenter's stage over a strip of `n` tiles.
TileLayout stage_tiles(const vesk_ui::Rect& area, std::size_t n);
TileLayout layout_call_tiles(const ChatApp& app, std::size_t n);
// Where the local user's tile is in the expanded call.
vesk_ui::Rect local_tile_rect(const ChatApp& app);

// The compact panel's rectangle: the floating surface widened for the title band and the dock.
vesk_ui::Rect floating_call_hit_rect(const ChatApp& app);

}  // namespace chat
