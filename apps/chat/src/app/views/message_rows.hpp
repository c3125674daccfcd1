// The conversation's row layout: which messages open a group, each row's height and the running
// sum of heights, kept across frames and updated for what changed.
#pragma once

#include <vector>

#include "app/frame.hpp"
#include "app/turn/view_cache.hpp"

namespace chat {

class ChatApp;

// Measures every row shares, taken once per frame.
struct RowMetrics {
  double name_line;
  double reactions;
  double edited_line;
  double s;
  double body_line;  // the height of one line of a message body
};

// The rows of the current message list laid out for wrap width `width`, re-measuring only rows
// whose message, edit state or metrics changed since the last frame.
// A long list is laid out first at its newest kMeasuredAtOnce rows, the older ones guessed and
// then measured kMeasuredPerFrame a frame while the view stays at the newest messages; a view
// anywhere else gets every row measured first.
const ConversationLayout& layout_conversation(const Frame& f, const ChatApp& app, double width,
                                              const RowMetrics& k);
inline constexpr std::size_t kMeasuredAtOnce = 300;
inline constexpr std::size_t kMeasuredPerFrame = 300;

// The thread summary of a root message, from the last layout (none without replies).
const ThreadSummary* thread_summary(const ChatApp& app, const std::string& root);

// A thread as its panel shows it.
struct ThreadMessages {
  const Message* root = nullptr;     // none when the root is not listed
  std::vector<std::size_t> replies;  // indices into the message list, in list order
};

// The thread of a root message, from this frame's layout of the conversation, or, when the list
// changed after the last layout, from the list itself.
ThreadMessages thread_messages(const ChatApp& app, const std::string& root);

}  // namespace chat
