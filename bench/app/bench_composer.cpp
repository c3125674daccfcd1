// The composer with a long text. A keystroke's turn (the key through the app's input routing into
// the composer and its draft, the next sync and the next frame drawn at 1280x800) with a short
// draft, which is the anchor, and with 64 KiB of text in one paragraph, as fast typing leaves it;
// and the turn of a paste of 3,000, 10,000 and 65,536 bytes into an empty composer. Each is
// printed beside the 16.7 ms frame budget and as a ratio to the short keystroke of the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/chat_app.hpp"
#include "app/turn/screenshot.hpp"
#include "app/views/message_parts.hpp"
#include "common/ratio_reporter.hpp"
#include "doc/drafts.hpp"
#include "vesk_ui/paint/painter.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/text_input/text_input.hpp"

namespace {

namespace w = vesk_ui::widget;
constexpr double kFrameMs = 1000.0 / 60.0;
constexpr std::size_t kLong = 65535;  // 64 KiB less the byte each keystroke adds

// Words as they are typed, one paragraph.
std::string typed_text(std::size_t bytes) {
  const char* words[] = {"the ", "composer ", "keeps ", "every ", "character ", "typed, ",
                         "café ", "👋 "};
  std::string out;
  for (std::size_t i = 0; out.size() + 12 < bytes; ++i) out += words[i % 8];
  out.append(bytes - out.size(), 'x');
  return out;
}

// The demo workspace's window with the composer focused.
struct Window {
  vesk_ui::state::State state;
  chat::ChatApp app = chat::seeded_app_state();
  vesk_ui::theme::Theme theme = vesk_ui::theme::Theme::dark();
  vesk_ui::text_render::TextRenderer text;

  Window() {
    app.pinned_now = chat::kSceneNow;
    app.sync(state);
    app.open_thread.reset();
    app.thread_focus = false;
    app.app_bounds_ = {0, 0, 1280, 800};
    turn();
  }
  void send(const w::Event& e, w::Modifiers mods = 0) {
    bool handled = false;
    app.handle_event(e, mods, state, handled, 1.0);
  }
  void key(w::NamedKey k) {
    w::KeyEvent e;
    e.named = k;
    send(e);
  }
  void paste(const std::string& text) {
    vesk_ui::widget::text_input::clipboard().set_text(text);
    w::KeyEvent v;
    v.character = "v";
    send(v, w::kControl);
  }
  // What the host does after input: the sync, then a frame.
  void turn() {
    app.sync(state);
    vesk_ui::paint::Scene scene(1280, 800, 1.0);
    vesk_ui::paint::Painter painter(scene);
    vesk_ui::widget::PaintCtx ctx{painter, theme, text};
    app.draw(ctx, state);
    benchmark::DoNotOptimize(scene);
  }
  void clear() {
    app.composer.set_text("");
    chat::doc_clear_draft(state.local(), app.current_channel);
    turn();
  }
};

std::unique_ptr<Window> g_window;
Window& window() {
  if (!g_window) g_window = std::make_unique<Window>();
  return *g_window;
}

// Alternately a letter and Backspace at the end of the text, each with its turn.
void BM_Keystroke(benchmark::State& st) {
  Window& win = window();
  win.clear();
  const std::size_t bytes = std::size_t(st.range(0));
  if (bytes > 0) {
    win.paste(typed_text(bytes));
    win.turn();
  }
  if (win.app.composer.text().size() != bytes) st.SkipWithError("the composer did not take the text");
  bool type = true;
  for (auto _ : st) {
    if (type)
      win.send(w::TextEvent{"x"});
    else
      win.key(w::NamedKey::Backspace);
    type = !type;
    win.turn();
  }
  if (win.app.composer.text().size() < bytes) st.SkipWithError("characters were lost");
  st.counters["bytes"] = double(bytes);
}

// A paste into the empty composer and its turn.
void BM_Paste(benchmark::State& st) {
  Window& win = window();
  const std::string text = typed_text(std::size_t(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    win.clear();
    st.ResumeTiming();
    win.paste(text);
    win.turn();
  }
  if (win.app.composer.text() != text) st.SkipWithError("the paste was not kept whole");
}

void print_table(const bench::RatioReporter& r) {
  auto at = [&](const std::string& base) -> std::optional<double> {
    for (const auto& [name, t] : r.ms)
      if (name == base || name.starts_with(base + "/")) return r.time(name);
    return std::nullopt;
  };
  const auto anchor = at("BM_Keystroke/60");
  std::printf("\ncomposer turns in ms; in brackets: share of the 16.7 ms frame, and ratio to a "
              "keystroke with a 60-byte draft\n");
  const std::pair<const char*, std::string> rows[] = {
      {"keystroke, 60-byte draft", "BM_Keystroke/60"},
      {"keystroke, 64 KiB draft", "BM_Keystroke/" + std::to_string(kLong)},
      {"paste of 3,000 bytes", "BM_Paste/3000"},
      {"paste of 10,000 bytes", "BM_Paste/10000"},
      {"paste of 65,536 bytes", "BM_Paste/65536"},
  };
  for (const auto& [label, name] : rows) {
    const auto t = at(name);
    if (!t) continue;
    std::printf("  %-26s %8.3f  [%6.1f%% | %6.2fx]\n", label, *t, 100.0 * *t / kFrameMs,
                anchor ? *t / *anchor : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (long bytes : {60L, long(kLong)})
    benchmark::RegisterBenchmark("BM_Keystroke", BM_Keystroke)
        ->Arg(bytes)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
  for (long bytes : {3000L, 10000L, 65536L})
    benchmark::RegisterBenchmark("BM_Paste", BM_Paste)
        ->Arg(bytes)
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
  bench::RatioReporter reporter;
  if (!bench::run(argc, argv, reporter)) return 1;
  g_window.reset();
  print_table(reporter);
  return 0;
}
