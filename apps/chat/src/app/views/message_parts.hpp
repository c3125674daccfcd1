// Pieces of a message shared by the conversation and the thread pane: grouping, time labels,
// mention runs, and the attachment block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame.hpp"
#include "doc/view_model.hpp"
#include "vesk_ui/geometry.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace chat {

class ChatApp;

// The fixed "now" of reproducible pictures (screenshot scenes).
inline constexpr std::int64_t kSceneNow = 1782477600;

struct MessageGroup {
  std::string author;
  std::vector<std::size_t> indices;  // into the message list, in list order
};

// The rules of grouping and threads, shared by the whole-list functions below and by the
// conversation's row layout, which applies them one row at a time.
inline constexpr std::uint64_t kGroupGapSeconds = 300;
// `m` joins the group whose last message is `last`: same author, at most 300 s apart.
bool continues_group(const Message& last, const Message& m);
// `m` is a reply in the thread of message `id`.
bool is_reply_to(const Message& m, std::string_view id);
// Adds `author` to a thread's participants unless it is among them already.
void add_participant(std::vector<std::string>& participants, const std::string& author);

// Consecutive top-level messages of one author at most 300 s apart; replies are skipped.
std::vector<MessageGroup> group_messages(const std::vector<Message>& messages);
std::size_t count_thread_replies(const std::vector<Message>& messages, std::string_view id);
std::vector<std::string> thread_participants(const std::vector<Message>& messages,
                                             std::string_view id);
// "HH:MM" of the time of day, UTC.
std::string time_of_day_label(std::int64_t ts);
// "Today", "Yesterday" or "{} days ago" counted in whole UTC days.
std::string day_label(std::int64_t ts, std::int64_t now);

// The body as runs: mentions emphasised with their people's colours made readable on `surface`.
std::vector<vesk_ui::text_render::RichRun> message_rich_text(const ChatApp& app, const Message& m,
                                                             vesk_ui::Rgb8 surface,
                                                             vesk_ui::Rgb8 text_colour);

// A blob id the window may show: 64 hexadecimal digits or one of the two demo images, and
// permitted to load.
bool can_show_image_source(const ChatApp& app, std::string_view id);
vesk_ui::Size attachment_preview_size(const Attachment& a, double width, double scale);
// The height an attachment adds to a message row (the preview and its caption line).
double attachment_block_height(const Attachment& a, double width, double scale);
void paint_attachments(Frame& f, const ChatApp& app, const Attachment& a, double x, double y,
                       double width);

}  // namespace chat
