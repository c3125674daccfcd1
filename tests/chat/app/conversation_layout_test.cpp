// The conversation's row layout is kept across frames and updated for what changed: after each
// change made through the document (send, reply, edit, react, delete), the edit state, a resize,
// a scale change and a channel switch, a frame drawn from the kept layout equals one drawn from
// nothing.
#include <gtest/gtest.h>

#include <functional>

#include "actions/builders.hpp"
#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "app/views/message_rows.hpp"
#include "app/views/views.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat {
namespace {

struct Window {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;

  Window() {
    app.pinned_now = kSceneNow;
    app.sync(state);
    app.app_bounds_ = {0, 0, 1280, 800};
  }
  void draw() { draw_scene(); }
  vesk_ui::paint::Scene draw_scene() {
    vesk_ui::paint::Scene scene(app.app_bounds_.width(), app.app_bounds_.height());
    {
      vesk_ui::paint::Painter painter(scene);
      vesk_ui::widget::PaintCtx ctx{painter, theme, text};
      app.draw(ctx, state);
    }
    return scene;
  }
  // The pixels of `area` in a frame drawn now.
  std::vector<vesk_ui::offscreen::OffscreenRenderer::Rgba> pixels(const vesk_ui::Rect& area) {
    const auto scene = draw_scene();
    vesk_ui::offscreen::OffscreenRenderer out(std::uint32_t(app.app_bounds_.width()),
                                              std::uint32_t(app.app_bounds_.height()));
    EXPECT_TRUE(out.render_resilient(scene, theme.window_background));
    std::vector<vesk_ui::offscreen::OffscreenRenderer::Rgba> px;
    for (auto y = std::uint32_t(area.y0); y < std::uint32_t(area.y1); ++y)
      for (auto x = std::uint32_t(area.x0); x < std::uint32_t(area.x1); ++x)
        px.push_back(out.pixel(x, y));
    return px;
  }
  void act(const ChatAction& a) {
    app.dispatch(state, a);
    app.sync(state);
  }
  std::string top_level(std::size_t from_end) const {
    std::size_t seen = 0;
    for (auto it = app.message_list.rbegin(); it != app.message_list.rend(); ++it)
      if (!it->parent && seen++ == from_end) return it->id;
    return {};
  }
};

struct Frame {
  std::vector<HitRegion> regions;
  double content_height, scroll_offset;
  bool at_bottom;
};

// The conversation's own regions (the sidebar may still be sliding between two frames).
std::vector<HitRegion> rows_of(const std::vector<HitRegion>& all) {
  namespace ut = ui_target;
  std::vector<HitRegion> out;
  for (const HitRegion& h : all)
    if (std::holds_alternative<ut::MessageMenu>(h.target) ||
        std::holds_alternative<ut::EditHistory>(h.target) ||
        std::holds_alternative<ut::Reaction>(h.target) ||
        std::holds_alternative<ut::AddReaction>(h.target) ||
        std::holds_alternative<ut::OpenThread>(h.target) ||
        std::holds_alternative<ut::FocusEdit>(h.target) ||
        std::holds_alternative<ut::JumpToLatest>(h.target))
      out.push_back(h);
  return out;
}

// The kept rows and threads, built a row at a time, agree with the whole-list rules.
void expect_layout_follows_the_list_rules(const ChatApp& app) {
  const auto& layout = app.view_cache.conversation;
  const auto& list = app.message_list;
  std::vector<std::size_t> opening;
  for (const MessageRow& row : layout.rows)
    if (row.first) opening.push_back(row.index);
  std::vector<std::size_t> want;
  for (const MessageGroup& g : group_messages(list)) want.push_back(g.indices.front());
  EXPECT_EQ(opening, want);
  for (const Message& m : list) {
    if (m.parent) continue;
    const ThreadSummary* thread = thread_summary(app, m.id);
    const std::size_t replies = thread ? thread->replies.size() : 0;
    EXPECT_EQ(replies, count_thread_replies(list, m.id)) << m.id;
    auto who = thread_participants(list, m.id);
    if (who.size() > 3) who.resize(3);  // a thread box shows three faces
    EXPECT_EQ(thread ? thread->participants : std::vector<std::string>{}, who) << m.id;
  }
}

// Draws with the kept layout, then again from nothing with the same scroll state.
void expect_warm_equals_cold(Window& w) {
  const double offset = w.app.scroll_offset, height = w.app.content_height;
  const bool bottom = w.app.at_bottom;
  w.draw();
  expect_layout_follows_the_list_rules(w.app);
  const Frame warm{rows_of(w.app.hit_regions), w.app.content_height, w.app.scroll_offset, w.app.at_bottom};
  w.app.view_cache = {};
  w.app.scroll_offset = offset, w.app.content_height = height, w.app.at_bottom = bottom;
  w.draw();
  EXPECT_EQ(warm.content_height, w.app.content_height);
  EXPECT_EQ(warm.scroll_offset, w.app.scroll_offset);
  EXPECT_EQ(warm.at_bottom, w.app.at_bottom);
  EXPECT_EQ(warm.regions, rows_of(w.app.hit_regions));
}

TEST(ConversationLayout, KeptRowsFollowEveryChange) {
  Window w;
  std::int64_t ts = kSceneNow + 10;
  auto send = [&](std::string id, std::string text, std::optional<std::string> parent) {
    w.act(send_message_action(w.app.current_channel, id, w.app.local_identity.id, ts += 10, text,
                              std::move(parent), std::nullopt, {}));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}},
      {"a message arrives", [&] { send("m_new_1", "A fresh one.", std::nullopt); }},
      {"the same author again", [&] { send("m_new_2", "And one more, grouped.", std::nullopt); }},
      {"a reply gives an older message a thread box",
       [&] { send("m_reply_1", "Replying.", w.top_level(3)); }},
      {"an edit makes a message longer",
       [&] {
         w.act(edit_message_action(w.app.current_channel, w.top_level(1),
                                   std::string(400, 'x') + " wrapped over lines", ts += 10));
       }},
      {"a reaction adds a chip row",
       [&] {
         w.act(add_reaction_action(w.app.current_channel, w.top_level(2), "🔥",
                                   w.app.local_identity.id));
       }},
      {"editing starts",
       [&] {
         w.app.edited_message = w.top_level(0);
         w.app.edit_field.set_text("short");
       }},
      {"the edit text grows",
       [&] { w.app.edit_field.set_text(std::string(300, 'e') + " long enough to wrap"); }},
      {"editing moves to another message", [&] { w.app.edited_message = w.top_level(1); }},
      {"editing ends", [&] { w.app.edited_message.reset(); }},
      {"a message is deleted",
       [&] { w.act(delete_message_action(w.app.current_channel, w.top_level(0))); }},
      {"scrolled up", [&] {
         w.app.at_bottom = false;
         w.app.scroll_offset = 150;
       }},
      {"a message arrives while scrolled up", [&] { send("m_new_3", "Later.", std::nullopt); }},
      {"the window narrows", [&] { w.app.app_bounds_ = {0, 0, 1100, 800}; }},
      {"the window narrows until lines wrap", [&] { w.app.app_bounds_ = {0, 0, 900, 800}; }},
      {"the window widens", [&] { w.app.app_bounds_ = {0, 0, 1280, 800}; }},
      {"scale 2", [&] { w.theme.scale_factor = 2; }},
      {"scale 1 again", [&] { w.theme.scale_factor = 1; }},
      {"another channel",
       [&] {
         for (const Channel& c : w.app.channel_list)
           if (c.id != w.app.current_channel && c.kind == ChannelKind::Text &&
               c.workspace == w.app.selected_workspace) {
             w.app.current_channel = c.id;
             break;
           }
         w.app.sync(w.state);
       }},
  };
  w.draw();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_warm_equals_cold(w);
  }
}

TEST(ConversationLayout, AListReplacedWithoutANoteIsLaidOutAgain) {
  Window w;
  w.draw();
  Message m;
  m.id = "m_only";
  m.channel = w.app.current_channel;
  m.author = w.app.local_identity.id;
  m.ts = kSceneNow;
  m.text = "Only this one.";
  w.app.message_list = {m};
  expect_warm_equals_cold(w);
  EXPECT_EQ(w.app.view_cache.conversation.rows.size(), 1u);
}

// A long channel opens at its newest rows; the older ones are guessed, then measured a slice per
// frame while the view stays at the newest, and all at once as soon as it moves away.
TEST(ConversationLayout, ALongChannelMeasuresItsOlderRowsInSlices) {
  auto long_list = [](const ChatApp& app) {
    std::vector<Message> list;
    for (int i = 0; i < 1000; ++i) {
      Message m;
      m.id = "m_" + std::to_string(i);
      m.channel = app.current_channel;
      m.author = i % 3 ? "u_a" : "u_b";
      m.ts = kSceneNow - 100000 + i * 60;
      m.text = i % 7 ? "Line " + std::to_string(i) : std::string(300, 'w') + " wraps " + std::to_string(i);
      list.push_back(std::move(m));
    }
    return list;
  };
  const auto& layout = [](Window& w) -> const ConversationLayout& {
    return w.app.view_cache.conversation;
  };
  Window all;  // scrolled away: every row measured in the first frame
  all.app.message_list = long_list(all.app);
  all.app.at_bottom = false;
  all.app.scroll_offset = 300;
  all.draw();
  ASSERT_EQ(layout(all).guessed, 0u);

  Window w;
  w.app.message_list = long_list(w.app);
  w.draw();
  EXPECT_EQ(layout(w).guessed, 1000 - kMeasuredAtOnce);
  EXPECT_TRUE(w.app.needs_animation_frame());
  const auto first = rows_of(w.app.hit_regions);
  int frames = 0;
  while (layout(w).guessed > 0) {
    ASSERT_LT(++frames, 10);
    w.draw();
    // At the newest messages, what is on screen does not move while older rows are measured.
    EXPECT_EQ(rows_of(w.app.hit_regions), first);
  }
  EXPECT_EQ(frames, 3);  // 700 guessed rows, 300 a frame
  EXPECT_EQ(layout(w).offsets, layout(all).offsets);

  // Scrolling up before the slices are done measures the rest at once.
  Window up;
  up.app.message_list = long_list(up.app);
  up.draw();
  ASSERT_GT(layout(up).guessed, 0u);
  up.app.at_bottom = false;
  up.app.scroll_offset = 5000;
  expect_warm_equals_cold(up);
  EXPECT_EQ(layout(up).guessed, 0u);
  EXPECT_EQ(layout(up).offsets, layout(all).offsets);
}

TEST(ConversationLayout, AResizeMeasuresOnlyBodiesOfMoreThanOneLine) {
  Window w;
  Message m;
  m.channel = w.app.current_channel;
  m.author = w.app.local_identity.id;
  m.ts = kSceneNow;
  std::vector<Message> list;
  for (int i = 0; i < 40; ++i) {
    m.id = "m_" + std::to_string(i);
    m.text = i % 4 == 0 ? "A body long enough to wrap at any of the widths this test uses, which "
                          "are all narrower than the sentence: it goes on for a while longer "
                          "still, past seven hundred pixels. " + std::to_string(i)
                        : "Short #" + std::to_string(i);
    list.push_back(m);
  }
  w.app.message_list = list;
  w.draw();
  for (double width : {1200.0, 1100.0, 1280.0}) {
    SCOPED_TRACE(width);
    const auto before = w.app.view_cache.body_measures;
    w.app.app_bounds_ = {0, 0, width, 800};
    w.draw();
    EXPECT_EQ(w.app.view_cache.body_measures - before, 10u);  // the ten long ones
    expect_warm_equals_cold(w);
  }
}

// The open thread's panel lists and counts its replies from the kept thread summary: after a
// reply is added or deleted it lists what the message list holds, in list order, and paints as a
// frame drawn from nothing does.
TEST(ConversationLayout, TheOpenThreadFollowsItsReplies) {
  Window w;
  const std::string root = w.top_level(2);
  w.app.open_thread = root;
  std::int64_t ts = kSceneNow + 10;
  auto reply = [&](std::string id) {
    w.act(send_message_action(w.app.current_channel, id, w.app.local_identity.id, ts += 10,
                              "Re: " + id, root, std::nullopt, {}));
  };
  auto from_list = [&] {
    std::vector<std::string> ids;
    for (const Message& m : w.app.message_list)
      if (m.parent == root) ids.push_back(m.id);
    return ids;
  };
  auto shown = [&] {
    const ThreadMessages t = thread_messages(w.app, root);
    EXPECT_TRUE(t.root && t.root->id == root);
    std::vector<std::string> ids;
    for (std::size_t i : t.replies) ids.push_back(w.app.message_list[i].id);
    return ids;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> added;  // replies of ours the thread holds afterwards, in order
  };
  const std::vector<Step> steps = {
      {"opened", [] {}, {}},
      {"a reply", [&] { reply("r_1"); }, {"r_1"}},
      {"another reply", [&] { reply("r_2"); }, {"r_1", "r_2"}},
      {"a message elsewhere",
       [&] {
         w.act(send_message_action(w.app.current_channel, "m_other", w.app.local_identity.id,
                                   ts += 10, "Not in the thread.", std::nullopt, std::nullopt, {}));
       },
       {"r_1", "r_2"}},
      {"the first reply deleted",
       [&] { w.act(delete_message_action(w.app.current_channel, "r_1")); }, {"r_2"}},
      {"the last reply deleted",
       [&] { w.act(delete_message_action(w.app.current_channel, "r_2")); }, {}},
  };
  w.draw();
  const std::vector<std::string> before = from_list();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> want = before;
    want.insert(want.end(), step.added.begin(), step.added.end());
    ASSERT_EQ(from_list(), want);
    EXPECT_EQ(shown(), want);  // changed since the last frame: from the list
    const vesk_ui::Rect panel = panes_of(w.app, w.text).details;
    ASSERT_GT(panel.width(), 0);
    const auto warm = w.pixels(panel);
    EXPECT_EQ(shown(), want);  // from the summary the frame kept
    w.app.view_cache = {};
    EXPECT_TRUE(warm == w.pixels(panel)) << "the panel differs from one drawn from nothing";
  }
}

}  // namespace
}  // namespace chat
