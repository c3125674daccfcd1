// The geometry of the call on screen: who is in the roster, who presents, where the tiles, the
// stage and the control bar go. Pure functions of the app's state, shared by the call views,
// input and tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/input/ui_target.hpp"
#include "vesk_ui/geometry.hpp"

namespace chat {

class ChatApp;

// A bar label as measured: its text and the button width it needs.
struct MeasuredLabel {
  std::string text;
  double width = 0;
  bool operator==(const MeasuredLabel&) const = default;
};

// Lengths of the call's control bar and header; the expanded call renews them from the theme.
struct CallBarMetrics {
  // One per id of kCallBarLabelIds, once measured.
  std::optional<std::vector<MeasuredLabel>> labels;
  double button_height = 32;
  double gap = 8;
  double padding = 12;
  double side_margin = 24;
  // Title line, subtitle line, title offset, line gap, area gap: their sum is the distance from
  // the window's top to the call area.
  std::array<double, 5> header{25, 15, 24, 4, 8};
  bool operator==(const CallBarMetrics&) const = default;
};

// What the metrics were measured with: the text renderer, the scale factor's bits and the
// translations' revision.
struct CallBarMetricsKey {
  bool valid = false;
  std::uint32_t renderer = 0;
  std::uint32_t scale_bits = 0;
  std::uint64_t revision = 0;
  bool operator==(const CallBarMetricsKey&) const = default;
};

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
// The local user talks only while the microphone is open and has not failed.
std::vector<RosterEntry> call_roster(const ChatApp& app);
// The local microphone sends: not muted, and not found missing or failed.
bool local_mic_live(const ChatApp& app);
// The one notice the call shows: the media pump's status, else what is wrong with the devices.
std::optional<std::string> call_notice(const ChatApp& app);
// Who shares a screen: the local user while sharing, else the first sharing member.
std::optional<std::string> call_presenter(const ChatApp& app);
// The call channel's name, or "Call" when the channel is not known.
std::string call_channel_title(const ChatApp& app);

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

// The area of the expanded call between its header and its control bar; the second form takes
// the bar the frame already laid out.
vesk_ui::Rect call_stage_rect(const ChatApp& app);
vesk_ui::Rect call_stage_rect(const ChatApp& app, const CallBar& bar);

struct TileLayout {
  std::vector<vesk_ui::Rect> tiles;
  std::optional<vesk_ui::Rect> stage;  // set while someone presents
};
// `n` tiles in a grid filling `area` with the best-scoring column count.
std::vector<vesk_ui::Rect> grid_tiles(const vesk_ui::Rect& area, std::size_t n);
// The presenter's stage over a strip of `n` tiles.
TileLayout stage_tiles(const vesk_ui::Rect& area, std::size_t n);
TileLayout layout_call_tiles(const ChatApp& app, std::size_t n);
// The same within an `area` already computed by call_stage_rect.
TileLayout layout_call_tiles(const ChatApp& app, std::size_t n, const vesk_ui::Rect& area);
// Where the local user's tile is in the expanded call: the first tile, else the stage, else the
// whole call area.
vesk_ui::Rect local_tile_rect(const ChatApp& app);
vesk_ui::Rect local_tile_rect(const TileLayout& layout, const vesk_ui::Rect& area);

// The compact panel's rectangle: the floating surface widened for the title band and the dock.
vesk_ui::Rect floating_call_hit_rect(const ChatApp& app);

}  // namespace chat
