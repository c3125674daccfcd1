// Every text the screenshot scenes and the palette draw, with its colour and the colour under it:
// each frame is painted once with its texts and once without them, and each text's ink box is
// looked up in the picture without texts. Small text needs 4.5:1, large text (24 px, or bold
// 18.7 px) 3:1. CONTRAST_TABLE=path writes the whole table; CONTRAST_FRAMES=dir the frames with
// and without their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "actions/dispatch.hpp"
#include "app/turn/screenshot.hpp"
#include "app/turn/startup.hpp"
#include "app/views/message_parts.hpp"
#include "fixture.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/paint/offscreen.hpp"
#include "vesk_ui/palette/palette.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/text/text_render.hpp"

namespace chat {
namespace {

using vesk_ui::Color;
using vesk_ui::text_render::DrawnText;
using vesk_ui::text_render::Weight;

constexpr double kWidth = 1280, kHeight = 800;
// A pixel shows its text when a channel differs this much from the frame without texts.
constexpr int kShowsAbove = 24;

struct Row {
  std::string screen;
  std::string text;
  Color ink;  // as composited over the colour under it
  Color under;
  double ratio = 0;
  double needed = 0;
};

// Texts that are pictures (emoji, pictographs, arrows and dingbats) are left out: their colour
// is the font's.
bool is_picture(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07, n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F, n = 2;
    }
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    const bool picture = cp >= 0x1F000 || (cp >= 0x2190 && cp <= 0x2BFF) || cp == 0xFE0F ||
                         cp == 0x200D || cp == ' ';
    if (!picture) return false;
  }
  return true;
}

Color over(const Color& top, const Color& under) {
  const float a = top.a;
  return Color{top.r * a + under.r * (1 - a), top.g * a + under.g * (1 - a),
               top.b * a + under.b * (1 - a), 1};
}

std::string hex(const Color& c) {
  char buf[8];
  auto ch = [](float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch(c.r), ch(c.g), ch(c.b));
  return buf;
}

// One screen: the app as a scene leaves it, painted by `paint`.
class Screen {
 public:
  // Paints the frame; texts drawn before it calls `mark` (when it does) are left out: they lie
  // under a backdrop that dims the window behind a modal surface.
  using Paint = std::function<void(vesk_ui::widget::PaintCtx&, const std::function<void()>& mark)>;

  // The texts of the frame `paint` draws, each against the colours under its ink box; a colour
  // counts when it covers a fifth of the box (the most common one always), and the least
  // readable of those is the text's row.
  static std::vector<Row> measure(const std::string& name, const Paint& paint) {
    const vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
    vesk_ui::text_render::TextRenderer text;
    std::size_t first_counted = 0;
    auto frame = [&](std::vector<DrawnText>* log, bool with_texts) {
      text.set_draw_log(log, with_texts);
      vesk_ui::paint::Scene scene(kWidth, kHeight, 1.0);
      {
        vesk_ui::paint::Painter painter(scene);
        vesk_ui::widget::PaintCtx ctx{painter, theme, text};
        paint(ctx, [&] { first_counted = log ? log->size() : 0; });
      }
      text.set_draw_log(nullptr);
      return scene;
    };
    (void)frame(nullptr, true);  // settles what a first frame measures
    std::vector<DrawnText> drawn, hidden;
    auto full = frame(&drawn, true);
    auto bare = frame(&hidden, false);
    EXPECT_EQ(drawn.size(), hidden.size()) << name << ": the two frames drew different texts";
    vesk_ui::offscreen::OffscreenRenderer r{std::uint32_t(kWidth), std::uint32_t(kHeight)};
    EXPECT_TRUE(r.render_resilient(bare, theme.window_background).has_value());
    vesk_ui::offscreen::OffscreenRenderer with{std::uint32_t(kWidth), std::uint32_t(kHeight)};
    EXPECT_TRUE(with.render_resilient(full, theme.window_background).has_value());
    if (const char* dir = std::getenv("CONTRAST_FRAMES")) {
      for (auto* rr : {&r, &with}) {
        auto png = rr->encode_png();
        std::ofstream(std::string(dir) + "/" + name + (rr == &r ? "-bare" : "-full") + ".png",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      }
    }

    std::vector<Row> rows;
    for (std::size_t i = first_counted; i < drawn.size(); ++i) {
      const DrawnText& t = drawn[i];
      if (is_picture(t.text)) continue;
      const int x0 = std::max(0, int(std::floor(t.box.x0)));
      const int y0 = std::max(0, int(std::floor(t.box.y0)));
      const int x1 = std::min(int(kWidth), int(std::ceil(t.box.x1)));
      const int y1 = std::min(int(kHeight), int(std::ceil(t.box.y1)));
      if (x1 <= x0 || y1 <= y0) continue;  // clipped away or off the frame
      // Only where the text shows: a part painted over later (by a popover, or the nearly
      // opaque call view) is not seen, nor a text whose only trace is an antialiased edge; where
      // a later text overlaps it, the pixels are that text's.
      std::vector<vesk_ui::Rect> later;
      for (std::size_t j = i + 1; j < drawn.size(); ++j) {
        const auto& b = drawn[j].box;
        if (b.x0 < x1 && b.x1 > x0 && b.y0 < y1 && b.y1 > y0) later.push_back(b);
      }
      std::map<std::uint32_t, int> counts;
      int area = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          if (std::ranges::any_of(later, [&](const vesk_ui::Rect& b) {
                return x + 1 > b.x0 && x < b.x1 && y + 1 > b.y0 && y < b.y1;
              }))
            continue;
          auto p = r.pixel(std::uint32_t(x), std::uint32_t(y));
          auto q = with.pixel(std::uint32_t(x), std::uint32_t(y));
          const int diff =
              std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
          if (diff < kShowsAbove) continue;
          ++counts[(std::uint32_t(p.r) << 16) | (std::uint32_t(p.g) << 8) | p.b];
          ++area;
        }
      if (area * 50 < (x1 - x0) * (y1 - y0)) continue;
      auto most = std::max_element(counts.begin(), counts.end(),
                                   [](auto& a, auto& b) { return a.second < b.second; });
      const bool large = t.size >= 24 || (t.weight >= Weight::Semibold && t.size >= 18.7);
      Row worst;
      worst.ratio = 1e9;
      for (const auto& [rgb, count] : counts) {
        if (count * 5 < area && rgb != most->first) continue;
        const Color under =
            Color::rgba8(std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb));
        const Color ink = over(t.color, under);
        const double ratio = vesk_ui::a11y::contrast_ratio(ink, under);
        if (ratio < worst.ratio) worst = Row{name, t.text, ink, under, ratio, large ? 3.0 : 4.5};
      }
      rows.push_back(std::move(worst));
    }
    return rows;
  }
};

// A scene of the screenshot mode, set up as the screenshot mode sets it up; `extra` changes the
// app before the frame (a view no scene shows).
std::vector<Row> scene_rows(const std::string& name, std::string_view scene,
                            const std::function<void(ChatApp&)>& extra = {},
                            vesk_ui::palette::Palette* palette = nullptr,
                            const std::function<void(ChatApp&, vesk_ui::state::State&,
                                                     vesk_ui::palette::Palette&)>& open = {}) {
  ChatApp app = seeded_app_state();
  apply_screenshot_scenario(app, scene);
  app.pinned_now = kSceneNow;
  vesk_ui::state::State state;
  vesk_actions::ActionRegistry registry;
  register_chat_action_kind(registry, app.asker());
  state.set_action_registry(&registry);
  app.sync(state);
  app.permissions = vesk_ui::permissions::PermissionContext::permissive();
  wait_for_images(app);
  if (!testing::lay_out(app, kWidth, kHeight)) return {};
  apply_floating_call_scenario(app, scene);
  if (extra) extra(app);
  if (palette && open) open(app, state, *palette);
  auto presence = vesk_ui::presence::PresenceCtx::empty();
  auto perms = vesk_ui::permissions::PermissionContext::permissive();
  return Screen::measure(name,
                         [&](vesk_ui::widget::PaintCtx& ctx, const std::function<void()>& mark) {
                           app.draw_with_presence(ctx, state, presence, perms);
                           app.paint_floating_call(ctx);
                           if (palette) {
                             mark();
                             palette->paint(ctx, {kWidth, kHeight});
                           }
                         });
}

void wait_for_search(vesk_ui::palette::Palette& p, ChatApp& app, vesk_ui::state::State& state) {
  for (int i = 0; i < 2500 && p.searching(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p.before_turn(app, state);
  }
}

void key(vesk_ui::palette::Palette& p, ChatApp& app, vesk_ui::state::State& state,
         vesk_ui::widget::NamedKey k) {
  p.handle_event(vesk_ui::widget::Event{vesk_ui::widget::KeyEvent{k, "", true}}, 0, app, state,
                 1.0);
}

TEST(TextContrast, EveryTextOfEveryScreenIsReadable) {
  std::vector<Row> rows;
  auto add = [&](std::vector<Row> more) {
    EXPECT_FALSE(more.empty());
    rows.insert(rows.end(), more.begin(), more.end());
  };
  for (std::string_view scene : kSceneNames) add(scene_rows(std::string(scene), scene));
  // Views no scene shows: the inbox, the edit history, a tooltip.
  add(scene_rows("inbox", "compact", [](ChatApp& app) { app.inbox_mode = true; }));
  add(scene_rows("edit history", "compact", [](ChatApp& app) {
    for (const auto& m : app.message_list)
      if (m.edited) app.history_message = m.id;
    if (!app.history_message && !app.message_list.empty())
      app.history_message = app.message_list.back().id;
    app.history_anchor = {600, 300};
  }));

  // The people panel with its avatars in every colour of the palette, in two frames.
  for (std::uint64_t shift : {0u, 2u})
    add(scene_rows("people, avatar colours from " + std::to_string(shift), "people",
                   [shift](ChatApp& app) {
                     ASSERT_GE(app.people.size(), 6u);
                     for (std::size_t i = 0; i < app.people.size(); ++i)
                       app.people[i].color_idx = std::int64_t((i + shift) % 8);
                   }));

  using OpenPalette =
      std::function<void(ChatApp&, vesk_ui::state::State&, vesk_ui::palette::Palette&)>;
  const std::pair<const char*, OpenPalette> palettes[] = {
      {"palette: a message's actions",
       [](ChatApp& app, vesk_ui::state::State& state, vesk_ui::palette::Palette& p) {
         p.open(app, state, "grid");
         wait_for_search(p, app, state);
         key(p, app, state, vesk_ui::widget::NamedKey::ArrowDown);
       }},
      {"palette: confirming a deletion",
       [](ChatApp& app, vesk_ui::state::State& state, vesk_ui::palette::Palette& p) {
         p.open(app, state, "delete channel");
         wait_for_search(p, app, state);
         key(p, app, state, vesk_ui::widget::NamedKey::Enter);
       }},
      {"palette: a failure",
       [](ChatApp& app, vesk_ui::state::State& state, vesk_ui::palette::Palette& p) {
         p.open(app, state, "attach file");
         wait_for_search(p, app, state);
         key(p, app, state, vesk_ui::widget::NamedKey::Enter);
         key(p, app, state, vesk_ui::widget::NamedKey::Enter);  // no path: refused
       }},
  };
  for (const auto& [name, open] : palettes) {
    vesk_ui::palette::Palette palette{[] {}};
    add(scene_rows(name, "compact", {}, &palette, open));
    EXPECT_TRUE(palette.is_open()) << name;
  }
  {
    // The palette finding people, over the window that lists them.
    vesk_ui::palette::Palette palette{[] {}};
    add(scene_rows("palette: people", "people", {}, &palette,
                   [](ChatApp& app, vesk_ui::state::State& state, vesk_ui::palette::Palette& p) {
                     p.open(app, state, "priya");
                     wait_for_search(p, app, state);
                     std::size_t people = 0;
                     for (const auto& e : p.model().entries())
                       people += e.kind == vesk_ui::palette::Entry::Kind::Hit &&
                                 e.address.resource_path.starts_with("chat.person:");
                     EXPECT_GE(people, 1u) << "the palette shows people";
                   }));
    EXPECT_TRUE(palette.is_open());
  }

  ASSERT_FALSE(rows.empty());
  const Row* lowest = &rows.front();
  for (const Row& r : rows) {
    if (r.ratio < lowest->ratio) lowest = &r;
    EXPECT_GE(r.ratio, r.needed) << r.screen << ": \"" << r.text << "\" " << hex(r.ink) << " on "
                                 << hex(r.under);
  }
  std::printf("%zu texts checked; the lowest ratio %.2f:1, \"%s\" %s on %s in %s\n", rows.size(),
              lowest->ratio, lowest->text.c_str(), hex(lowest->ink).c_str(),
              hex(lowest->under).c_str(), lowest->screen.c_str());
  if (const char* path = std::getenv("CONTRAST_TABLE")) {
    std::ofstream out(path);
    out << "screen\ttext\tcolour\tunder\tratio\tneeded\n";
    for (const Row& r : rows) {
      std::string one_line = r.text;
      std::replace(one_line.begin(), one_line.end(), '\n', ' ');
      out << r.screen << '\t' << one_line << '\t' << hex(r.ink) << '\t' << hex(r.under) << '\t'
          << r.ratio << '\t' << r.needed << '\n';
    }
  }
}

}  // namespace
}  // namespace chat
