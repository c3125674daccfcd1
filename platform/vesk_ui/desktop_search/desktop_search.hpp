// The app's search offered to the desktop's overview search: the search-provider interface that
// Linux desktops ask (org.gnome.Shell.SearchProvider2) on the session bus. Its result ids are
// opaque tokens; activating one raises the window and runs the hit as the palette would;
// LaunchSearch opens the palette with the terms.
//
// The bus lives on a thread of its own; calls are queued for the UI thread, which answers them
// in `pump` before its next turn (the window is woken for them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_ui/host/overlay.hpp"
#include "vesk_ui/palette/palette.hpp"

namespace vesk_ui::desktop_search {

inline constexpr std::string_view kInterface = "org.gnome.Shell.SearchProvider2";
// Most ids one query answers with; the overview shows only a handful.
inline constexpr std::size_t kMaxResults = 64;

struct Names {
  std::string bus_name;     // "<app id>.SearchProvider"
  std::string object_path;  // "/<app id with dots as slashes>/SearchProvider"
};
Names names_for(std::string_view app_id);

class DesktopSearch {
 public:
  // Connects to the bus at `bus_address` (the session bus when empty), serves the interface and
  // asks for the bus name. None when no bus can be reached: the program runs without it.
  static std::unique_ptr<DesktopSearch> start(std::string_view app_id,
                                              std::string bus_address = {});
  ~DesktopSearch();
  DesktopSearch(const DesktopSearch&) = delete;
  DesktopSearch& operator=(const DesktopSearch&) = delete;

  const Names& names() const;
  // Whether the bus name is ours (another instance may hold it); waits up to `timeout_ms` for
  // the bus's answer.
  bool wait_for_name(int timeout_ms) const;

  // Answers the calls that came in. UI thread.
  void pump(widget::Widget& app, state::State& state, palette::Palette& palette);

  struct Impl;

 private:
  explicit DesktopSearch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The palette with the desktop's search beside it, as the window's overlay.
class PaletteWithDesktopSearch final : public host::Overlay {
 public:
  explicit PaletteWithDesktopSearch(std::unique_ptr<DesktopSearch> desktop)
      : desktop_(std::move(desktop)) {}

  bool handle_event(const widget::Event& event, widget::Modifiers mods, widget::Widget& app,
                    state::State& state, double scale) override {
    return palette_.handle_event(event, mods, app, state, scale);
  }
  void before_turn(widget::Widget& app, state::State& state) override {
    if (desktop_) desktop_->pump(app, state, palette_);
    palette_.before_turn(app, state);
  }
  void paint(widget::PaintCtx& ctx, Size logical) override { palette_.paint(ctx, logical); }
  std::optional<a11y::AccessNode> accessibility() const override {
    return palette_.accessibility();
  }
  bool take_raise_request() override { return palette_.take_raise_request(); }

 private:
  palette::Palette palette_;
  std::unique_ptr<DesktopSearch> desktop_;
};

}  // namespace vesk_ui::desktop_search
