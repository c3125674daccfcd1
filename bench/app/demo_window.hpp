// The demo workspace's window as the benchmarks draw it: the seeded demo content in the compact
// scenario at 1280x800, drawn into a recorded scene (no pixels).
#pragma once

#include <string>
#include <vector>

#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"

namespace bench {

using namespace chat;

struct DemoWindow {
  vesk_ui::state::State state;
  ChatApp app = seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;

  DemoWindow() {
    apply_screenshot_scenario(app, "compact");
    app.pinned_now = kSceneNow;
    app.sync(state);
    app.app_bounds_ = {0, 0, 1280, 800};
  }
  vesk_ui::paint::Scene draw(double device_scale = 1) {
    vesk_ui::paint::Scene scene(1280, 800, device_scale);
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
    return scene;
  }
  // Replaces the open channel's messages with `n` of varied length, authors, reactions and
  // mentions (the view model only: painting reads nothing else).
  void fill(std::size_t n) {
    const char* bodies[] = {
        "Short one.",
        "Pushed the transport notes; the QUIC side now retries the handshake twice before "
        "giving up, which covers the flaky Wi-Fi case we saw on Tuesday.",
        "ok 👍",
        "Can someone look at the grid spacing at 125 % scale? The filmstrip overlaps the "
        "controls bar by a few pixels and it reads as a bug, not a choice. Screens attached "
        "in the thread.",
    };
    std::vector<Message> list;
    list.reserve(n);
    const std::vector<Person>& people = app.people;
    for (std::size_t i = 0; i < n; ++i) {
      Message m;
      m.id = "m_bench_" + std::to_string(i);
      m.channel = app.current_channel;
      m.author = people[(i / 3) % people.size()].id;
      m.ts = kSceneNow - std::int64_t(n - i) * 120;
      m.text = bodies[i % 4];
      m.text += " #" + std::to_string(i);
      if (i % 7 == 0) m.reactions = {{"🔥", {people[0].id}}, {"👀", {people[1 % people.size()].id}}};
      if (i % 11 == 0) m.mentions = {{people[0].id, 0, 5, false}};
      m.edited = i % 13 == 0;
      list.push_back(std::move(m));
    }
    app.message_list = std::move(list);
  }
};

}  // namespace bench
