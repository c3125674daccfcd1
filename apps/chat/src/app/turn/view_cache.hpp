// What painting measured in earlier frames and may reuse: message body heights keyed by what
// changes them, and the conversation's row layout. Not state: dropping it only costs measuring
// again.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace chat {

struct Message;

struct BodyMeasure {
  std::string text;
  double width = 0;
  float text_scale = 1;
  bool rich = false;  // measured as rich text (the message has mentions)
  double height = 0;
  // A body that came out as one line: its unwrapped width, so any wrap width it still fits
  // gives the same height without measuring (0: more than one line).
  double one_line_width = 0;
};

// One top-level message's row of the conversation.
struct MessageRow {
  std::size_t index = 0;  // into message_list
  bool first = false;     // opens a group: avatar and name line
  bool editing = false;
  double name_line = 0, body = 0, attachment = 0, reactions = 0, edited_line = 0,
         thread_box = 0, edit_extra = 0;
  std::size_t replies = 0;
  double height = 0;
};

// The replies of one thread root, in list order.
struct ThreadSummary {
  std::vector<std::size_t> replies;       // indices into message_list
  std::vector<std::string> participants;  // distinct authors in order of first reply, at most 3
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
};

// Everything a row's height depends on besides its message.
struct RowLayoutKey {
  double width = 0;
  float text_scale = 1;
  double scale = 1, name_line = 0, reactions = 0, edited_line = 0;
  bool operator==(const RowLayoutKey&) const = default;
};

// The conversation's rows as last laid out, and what changed in the message list since.
// A frame re-measures only rows whose message changed (as noted by refresh), the rows being
// edited, and rows appended, so its cost follows what is visible and what changed, not the
// length of the history.
struct ConversationLayout {
  std::optional<RowLayoutKey> key;
  std::string channel;
  const Message* data = nullptr;  // message_list's buffer and size when laid out: a list
  std::size_t size = 0;           // replaced without a note is laid out again
  std::vector<MessageRow> rows;
  std::vector<std::ptrdiff_t> row_of;  // per message: its row, or -1 for a reply
  std::unordered_map<std::string, std::size_t> index_of;
  std::unordered_map<std::string, ThreadSummary> threads;  // by root id
  std::vector<double> offsets;  // offsets[i]: the height of rows 0..i-1; rows + 1 entries
  // Rows before this one carry a guessed height (the mean of the measured ones): a long channel
  // opened at its newest messages measures its older rows a slice per frame.
  std::size_t guessed = 0;
  std::optional<std::size_t> editing_row;
  std::string edit_text;  // the edit input's text when the editing row was measured

  // Notes from refresh.
  bool reloaded = true;
  std::vector<std::size_t> replaced;
  std::optional<std::size_t> appended_from;
};

struct ViewCache {
  static constexpr std::size_t kMaxReplaced = 1024;
  std::unordered_map<std::string, BodyMeasure> bodies;  // by message id
  std::uint64_t body_measures = 0;  // bodies measured with the text renderer so far
  ConversationLayout conversation;

  // Refresh tells the cache how message_list changed.
  void message_replaced(std::size_t index) {
    // Many changes while no frame is painted: laying out again is cheaper than the list.
    if (conversation.replaced.size() >= kMaxReplaced)
      conversation.reloaded = true;
    else
      conversation.replaced.push_back(index);
  }
  void messages_appended(std::size_t from) {
    if (!conversation.appended_from || from < *conversation.appended_from)
      conversation.appended_from = from;
  }
  void messages_reloaded() { conversation.reloaded = true; }
};

}  // namespace chat
