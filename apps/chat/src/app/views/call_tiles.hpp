// The pieces the call views are made of: video tiles and their badges, the round bar button.
#pragma once

#include <string_view>

#include "app/call/call_layout.hpp"
#include "app/frame.hpp"

namespace chat {

class ChatApp;

// A member's tile: their camera picture when one arrived, else their avatar over "Camera off"
// (audio only) or "No video"; then the talking outline, the mic badge and the sharing badge.
void paint_video_tile(Frame& f, const ChatApp& app, const vesk_ui::Rect& tile,
                      const RosterEntry& entry);
// The local user's tile without a camera picture.
void paint_camera_off_tile(Frame& f, const ChatApp& app, const vesk_ui::Rect& tile);
// The last decoded camera picture of `user` painted to cover `tile`; false when none arrived.
bool paint_camera_picture(Frame& f, const ChatApp& app, std::string_view user,
                          const vesk_ui::Rect& tile, double radius);
// The local user's own picture: the call's video player draws its self view where layout put it
// (over `tile`), else the camera-off tile fills `tile`.
void paint_own_picture(Frame& f, const ChatApp& app, const vesk_ui::Rect& tile, double radius);
// The "Live · …" pill at the stage's top left.
void paint_local_screen_tile(Frame& f, const vesk_ui::Rect& stage, std::string_view presenter_name,
                             bool local);
// The call's notice (call_notice), if any, along the top of the local user's tile.
void paint_call_notice(Frame& f, const ChatApp& app, const vesk_ui::Rect& tile);
// The name pill in a tile's bottom-left corner.
void paint_mic_badge(Frame& f, const vesk_ui::Rect& tile, std::string_view name, bool muted);
// The monitor glyph at a sharing member's tile's top-right corner.
void paint_sharing_badge(Frame& f, const vesk_ui::Rect& tile);
// One button of the expanded call's bar.
void paint_round_call_button(Frame& f, const CallButton& button, bool hovered);

}  // namespace chat
