#include "vesk_ui/palette/palette.hpp"

#include <algorithm>
#include <type_traits>

#include "vesk_ui/host/wake.hpp"

namespace vesk_ui::palette {

using widget::NamedKey;

Palette::Palette(std::function<void()> wake)
    : worker_(wake ? std::move(wake) : std::function<void()>(host::wake_ui)) {}

void Palette::open(widget::Widget& app, state::State& state, std::string_view query) {
  open_ = true;
  effect_pending_ = false;
  parameter_.reset();
  confirm_.reset();
  answer_.reset();
  answer_title_.clear();
  first_row_ = 0;
  field_.set_focused(true);
  field_.set_placeholder("Search messages, conversations, people, or type an action");
  field_.set_text(query);
  field_.move_caret_to_end();
  field_.clear_selection();
  (void)field_.take_dirty();
  refresh_sources(app, state);
  set_query(app, state);
}

void Palette::close() {
  open_ = false;
  queued_steps_.clear();
  searching_ = false;
  run_when_answered_ = false;
  parameter_.reset();
  confirm_.reset();
  field_.set_focused(false);
  rows_.clear();
  // The snapshot may be large; it is made again on the next opening.
  provider_.reset();
}

void Palette::refresh_sources(widget::Widget& app, state::State& state) {
  provider_ = first_search_provider(app);
  provider_stale_ = false;
  provider_partial_ = provider_ && app.search_incomplete();
  model_.set_actions(app.app_resource_tree(state));
}

void Palette::set_query(widget::Widget& app, state::State& state) {
  if (provider_stale_) refresh_sources(app, state);
  // An answer belongs to the query it was given under.
  answer_.reset();
  answer_title_.clear();
  model_.set_query(field_.text());
  first_row_ = 0;
  queued_steps_.clear();
  search_again();
  follow_choice(app, state);
}

void Palette::search_again() {
  // A blank query finds nothing; no need to ask.
  searching_ = provider_ && !search::normalize_search_text(field_.text()).empty();
  if (searching_) worker_.submit(provider_, field_.text(), model_.generation());
}

void Palette::follow_choice(widget::Widget& app, state::State& state) {
  const Entry* chosen = model_.selected_entry();
  if (!chosen || chosen->kind != Entry::Kind::Hit) return;
  if (model_.expanded_hit() == chosen->address) return;
  const vesk_actions::ActionAddress hit = chosen->address;
  model_.set_hit_resource(hit, app.resolve_app_resource(state, hit.resource_path));
}

void Palette::take_answers(widget::Widget& app, state::State& state) {
  for (auto& answer : worker_.take_answers()) {
    if (!open_ || !model_.take_hits(answer.generation, std::move(answer.hits))) continue;
    searching_ = false;
    follow_choice(app, state);
    for (int step : std::exchange(queued_steps_, {})) {
      model_.move_selection(step);
      follow_choice(app, state);
    }
    if (std::exchange(run_when_answered_, false)) choose(app, state);
  }
}

void Palette::before_turn(widget::Widget& app, state::State& state) {
  take_answers(app, state);
  if (!open_) return;
  if (effect_pending_) {
    if (auto outcome = app.effect_outcome()) {
      effect_pending_ = false;
      answer_ = answer_of(*outcome);
    }
  }
  // The app has read in the rest: the query is asked again of all of it.
  if (provider_partial_ && !app.search_incomplete()) {
    refresh_sources(app, state);
    model_.set_query(field_.text());
    search_again();
    follow_choice(app, state);
  }
}

void Palette::choose(widget::Widget& app, state::State& state) {
  if (parameter_) {
    Entry entry = std::move(*parameter_);
    std::string text = field_.text();
    back_to_query();
    run_entry(entry, app, state, text);
    return;
  }
  if (confirm_) {
    Entry entry = std::move(*confirm_);
    confirm_.reset();
    run_entry(entry, app, state, {});
    return;
  }
  // Enter right after typing runs what the typed query finds, not what the previous one found.
  if (searching_) {
    run_when_answered_ = true;
    return;
  }
  const Entry* chosen = model_.selected_entry();
  if (!chosen) return;
  if (chosen->kind == Entry::Kind::Action && chosen->spec->parameter()) {
    parameter_ = *chosen;
    saved_query_ = field_.text();
    field_.set_text("");
    field_.set_placeholder(parameter_->spec->parameter()->placeholder);
    (void)field_.take_dirty();
    return;
  }
  if (chosen->kind == Entry::Kind::Action && chosen->spec->is_destructive()) {
    confirm_ = *chosen;
    return;
  }
  run_entry(*chosen, app, state, {});
}

void Palette::back_to_query() {
  if (parameter_) {
    field_.set_text(saved_query_);
    field_.move_caret_to_end();
    field_.set_placeholder("Search messages, conversations, people, or type an action");
    (void)field_.take_dirty();
  }
  parameter_.reset();
  confirm_.reset();
}

void Palette::run_entry(const Entry& entry, widget::Widget& app, state::State& state,
                        std::string_view parameter) {
  RunAnswer answer;
  bool navigation = false;
  if (entry.kind == Entry::Kind::Hit) {
    if (!provider_) return;
    answer = run_search_hit(app, state, *provider_, entry.address);
    navigation = true;
  } else {
    answer = run_action_spec(
        app, state, {entry.address.resource_path, entry.resource_kind, entry.resource_title},
        *entry.spec, parameter);
    navigation = entry.spec->operation_type() == vesk_actions::OperationType::View;
  }
  answer_title_ = entry.title;
  if (answer.kind == RunAnswer::Kind::Handled && navigation) {
    close();
    return;
  }
  const bool effect = entry.kind == Entry::Kind::Action &&
                      entry.spec->operation_type() == vesk_actions::OperationType::Effect;
  // An Effect carried out has only started; how it ends is its answer, once it has.
  std::optional<widget::OperationStatus> outcome;
  if (answer.kind == RunAnswer::Kind::Handled && effect) {
    outcome = app.effect_outcome();
    if (outcome) answer = answer_of(*outcome);
  }
  effect_pending_ = answer.kind == RunAnswer::Kind::Handled && effect && !outcome;
  answer_.reset();
  if (!effect_pending_) answer_ = answer;
  if (answer.kind != RunAnswer::Kind::Handled) return;
  // What ran may have changed what the tree offers ("Archive" becomes "Unarchive") and what the
  // search finds; the search snapshot follows the app's view, which catches up with the document
  // on its next turn.
  provider_stale_ = true;
  model_.set_actions(app.app_resource_tree(state));
  // The chosen hit's own actions follow too ("Pin message" becomes "Unpin message").
  if (const auto& hit = model_.expanded_hit())
    model_.set_hit_resource(*hit, app.resolve_app_resource(state, hit->resource_path));
  model_.set_query(field_.text());
  search_again();
}

std::optional<std::size_t> Palette::row_at(Point p) const {
  for (const auto& [rect, index] : rows_)
    if (rect.contains(p)) return index;
  return std::nullopt;
}

bool Palette::handle_key(const widget::KeyEvent& key, widget::Modifiers mods, widget::Widget& app,
                         state::State& state) {
  if (!key.pressed) return true;
  const bool ctrl = (mods & widget::kControl) != 0;
  if (ctrl && (key.character == "k" || key.character == "K")) {
    close();
    return true;
  }
  const bool choosing = !parameter_ && !confirm_;
  if (key.is(NamedKey::Escape)) {
    if (choosing) {
      close();
    } else {
      back_to_query();
    }
    return true;
  }
  if (key.is(NamedKey::Enter)) {
    choose(app, state);
    return true;
  }
  if (confirm_) return true;  // only Enter or Escape answer the question
  if (choosing) {
    const int page = static_cast<int>(std::max<std::size_t>(visible_rows_, 1));
    const bool back = (mods & widget::kShift) != 0;
    std::optional<int> step;
    if (key.is(NamedKey::ArrowDown)) step = 1;
    if (key.is(NamedKey::ArrowUp)) step = -1;
    if (key.is(NamedKey::Tab)) step = back ? -1 : 1;
    if (key.is(NamedKey::PageDown)) step = page;
    if (key.is(NamedKey::PageUp)) step = -page;
    if (step) {
      // Moving right after typing moves among what the typed query finds.
      if (searching_) {
        queued_steps_.push_back(*step);
        return true;
      }
      model_.move_selection(*step);
      follow_choice(app, state);
      return true;
    }
  }
  if (key.is(NamedKey::Tab)) return true;
  field_.handle_event(widget::Event{key}, mods, 1.0);
  if (field_.take_dirty() && choosing) set_query(app, state);
  return true;
}

bool Palette::handle_pointer(const widget::Event& event, widget::Widget& app, state::State& state,
                             double scale) {
  const double s = scale > 0 ? scale : 1.0;
  if (const auto* move = std::get_if<widget::PointerMove>(&event)) {
    // Hovering chooses without listing a hit's actions, which would move the rows under the
    // pointer.
    if (auto row = row_at({move->x / s, move->y / s}); row && !parameter_ && !confirm_)
      model_.select(*row);
    field_.handle_event(event, 0, s);
    return true;
  }
  if (const auto* wheel = std::get_if<widget::Wheel>(&event)) {
    if (!parameter_ && !confirm_) {
      model_.move_selection(wheel->dy > 0 ? -1 : 1);
      follow_choice(app, state);
    }
    return true;
  }
  if (const auto* button = std::get_if<widget::PointerButton>(&event)) {
    const Point at{button->x / s, button->y / s};
    if (!button->pressed) {
      field_.handle_event(event, 0, s);
      return true;
    }
    if (!box_.contains(at)) {
      close();
      return true;
    }
    if (field_rect_.contains(at)) {
      field_.handle_event(event, 0, s);
      return true;
    }
    if (auto row = row_at(at);
        row && button->button == widget::MouseButton::Primary && !parameter_ && !confirm_) {
      model_.select(*row);
      choose(app, state);
    }
    return true;
  }
  return true;
}

bool Palette::handle_event(const widget::Event& event, widget::Modifiers mods, widget::Widget& app,
                           state::State& state, double scale) {
  if (!open_) {
    const auto* key = std::get_if<widget::KeyEvent>(&event);
    const bool ctrl_only = (mods & widget::kControl) && !(mods & (widget::kAlt | widget::kSuper));
    if (key && key->pressed && ctrl_only && (key->character == "k" || key->character == "K")) {
      open(app, state);
      return true;
    }
    return false;
  }
  // Enter waits for the answer to the typed query; what is typed after it belongs to the step
  // that answer leads to (an action's text), so it waits a moment for the answer too.
  if (run_when_answered_) worker_.wait_for_answer(kEnterWait);
  take_answers(app, state);
  if (const auto* key = std::get_if<widget::KeyEvent>(&event))
    return handle_key(*key, mods, app, state);
  if (std::holds_alternative<widget::TextEvent>(event)) {
    if (confirm_) return true;
    field_.handle_event(event, mods, 1.0);
    if (field_.take_dirty() && !parameter_) set_query(app, state);
    return true;
  }
  if (std::holds_alternative<widget::PointerLeave>(event)) return true;
  return handle_pointer(event, app, state, scale);
}

}  // namespace vesk_ui::palette
