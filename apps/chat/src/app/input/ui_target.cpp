/*
 * Turns the window's hit targets into what accessibility and keyboard focus see: a stable id, a
 * debug name, and a labelled control with a role and a pressed state read from the ChatApp view
 * model. Painters record HitRegions each frame. focus_targets walks them in order, asks control_of
 * for a control per region, and keeps only the first region of each control_id, so a target
 * painted twice is focused once. Labels and pressed states are rebuilt from current app state on
 * every call, so they follow unread counts, reactions and call flags without any cache.
 * Pointer-only targets, and channels the view model no longer holds, yield no control and drop out
 * of the focus list.
 */
#include "app/input/ui_target.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/chat_app.hpp"
#include "identity/text.hpp"

namespace chat {

namespace {

namespace t = ui_target;

// Role codes of the toolkit's accessibility role enumeration, passed through unchanged.
constexpr std::uint8_t kRoleTab = 6;
constexpr std::uint8_t kRoleLink = 9;
constexpr std::uint8_t kRoleButton = 17;
constexpr std::uint8_t kRoleToggle = 18;
constexpr std::uint8_t kRoleTextInput = 25;
constexpr std::uint8_t kRoleMultilineInput = 26;

// Indexed by UiTarget::index(), so the order must match the variant's declaration order exactly;
// the static_assert below catches a count mismatch but not a reordering, which would silently give
// targets the wrong debug names and fallback ids.
constexpr const char* kMemberNames[] = {
    "Inbox",         "CurrentContext",   "Channel",
    "VoiceChannel",  "CategoryToggle",   "AddChannel",
    "AddCategory",   "FocusRename",      "Reaction",
    "AddReaction",   "OpenThread",       "EditHistory",
    "MessageMenu",   "EditSave",         "EditCancel",
    "FocusEdit",     "EmojiChoice",      "FocusMain",
    "FocusThread",   "Send",             "JumpToLatest",
    "ComposerEmoji", "Attach",           "AttachPick",
    "StartCall",     "CloseThread",      "CallDragHandle",
    "CallParticipantsToggle", "CallMute", "CallDeafen",
    "CallAudioOnly", "CallShareScreen",  "CallExpand",
    "CallLeave",     "ToggleLeftFlap",   "ToggleRightFlap",
    "Dismiss"};
static_assert(std::size(kMemberNames) == std::variant_size_v<UiTarget>);

// A string as a debug listing quotes it: in double quotes with backslash escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Cast to unsigned so bytes above 0x7f compare as 128 to 255 rather than as negatives; they
    // then fall to the default branch and are copied as is, so UTF-8 text passes through
    // unescaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string channel_glyph(ChannelKind kind) { return kind == ChannelKind::Voice ? "🔊" : "#"; }

// Builds glyph, name, optional workspace, optional unread count, e.g. a text channel "general" in
// inbox mode from workspace "Design" with 3 unread reads "# general, from Design, 3 unread";
// outside inbox mode the workspace part is left out.
std::string channel_label_of(const ChatApp& app, const Channel& c) {
  std::string label = channel_glyph(c.kind) + " " + c.name;
  if (app.inbox_mode) {
    auto ws = std::find_if(app.workspace_list.begin(), app.workspace_list.end(),
                           [&](const Workspace& w) { return w.id == c.workspace; });
    // A channel whose workspace id is not in workspace_list still gets a "from" part, using the
    // fixed fallback name.
    label += ", from " + (ws != app.workspace_list.end() ? ws->name : std::string("Vesk workspace"));
  }
  // A zero count adds nothing, so a read channel's label is just glyph and name.
  if (c.unread > 0) label += ", " + std::to_string(c.unread) + " unread";
  return label;
}

// The local user's id is among the users of that emoji's group on that message.
bool local_reacted(const ChatApp& app, std::string_view msg, std::string_view emoji) {
  // A message the view model no longer holds counts as not reacted, so its Reaction control offers
  // "Add".
  const Message* m = app.find_message(msg);
  if (!m) return false;
  // Only the first group whose emoji matches is checked; later groups with the same emoji are
  // never consulted.
  for (const auto& g : m->reactions)
    if (g.emoji == emoji)
      return std::find(g.users.begin(), g.users.end(), app.local_identity.id) != g.users.end();
  return false;
}

// Shows the last path component when it is valid UTF-8, e.g. "docs/plan.md" gives "plan.md"; a
// path ending in a separator has no filename, and a non-UTF-8 name also falls back to the whole
// path.
std::string file_label(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (p.has_filename()) {
    std::string name = p.filename().string();
    if (text::is_valid_utf8(name)) return name;
  }
  return std::string(path);
}

std::optional<SyntheticControl> control_of(const ChatApp& app, const UiTarget& target,
                                           const vesk_ui::Rect& rect) {
  // Starts as an unpressed button over the region's rect; the button lambda overwrites label, role
  // and pressed together and returns a copy, so each branch fully decides those three fields while
  // the rect stays unless a branch changes it.
  SyntheticControl c{target, {}, rect, kRoleButton, false};
  const CallFlags& call = app.call_flags;
  auto button = [&](std::string label, std::uint8_t role = kRoleButton, bool pressed = false) {
    c.label = std::move(label);
    c.role = role;
    c.pressed = pressed;
    return std::optional<SyntheticControl>(c);
  };
  return std::visit(
      [&](const auto& v) -> std::optional<SyntheticControl> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, t::Inbox>) {
          // Sums unread counts only over channels inbox_lists accepts; the count goes into the
          // label only when it is positive and unread_unknown is empty, otherwise the tab reads
          // plain "Inbox" rather than showing a partial sum.
          std::uint64_t unread = 0;
          for (const auto& ch : app.channel_list)
            if (app.inbox_lists(ch)) unread += ch.unread;
          const bool known = app.unread_unknown.empty();
          return button(unread > 0 && known ? "Inbox, " + std::to_string(unread) + " unread"
                                            : "Inbox",
                        kRoleTab, app.inbox_mode);
        } else if constexpr (std::is_same_v<T, t::CurrentContext>) {
          auto ws = std::find_if(app.workspace_list.begin(), app.workspace_list.end(),
                                 [&](const Workspace& w) { return w.id == app.current_workspace; });
          // Pressed is the inverse of the Inbox tab's, so exactly one of these two tabs reports as
          // selected.
          return button(ws != app.workspace_list.end() ? ws->name + " channels, current workspace"
                                                       : "Current workspace",
                        kRoleTab, !app.inbox_mode);
        } else if constexpr (std::is_same_v<T, t::Channel> || std::is_same_v<T, t::VoiceChannel>) {
          const Channel* ch = app.find_channel(v.id);
          // A region for a channel that has since been removed gives no control, keeping stale
          // entries out of the focus list.
          if (!ch) return std::nullopt;
          return button(channel_label_of(app, *ch), kRoleLink, v.id == app.current_channel);
        } else if constexpr (std::is_same_v<T, t::CategoryToggle>) {
          const Category* cat = app.find_category(v.id);
          // An unknown category counts as expanded. The label names the action a press would take,
          // so an expanded category reads "<name> Collapse" and a missing one "category Collapse".
          bool expanded = !cat || !cat->collapsed;
          return button((cat ? cat->name : std::string("category")) +
                            (expanded ? " Collapse" : " Expand"),
                        kRoleToggle, expanded);
        } else if constexpr (std::is_same_v<T, t::AddChannel>) {
          return button("Add channel");
        } else if constexpr (std::is_same_v<T, t::AddCategory>) {
          return button("Add category");
        } else if constexpr (std::is_same_v<T, t::FocusRename>) {
          return button("Rename field", kRoleTextInput);
        } else if constexpr (std::is_same_v<T, t::Reaction>) {
          // As with categories, the label names the action: "Remove 👍 reaction" with pressed true
          // when the local user is already among that emoji's users, otherwise "Add 👍 reaction".
          bool mine = local_reacted(app, v.msg, v.emoji);
          return button(std::string(mine ? "Remove " : "Add ") + v.emoji + " reaction",
                        kRoleToggle, mine);
        } else if constexpr (std::is_same_v<T, t::AddReaction>) {
          return button("Add reaction");
        } else if constexpr (std::is_same_v<T, t::OpenThread>) {
          return button("Open message thread");
        } else if constexpr (std::is_same_v<T, t::EditHistory>) {
          return button("Show edit history");
        } else if constexpr (std::is_same_v<T, t::EditSave>) {
          return button("Save message edit");
        } else if constexpr (std::is_same_v<T, t::EditCancel>) {
          return button("Cancel message edit");
        } else if constexpr (std::is_same_v<T, t::FocusEdit>) {
          return button("Edit message", kRoleMultilineInput);
        } else if constexpr (std::is_same_v<T, t::EmojiChoice>) {
          return button("Choose " + v.emoji);
        } else if constexpr (std::is_same_v<T, t::FocusMain>) {
          const auto& r = app.composer.layout_rect();
          // The composer's own layout rect replaces the region's rect when it has positive width
          // and height, so the focus ring follows the composer; an unlaid-out composer keeps the
          // region's rect.
          if (r.width() > 0 && r.height() > 0) c.rect = r;
          return button("Message composer", kRoleMultilineInput);
        } else if constexpr (std::is_same_v<T, t::FocusThread>) {
          const auto& r = app.thread_composer.layout_rect();
          if (r.width() > 0 && r.height() > 0) c.rect = r;
          return button("Thread reply composer", kRoleMultilineInput);
        } else if constexpr (std::is_same_v<T, t::Send>) {
          return button("Send message");
        } else if constexpr (std::is_same_v<T, t::JumpToLatest>) {
          return button("Jump to latest message");
        } else if constexpr (std::is_same_v<T, t::ComposerEmoji>) {
          return button("Insert emoji");
        } else if constexpr (std::is_same_v<T, t::Attach>) {
          return button("Attach a workspace file");
        } else if constexpr (std::is_same_v<T, t::AttachPick>) {
          return button("Attach " + file_label(v.path));
        } else if constexpr (std::is_same_v<T, t::StartCall>) {
          return button("Start or open call");
        } else if constexpr (std::is_same_v<T, t::CloseThread>) {
          return button("Close thread");
        } else if constexpr (std::is_same_v<T, t::CallParticipantsToggle>) {
          return button("Show call participants", kRoleToggle, call.participants_open);
        } else if constexpr (std::is_same_v<T, t::CallMute>) {
          return button("Mute microphone", kRoleToggle, call.muted);
        } else if constexpr (std::is_same_v<T, t::CallDeafen>) {
          return button("Deafen call audio", kRoleToggle, call.deafened);
        } else if constexpr (std::is_same_v<T, t::CallAudioOnly>) {
          return button("Turn camera off", kRoleToggle, call.audio_only);
        } else if constexpr (std::is_same_v<T, t::CallShareScreen>) {
          return button("Share screen", kRoleToggle, call.sharing);
        } else if constexpr (std::is_same_v<T, t::CallExpand>) {
          // Keeps the plain button role yet still reports pressed from the expanded flag.
          return button("Expand or restore call", kRoleButton, call.expanded);
        } else if constexpr (std::is_same_v<T, t::CallLeave>) {
          return button("Leave call");
        } else if constexpr (std::is_same_v<T, t::ToggleLeftFlap>) {
          return button("Show conversation navigation");
        } else if constexpr (std::is_same_v<T, t::ToggleRightFlap>) {
          return button("Show people or thread");
        } else {
          // MessageMenu, CallDragHandle and Dismiss are reached by pointer only.
          return std::nullopt;
        }
      },
      target);
}

}  // namespace

std::string debug_text(const UiTarget& target) {
  // index() picks the name from kMemberNames; only MessageMenu adds its payload, every other
  // member prints its bare name even when it carries fields.
  std::string name = kMemberNames[target.index()];
  if (const auto* m = std::get_if<t::MessageMenu>(&target))
    return name + " { msg: " + debug_quoted(m->msg) + " }";
  return name;
}

// Ids embed each target's payload so two channels or two reactions differ. The anchor points of
// AddReaction, EditHistory and ComposerEmoji are not part of the id, so two such regions for the
// same message share one id. The members without a listed prefix (MessageMenu, CallDragHandle,
// Dismiss) fall to "chat.control:" plus the debug text, e.g. chat.control:MessageMenu { msg: "m_1"
// }.
std::string control_id(const UiTarget& target) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, t::Inbox>) return "chat.inbox";
        else if constexpr (std::is_same_v<T, t::CurrentContext>) return "chat.current-context";
        else if constexpr (std::is_same_v<T, t::Channel>) return "chat.channel:" + v.id;
        else if constexpr (std::is_same_v<T, t::VoiceChannel>) return "chat.voice-channel:" + v.id;
        else if constexpr (std::is_same_v<T, t::CategoryToggle>)
          return "chat.category-toggle:" + v.id;
        else if constexpr (std::is_same_v<T, t::AddChannel>)
          return "chat.add-channel:" + v.workspace + ":" + v.category;
        else if constexpr (std::is_same_v<T, t::AddCategory>)
          return "chat.add-category:" + v.workspace;
        else if constexpr (std::is_same_v<T, t::FocusRename>) return "chat.rename";
        else if constexpr (std::is_same_v<T, t::Reaction>)
          return "chat.reaction:" + v.msg + ":" + v.emoji;
        else if constexpr (std::is_same_v<T, t::AddReaction>) return "chat.add-reaction:" + v.msg;
        else if constexpr (std::is_same_v<T, t::OpenThread>) return "chat.open-thread:" + v.msg;
        else if constexpr (std::is_same_v<T, t::EditHistory>) return "chat.edit-history:" + v.msg;
        else if constexpr (std::is_same_v<T, t::EditSave>) return "chat.edit-save";
        else if constexpr (std::is_same_v<T, t::EditCancel>) return "chat.edit-cancel";
        else if constexpr (std::is_same_v<T, t::FocusEdit>) return "chat.message-edit";
        else if constexpr (std::is_same_v<T, t::EmojiChoice>) return "chat.emoji-choice:" + v.emoji;
        else if constexpr (std::is_same_v<T, t::FocusMain>) return "chat.composer";
        else if constexpr (std::is_same_v<T, t::FocusThread>) return "chat.thread-composer";
        else if constexpr (std::is_same_v<T, t::Send>) return "chat.send";
        else if constexpr (std::is_same_v<T, t::JumpToLatest>) return "chat.jump-to-latest";
        else if constexpr (std::is_same_v<T, t::ComposerEmoji>) return "chat.composer-emoji";
        else if constexpr (std::is_same_v<T, t::Attach>) return "chat.attach";
        else if constexpr (std::is_same_v<T, t::AttachPick>) return "chat.attach-pick:" + v.path;
        else if constexpr (std::is_same_v<T, t::StartCall>) return "chat.start-call";
        else if constexpr (std::is_same_v<T, t::CloseThread>) return "chat.close-thread";
        else if constexpr (std::is_same_v<T, t::CallParticipantsToggle>)
          return "chat.call-participants";
        else if constexpr (std::is_same_v<T, t::CallMute>) return "chat.call-mute";
        else if constexpr (std::is_same_v<T, t::CallDeafen>) return "chat.call-deafen";
        else if constexpr (std::is_same_v<T, t::CallAudioOnly>) return "chat.call-audio-only";
        else if constexpr (std::is_same_v<T, t::CallShareScreen>) return "chat.call-share-screen";
        else if constexpr (std::is_same_v<T, t::CallExpand>) return "chat.call-expand";
        else if constexpr (std::is_same_v<T, t::CallLeave>) return "chat.call-leave";
        else if constexpr (std::is_same_v<T, t::ToggleLeftFlap>) return "chat.toggle-navigation";
        else if constexpr (std::is_same_v<T, t::ToggleRightFlap>) return "chat.toggle-details";
        else return "chat.control:" + debug_text(target);
      },
      target);
}

std::optional<SyntheticControl> synthetic_control(const ChatApp& app, const HitRegion& region) {
  // The control takes the rectangle the painter recorded for the region, except where control_of
  // substitutes a composer's layout rect.
  return control_of(app, region.target, region.rect);
}

std::vector<SyntheticControl> focus_targets(const ChatApp& app) {
  // Reads the regions stored on the app, i.e. whatever the last paint recorded.
  return focus_targets(app, app.hit_regions);
}

std::vector<SyntheticControl> focus_targets(const ChatApp& app, std::span<const HitRegion> regions) {
  std::vector<SyntheticControl> out;
  // Keyed by control_id, so duplicates are detected by id rather than by full target equality; the
  // transparent comparator allows lookups without building a std::string.
  std::set<std::string, std::less<>> seen;
  for (const auto& region : regions) {
    auto c = synthetic_control(app, region);
    // Regions without a control are skipped before an id is taken, so pointer-only targets never
    // claim an id.
    if (!c) continue;
    // insert reports false for an id already seen, so a later region with the same id is dropped
    // and the first one in paint order keeps its rect and label.
    if (!seen.insert(control_id(c->target)).second) continue;
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace chat
