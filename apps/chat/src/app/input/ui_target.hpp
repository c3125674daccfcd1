// Everything clickable or focusable in the window, and the hit regions the painters record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vesk_ui/geometry.hpp"

namespace chat {

namespace ui_target {
struct Inbox {
  bool operator==(const Inbox&) const = default;
};
struct CurrentContext {
  bool operator==(const CurrentContext&) const = default;
};
struct Channel {
  std::string id;
  bool operator==(const Channel&) const = default;
};
struct VoiceChannel {
  std::string id;
  bool operator==(const VoiceChannel&) const = default;
};
struct CategoryToggle {
  std::string id;
  bool operator==(const CategoryToggle&) const = default;
};
struct AddChannel {
  std::string workspace, category;
  bool operator==(const AddChannel&) const = default;
};
struct AddCategory {
  std::string workspace;
  bool operator==(const AddCategory&) const = default;
};
struct FocusRename {
  bool operator==(const FocusRename&) const = default;
};
struct Reaction {
  std::string msg, emoji;
  bool operator==(const Reaction&) const = default;
};
struct AddReaction {
  std::string msg;
  vesk_ui::Point anchor;
  bool operator==(const AddReaction&) const = default;
};
struct OpenThread {
  std::string msg;
  bool operator==(const OpenThread&) const = default;
};
struct EditHistory {
  std::string msg;
  vesk_ui::Point anchor;
  bool operator==(const EditHistory&) const = default;
};
struct MessageMenu {
  std::string msg;
  bool operator==(const MessageMenu&) const = default;
};
struct EditSave {
  bool operator==(const EditSave&) const = default;
};
struct EditCancel {
  bool operator==(const EditCancel&) const = default;
};
struct FocusEdit {
  bool operator==(const FocusEdit&) const = default;
};
struct EmojiChoice {
  std::string emoji;
  bool operator==(const EmojiChoice&) const = default;
};
struct FocusMain {
  bool operator==(const FocusMain&) const = default;
};
struct FocusThread {
  bool operator==(const FocusThread&) const = default;
};
struct Send {
  bool operator==(const Send&) const = default;
};
struct JumpToLatest {
  bool operator==(const JumpToLatest&) const = default;
};
struct ComposerEmoji {
  vesk_ui::Point anchor;
  bool operator==(const ComposerEmoji&) const = default;
};
struct Attach {
  bool operator==(const Attach&) const = default;
};
struct AttachPick {
  std::string path;
  bool operator==(const AttachPick&) const = default;
};
struct StartCall {
  bool operator==(const StartCall&) const = default;
};
struct CloseThread {
  bool operator==(const CloseThread&) const = default;
};
struct CallDragHandle {
  bool operator==(const CallDragHandle&) const = default;
};
struct CallParticipantsToggle {
  bool operator==(const CallParticipantsToggle&) const = default;
};
struct CallMute {
  bool operator==(const CallMute&) const = default;
};
struct CallDeafen {
  bool operator==(const CallDeafen&) const = default;
};
struct CallAudioOnly {
  bool operator==(const CallAudioOnly&) const = default;
};
struct CallShareScreen {
  bool operator==(const CallShareScreen&) const = default;
};
struct CallExpand {
  bool operator==(const CallExpand&) const = default;
};
struct CallLeave {
  bool operator==(const CallLeave&) const = default;
};
struct ToggleLeftFlap {
  bool operator==(const ToggleLeftFlap&) const = default;
};
struct ToggleRightFlap {
  bool operator==(const ToggleRightFlap&) const = default;
};
struct Dismiss {
  bool operator==(const Dismiss&) const = default;
};
}  // namespace ui_target

// In declaration order; the index is the target's discriminant.
using UiTarget = std::variant<
    ui_target::Inbox, ui_target::CurrentContext, ui_target::Channel, ui_target::VoiceChannel,
    ui_target::CategoryToggle, ui_target::AddChannel, ui_target::AddCategory,
    ui_target::FocusRename, ui_target::Reaction, ui_target::AddReaction, ui_target::OpenThread,
    ui_target::EditHistory, ui_target::MessageMenu, ui_target::EditSave, ui_target::EditCancel,
    ui_target::FocusEdit, ui_target::EmojiChoice, ui_target::FocusMain, ui_target::FocusThread,
    ui_target::Send, ui_target::JumpToLatest, ui_target::ComposerEmoji, ui_target::Attach,
    ui_target::AttachPick, ui_target::StartCall, ui_target::CloseThread, ui_target::CallDragHandle,
    ui_target::CallParticipantsToggle, ui_target::CallMute, ui_target::CallDeafen,
    ui_target::CallAudioOnly, ui_target::CallShareScreen, ui_target::CallExpand,
    ui_target::CallLeave, ui_target::ToggleLeftFlap, ui_target::ToggleRightFlap,
    ui_target::Dismiss>;

static_assert(std::variant_size_v<UiTarget> == 37);

struct HitRegion {
  vesk_ui::Rect rect;
  UiTarget target;
  bool operator==(const HitRegion&) const = default;
};

class ChatApp;

// What the accessibility tree and keyboard focus see of a target: its label, rectangle, the
// toolkit's accessibility role code and whether it shows as pressed.
struct SyntheticControl {
  UiTarget target;
  std::string label;
  vesk_ui::Rect rect;
  std::uint8_t role = 0;
  bool pressed = false;
  bool operator==(const SyntheticControl&) const = default;
};

// The member's name, and for MessageMenu its message id quoted: `MessageMenu { msg: "m_1" }`.
std::string debug_text(const UiTarget& target);
// The stable id the accessibility layer addresses a target by.
std::string control_id(const UiTarget& target);
// None for the pointer-only targets (MessageMenu, CallDragHandle, Dismiss) and for a channel
// the view model no longer holds.
std::optional<SyntheticControl> synthetic_control(const ChatApp& app, const HitRegion& region);
// The controls of the last frame's regions in paint order, the first of each control id only.
std::vector<SyntheticControl> focus_targets(const ChatApp& app);
// The same over a frame's own regions (the focus ring reads the regions it was painted with).
std::vector<SyntheticControl> focus_targets(const ChatApp& app, std::span<const HitRegion> regions);

}  // namespace chat
