// The host's command palette over the window (Ctrl+K): a text field and a list of what the app's
// search provider finds and which actions of its resource tree match. Arrow keys, Tab and the
// pointer choose, Enter runs, Escape closes. While it is open it takes every input event, so the
// app's own focus stays where it was and is there again when it closes. The answer of a run
// (carried out, not the app's to carry out, refused with its reason; an Effect's once it has
// finished) shows in the palette until the query changes; a navigation that was carried out
// closes it. A chosen search hit lists the actions of its resource under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_ui/host/overlay.hpp"
#include "vesk_ui/palette/model.hpp"
#include "vesk_ui/palette/runner.hpp"
#include "vesk_ui/palette/search_worker.hpp"
#include "vesk_ui/text_input/text_input.hpp"

namespace vesk_ui::palette {

// Geometry in logical pixels at scale 1 (multiplied by the theme's scale factor).
inline constexpr double kBoxWidth = 640;
inline constexpr double kBoxTopFraction = 0.12;  // of the window's height, above the box
inline constexpr double kFieldHeight = 44;
inline constexpr double kStatusHeight = 30;
inline constexpr double kRowHeight = 48;
inline constexpr double kBoxRadius = 10;
inline constexpr float kFieldTextSize = 16;
// The backdrop's opacity over the window, and the indent of a hit's own actions.
inline constexpr float kScrimAlpha = 0.55f;
inline constexpr double kHitActionIndent = 16;
// How long input after Enter waits for the search answer Enter runs.
inline constexpr std::chrono::milliseconds kEnterWait{250};

class Palette final : public host::Overlay {
 public:
  // `wake` runs on the search worker after each answer; the window's wake by default.
  explicit Palette(std::function<void()> wake = {});

  bool is_open() const { return open_; }
  // Opens over `app` with `query` in the field (the results follow as for typing it).
  void open(widget::Widget& app, state::State& state, std::string_view query = {});
  void close();
  // Asks the host to bring the window to the front (the desktop's search activated a result).
  void request_raise() { raise_ = true; }

  bool handle_event(const widget::Event& event, widget::Modifiers mods, widget::Widget& app,
                    state::State& state, double scale) override;
  void before_turn(widget::Widget& app, state::State& state) override;
  void paint(widget::PaintCtx& ctx, Size logical) override;
  std::optional<a11y::AccessNode> accessibility() const override;
  bool take_raise_request() override { return std::exchange(raise_, false); }

  const PaletteModel& model() const { return model_; }
  const widget::text_input::TextInput& field() const { return field_; }
  // The answer of the last run and the title of what ran; none since the palette opened.
  const std::optional<RunAnswer>& answer() const { return answer_; }
  const std::string& answer_title() const { return answer_title_; }
  // The spec waiting for its text or for a confirmation, if any.
  const Entry* awaiting_parameter() const { return parameter_ ? &*parameter_ : nullptr; }
  const Entry* awaiting_confirmation() const { return confirm_ ? &*confirm_ : nullptr; }
  // True while the search answer for the query in the field has not arrived.
  bool searching() const { return searching_; }
  // True while the app's search answers from part of what it holds; the query is asked again
  // once it holds all of it.
  bool still_reading() const { return provider_partial_; }
  // True while an Effect that ran has not finished; its answer follows.
  bool effect_pending() const { return effect_pending_; }
  // The box and the rows (with their entry indexes) of the last frame painted.
  const Rect& box() const { return box_; }
  const std::vector<std::pair<Rect, std::size_t>>& rows() const { return rows_; }

 private:
  void set_query(widget::Widget& app, state::State& state);
  void refresh_sources(widget::Widget& app, state::State& state);
  // Enter: runs the chosen row (waiting for the search answer when one is due).
  void choose(widget::Widget& app, state::State& state);
  void run_entry(const Entry& entry, widget::Widget& app, state::State& state,
                 std::string_view parameter);
  void take_answers(widget::Widget& app, state::State& state);
  // Lists the actions of the chosen hit's resource under it, as the app resolves it.
  void follow_choice(widget::Widget& app, state::State& state);
  // Asks the search again for the query in the field.
  void search_again();
  bool handle_key(const widget::KeyEvent& key, widget::Modifiers mods, widget::Widget& app,
                  state::State& state);
  bool handle_pointer(const widget::Event& event, widget::Widget& app, state::State& state,
                      double scale);
  // Leaves the parameter or confirmation step, back to the query.
  void back_to_query();
  std::optional<std::size_t> row_at(Point p) const;

  widget::text_input::TextInput field_ =
      widget::text_input::TextInput::local(kFieldTextSize, widget::text_input::kSubmitOnEnter);
  PaletteModel model_;
  std::shared_ptr<const search::SearchProvider> provider_;
  bool provider_stale_ = false;
  bool provider_partial_ = false;
  bool effect_pending_ = false;
  bool open_ = false;
  bool raise_ = false;
  bool searching_ = false;
  bool run_when_answered_ = false;
  std::vector<int> queued_steps_;  // moves made before the answer they move in arrived
  std::optional<Entry> parameter_;
  std::optional<Entry> confirm_;
  std::string saved_query_;
  std::optional<RunAnswer> answer_;
  std::string answer_title_;
  Rect box_;
  Rect field_rect_;
  std::vector<std::pair<Rect, std::size_t>> rows_;
  std::size_t first_row_ = 0;
  std::size_t visible_rows_ = 1;
  // Last so that it stops before the rest goes.
  SearchWorker worker_;
};

}  // namespace vesk_ui::palette
