// The conversation's row layout, kept across frames: a frame measures only the rows that changed.
#include "app/views/message_rows.hpp"

#include <algorithm>

#include "app/chat_app.hpp"
#include "app/paint_helpers.hpp"
#include "app/views/message_parts.hpp"

namespace chat {

namespace {

constexpr std::size_t kThreadFaces = 3;  // participants a thread box shows

// The measured body of a message, from the cache when its text and kind of text are the ones
// measured before and the wrap width is the same, or the body is one line that still fits.
double body_height(const Frame& f, const ChatApp& app, const Message& m, double width,
                   const RowMetrics& k) {
  auto& cache = app.view_cache;
  auto& bodies = cache.bodies;
  const bool rich = !m.mentions.empty();
  const float ts = f.text.text_scale();
  auto it = bodies.find(m.id);
  if (it != bodies.end()) {
    BodyMeasure& b = it->second;
    if (b.rich == rich && b.text_scale == ts && b.text == m.text) {
      if (b.width == width) return b.height;
      // Half a pixel of slack keeps rounding at the wrap edge from hiding a new break.
      if (b.one_line_width > 0 && b.one_line_width <= width - 0.5) {
        b.width = width;
        return b.height;
      }
    }
  }
  ++cache.body_measures;
  BodyMeasure fresh{m.text, width, ts, rich, 0, 0};
  vesk_ui::text_render::TextSize size;
  if (rich) {
    // Mention colours do not change the size, so the runs are measured without them.
    auto runs = message_rich_text(app, m, {}, {});
    size = f.text.measure_rich(runs, 15, width);
  } else {
    size = measure_text(f, m.text, 15, Weight::Regular, width);
  }
  fresh.height = size.height;
  if (m.text.find('\n') == std::string::npos && size.height < 1.5 * k.body_line)
    fresh.one_line_width = std::max(size.width, 1e-3);
  const double h = fresh.height;
  if (it != bodies.end())
    it->second = std::move(fresh);
  else
    bodies.emplace(m.id, std::move(fresh));
  return h;
}

// Drops measured bodies of messages no longer listed once they outnumber the list.
void trim_bodies(const ChatApp& app, const ConversationLayout& layout) {
  auto& bodies = app.view_cache.bodies;
  if (bodies.size() <= 2 * layout.index_of.size() + 256) return;
  std::erase_if(bodies, [&](const auto& e) { return !layout.index_of.contains(e.first); });
}

// Rows hold top-level messages only, so the previous row's message is the group's last one.
bool opens_group(const Message* last, const Message& m) {
  return !last || !continues_group(*last, m);
}

void add_reply(ThreadSummary& t, std::size_t index, const Message& m) {
  t.replies.push_back(index);
  if (t.participants.size() < kThreadFaces) add_participant(t.participants, m.author);
  t.newest = std::max(t.newest, m.ts);
}

// Measures row `r` again; true when its height changed.
bool measure_row(const Frame& f, const ChatApp& app, ConversationLayout& layout, std::size_t r,
                 double width, const RowMetrics& k) {
  const auto& list = app.message_list;
  MessageRow& row = layout.rows[r];
  const Message& m = list[row.index];
  MessageRow out{row.index};
  out.first = opens_group(r > 0 ? &list[layout.rows[r - 1].index] : nullptr, m);
  out.editing = app.edited_message && *app.edited_message == m.id;
  if (out.editing)
    out.body = std::max(
        measure_text(f, app.edit_field.text(), 15, Weight::Regular, width).height, 19.0);
  else if (!m.text.empty())
    out.body = body_height(f, app, m, width, k);
  if (m.attachment) out.attachment = attachment_block_height(*m.attachment, width, k.s);
  if (out.first) out.name_line = k.name_line;
  if (!m.reactions.empty()) out.reactions = k.reactions + 6;
  if (m.edited && !out.editing) out.edited_line = k.edited_line;
  if (auto it = layout.threads.find(m.id); it != layout.threads.end())
    out.replies = it->second.replies.size();
  if (out.replies > 0) out.thread_box = 46 * k.s;
  if (out.editing) out.edit_extra = 30 * k.s;
  out.height = (out.first ? out.name_line + 14 : 3) +
               (out.editing ? out.body + 16 + out.edit_extra : out.body > 0 ? out.body + 2 : 0) +
               out.edited_line + out.attachment + out.reactions + out.thread_box + 4;
  const bool changed = out.height != row.height;
  row = out;
  return changed;
}

std::optional<std::size_t> editing_row_of(const ChatApp& app, const ConversationLayout& layout) {
  if (!app.edited_message) return std::nullopt;
  auto it = layout.index_of.find(*app.edited_message);
  if (it == layout.index_of.end() || layout.row_of[it->second] < 0) return std::nullopt;
  return std::size_t(layout.row_of[it->second]);
}

void lay_out_all(const Frame& f, const ChatApp& app, ConversationLayout& layout, double width,
                 const RowMetrics& k) {
  const auto& list = app.message_list;
  layout.rows.clear();
  layout.row_of.assign(list.size(), -1);
  layout.index_of.clear();
  layout.index_of.reserve(list.size());
  layout.threads.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Message& m = list[i];
    layout.index_of.emplace(m.id, i);
    if (m.parent) {
      add_reply(layout.threads[*m.parent], i, m);
    } else {
      layout.row_of[i] = std::ptrdiff_t(layout.rows.size());
      layout.rows.push_back({i});
    }
  }
  // The newest rows are measured; older ones get their mean until measure_guessed comes to them.
  const std::size_t n = layout.rows.size();
  const std::size_t measured_from = n > kMeasuredAtOnce ? n - kMeasuredAtOnce : 0;
  double measured = 0;
  for (std::size_t r = measured_from; r < n; ++r) {
    measure_row(f, app, layout, r, width, k);
    measured += layout.rows[r].height;
  }
  const double guess = measured_from ? measured / double(n - measured_from) : 0;
  for (std::size_t r = 0; r < measured_from; ++r) layout.rows[r].height = guess;
  layout.guessed = measured_from;
  layout.offsets.assign(n + 1, 0.0);
  for (std::size_t r = 0; r < n; ++r)
    layout.offsets[r + 1] = layout.offsets[r] + layout.rows[r].height;
  layout.editing_row = editing_row_of(app, layout);
  layout.edit_text = layout.editing_row ? app.edit_field.text() : std::string();
  trim_bodies(app, layout);
}

// Applies refresh's notes and the edit state; false when the list must be laid out afresh.
bool lay_out_changes(const Frame& f, const ChatApp& app, ConversationLayout& layout,
                     double width, const RowMetrics& k) {
  const auto& list = app.message_list;
  const std::size_t old_rows = layout.rows.size();
  std::vector<std::size_t> dirty;
  for (std::size_t i : layout.replaced) {
    if (i >= layout.size) continue;  // appended since: measured below
    const std::ptrdiff_t r = layout.row_of[i];
    auto at = layout.index_of.find(list[i].id);
    if (list[i].parent.has_value() != (r < 0) || at == layout.index_of.end() || at->second != i)
      return false;
    if (r < 0) continue;  // a reply's author, time and parent do not change
    dirty.push_back(std::size_t(r));
    if (std::size_t(r) + 1 < old_rows) dirty.push_back(std::size_t(r) + 1);  // its grouping
  }
  for (std::size_t i = layout.size; i < list.size(); ++i) {
    const Message& m = list[i];
    layout.index_of.emplace(m.id, i);
    layout.row_of.push_back(-1);
    if (m.parent) {
      add_reply(layout.threads[*m.parent], i, m);
      if (auto it = layout.index_of.find(*m.parent); it != layout.index_of.end())
        if (layout.row_of[it->second] >= 0) dirty.push_back(std::size_t(layout.row_of[it->second]));
    } else {
      layout.row_of[i] = std::ptrdiff_t(layout.rows.size());
      dirty.push_back(layout.rows.size());
      layout.rows.push_back({i});
    }
  }
  const auto editing = editing_row_of(app, layout);
  if (editing != layout.editing_row) {
    if (layout.editing_row && *layout.editing_row < layout.rows.size())
      dirty.push_back(*layout.editing_row);
    if (editing) dirty.push_back(*editing);
  } else if (editing && app.edit_field.text() != layout.edit_text) {
    dirty.push_back(*editing);
  }
  layout.editing_row = editing;
  layout.edit_text = editing ? app.edit_field.text() : std::string();

  if (dirty.empty()) return true;
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  // A guessed row is measured when its turn comes.
  std::erase_if(dirty, [&](std::size_t r) { return r < layout.guessed; });
  if (dirty.empty()) return true;
  std::size_t from = layout.rows.size();
  for (std::size_t r : dirty)
    if (measure_row(f, app, layout, r, width, k) || r >= old_rows) from = std::min(from, r);
  // The running sum from the first row whose height changed.
  layout.offsets.resize(layout.rows.size() + 1);
  for (std::size_t r = from; r < layout.rows.size(); ++r)
    layout.offsets[r + 1] = layout.offsets[r] + layout.rows[r].height;
  return true;
}

// Measures guessed rows, the newest of them first. While the view is at the newest messages the
// guessed rows are out of sight and their heights move nothing on screen: then a slice, or none
// in the frame that laid the list out; otherwise all of them, before anything is painted.
void measure_guessed(const Frame& f, const ChatApp& app, ConversationLayout& layout, double width,
                     const RowMetrics& k, bool laid_out_now) {
  if (layout.guessed == 0) return;
  const bool out_of_sight = app.at_bottom && app.scroll_offset <= 0.5 && !app.reveal_pending;
  if (out_of_sight && laid_out_now) return;
  const std::size_t from =
      out_of_sight && layout.guessed > kMeasuredPerFrame ? layout.guessed - kMeasuredPerFrame : 0;
  for (std::size_t r = from; r < layout.guessed; ++r) measure_row(f, app, layout, r, width, k);
  layout.guessed = from;
  for (std::size_t r = from; r < layout.rows.size(); ++r)
    layout.offsets[r + 1] = layout.offsets[r] + layout.rows[r].height;
}

}  // namespace

const ConversationLayout& layout_conversation(const Frame& f, const ChatApp& app, double width,
                                              const RowMetrics& k) {
  ConversationLayout& layout = app.view_cache.conversation;
  const auto& list = app.message_list;
  const RowLayoutKey key{width, f.text.text_scale(), k.s, k.name_line, k.reactions,
                         k.edited_line};
  bool afresh = layout.reloaded || layout.key != key || layout.channel != app.current_channel;
  if (!afresh) {
    // Appending may move the buffer; any other move or resize came without a note.
    if (layout.appended_from)
      afresh = *layout.appended_from != layout.size || list.size() < layout.size;
    else
      afresh = list.data() != layout.data || list.size() != layout.size;
  }
  const bool laid_out_now = afresh || !lay_out_changes(f, app, layout, width, k);
  if (laid_out_now) lay_out_all(f, app, layout, width, k);
  measure_guessed(f, app, layout, width, k, laid_out_now);
  layout.key = key;
  layout.channel = app.current_channel;
  layout.data = list.data();
  layout.size = list.size();
  layout.reloaded = false;
  layout.replaced.clear();
  layout.appended_from.reset();
  return layout;
}

const ThreadSummary* thread_summary(const ChatApp& app, const std::string& root) {
  const auto& threads = app.view_cache.conversation.threads;
  auto it = threads.find(root);
  return it == threads.end() ? nullptr : &it->second;
}

ThreadMessages thread_messages(const ChatApp& app, const std::string& root) {
  const ConversationLayout& layout = app.view_cache.conversation;
  const auto& list = app.message_list;
  const bool current = layout.key && !layout.reloaded && layout.replaced.empty() &&
                       !layout.appended_from && layout.channel == app.current_channel &&
                       layout.data == list.data() && layout.size == list.size();
  ThreadMessages out;
  if (current) {
    // index_of keeps the first of equal ids, as a search from the front finds it.
    if (auto it = layout.index_of.find(root); it != layout.index_of.end())
      out.root = &list[it->second];
    if (const ThreadSummary* thread = thread_summary(app, root)) out.replies = thread->replies;
    return out;
  }
  out.root = app.find_message(root);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (is_reply_to(list[i], root)) out.replies.push_back(i);
  return out;
}

}  // namespace chat
