// The command palette's result model and its controller over a small app of the test's own: a
// real search catalog, resources with action specs, a decoder for the actions and an operation
// hook that answers as told.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "automerge/document.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/palette/palette.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::palette {
namespace {

using vesk_actions::ActionSpec;
using vesk_actions::OperationType;
using vesk_actions::Resource;
using widget::KeyEvent;
using widget::NamedKey;

// kOp is the namespace App claims for operations; kAct is the namespace whose payloads the fixture
// decodes into PutKey.
constexpr std::string_view kOp = "test.operation";
constexpr std::string_view kAct = "test.action";

// Writes "key" = "value" of its payload into the document's root.
struct PutKey final : vesk_actions::TypedAction {
  std::string key, value;
  std::string debug_text() const override { return "PutKey"; }
  std::expected<void, vesk_actions::ActionError> apply(automerge::Document& doc) override {
    // A key of "refuse" fails with "not today", which the palette shows as "action refused: not
    // today".
    if (key == "refuse") return std::unexpected(vesk_actions::ActionError::refused("not today"));
    auto r = doc.put(automerge::ROOT, key, automerge::ScalarValue{value});
    if (!r) return std::unexpected(vesk_actions::ActionError::automerge(r.error()));
    return {};
  }
  bool is_read_only() const override { return false; }
};

// A fixed Action whose payload writes "yes" under key into the document once decoded.
ActionSpec put_spec(std::string id, std::string title, std::string key) {
  return *ActionSpec::fixed(std::move(id), std::move(title), OperationType::Action,
                            std::string(kAct),
                            nlohmann::ordered_json{{"key", key}, {"value", "yes"}});
}
// A View operation; performed, it reaches App as the payload {"open": target}.
ActionSpec open_spec(std::string target) {
  return *ActionSpec::fixed("open", "Open", OperationType::View, std::string(kOp),
                            nlohmann::ordered_json{{"open", std::move(target)}});
}

// Every result opens the resource at path.
search::SearchResult result(std::string title, std::string path) {
  search::SearchResult r;
  r.title = std::move(title);
  r.section = "Things";
  r.action = search::action_text_for({std::move(path), "open"});
  return r;
}

class Provider final : public search::SearchProvider {
 public:
  Provider() : catalog_("Test") {
    using Row = std::pair<const char*, const char*>;
    // Three documents: t:1 "lobby news", t:2 "lobby", t:3 "news"; "lobby news" as a query finds
    // t:1 first.
    for (auto [id, text] : {Row{"t:1", "lobby news"}, Row{"t:2", "lobby"}, Row{"t:3", "news"}})
      catalog_.upsert(id, text, result(text, id));
  }
  std::string search_provider_name() const override { return "Test"; }
  std::optional<std::uint64_t> search_stats() const override { return catalog_.stats().documents; }
  bool search_cursor_is_current(const search::SearchCursor& c) const override {
    return catalog_.cursor_is_current(c);
  }
  std::vector<search::SearchHit> search_first_page_limited(std::string_view q,
                                                           std::size_t limit) const override {
    return catalog_.query_page(q, std::nullopt, search::kMaxPageSize, limit).hits;
  }
  search::SearchPage search_query_page(std::string_view q, std::optional<search::SearchCursor> c,
                                       std::size_t page, std::size_t max) const override {
    return catalog_.query_page(q, c, page, max);
  }
  std::optional<Resource> search_resource_for_hit(
      const vesk_actions::ActionAddress& hit) const override {
    // "t:gone" resolves to no resource; any other path gets a resource whose only action opens it.
    if (hit.resource_path == "t:gone") return std::nullopt;
    return Resource(hit.resource_path, "thing", "Thing").with_action(open_spec(hit.resource_path));
  }

 private:
  search::SearchCatalog catalog_;
};

struct App final : widget::Widget {
  // The status every operation returns; tests set it before running.
  widget::OperationStatus answer{widget::kOperationHandled, std::nullopt};
  // Each performed operation as its type code and payload text.
  std::vector<std::pair<std::uint8_t, std::string>> operations;

  std::vector<std::string> operation_namespaces() const override { return {std::string(kOp)}; }
  widget::OperationStatus perform_operation_status(std::uint8_t type,
                                                   const vesk_actions::EncodedAction& action,
                                                   state::State&) override {
    operations.emplace_back(type, action.payload);
    return answer;
  }
  std::vector<Resource> app_resource_tree(const state::State&) const override {
    // Lobby carries four actions (open, unarchive, delete, rename) and news one (refuse), five in
    // all; the root has none.
    Resource lobby =
        Resource("t:2", "thing", "# lobby")
            .with_action(open_spec("t:2"))
            .with_action(put_spec("unarchive", "Unarchive channel", "unarchived"))
            .with_action(put_spec("delete", "Delete channel", "deleted").destructive())
            .with_action(ActionSpec::with_text_parameter(
                "rename", "Rename channel", "Name", "channel name…", OperationType::Action,
                std::string(kAct), [](const vesk_actions::ActionArgs& args) {
                  // The text typed for the parameter becomes the value under "name".
                  return vesk_actions::encode_action(
                      std::string(kAct),
                      nlohmann::ordered_json{{"key", "name"}, {"value", *args.text("value")}});
                }));
    Resource news =
        Resource("t:3", "thing", "# news").with_action(put_spec("refuse", "Refuse this", "refuse"));
    return {Resource("t:root", "root", "Root").with_child(lobby).with_child(news)};
  }
  std::vector<std::unique_ptr<search::SearchProvider>> search_provider() const override {
    // A fresh provider, with a fresh catalog, on every call.
    std::vector<std::unique_ptr<search::SearchProvider>> v;
    v.push_back(std::make_unique<Provider>());
    return v;
  }
};

std::vector<std::string> titles(const PaletteModel& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.title);
  return out;
}

search::SearchHit hit(std::string title, std::string path, std::uint32_t score) {
  return {path, result(std::move(title), path), score};
}

TEST(PaletteModel, ListsActionsAroundTheHitsInTheirOwnOrder) {
  App app;
  state::State state;
  PaletteModel model;
  model.set_actions(app.app_resource_tree(state));
  // Four actions on lobby and one on news.
  EXPECT_EQ(model.action_count(), 5u);

  // The hits come as the provider ranked them, even against their scores.
  const std::vector<search::SearchHit> ranked{hit("zeta", "t:9", 1), hit("alpha", "t:8", 9),
                                              hit("mid", "t:7", 4)};
  struct Case {
    std::string query;
    std::vector<search::SearchHit> hits;
    std::vector<std::string> expected;
  };
  // The hits are passed in whole and are not filtered by the query; only the action rows depend on
  // it.
  const std::vector<Case> cases{
      // The query names what an action does: it leads.
      {"unarchive lobby", {}, {"Unarchive channel"}},
      {"unarch", {}, {"Unarchive channel"}},
      {"UNARCHIVE", ranked, {"Unarchive channel", "zeta", "alpha", "mid"}},
      // The query names an object: the hits first, then what can be done to it.
      {"lobby",
       ranked,
       {"zeta", "alpha", "mid", "Open", "Unarchive channel", "Delete channel", "Rename channel"}},
      {"news", {}, {"Refuse this"}},
      {"nothing here", {}, {}},
      // Words must begin words: "chive" is inside "unarchive" only.
      {"chive", {}, {}},
  };
  for (const auto& c : cases) {
    const auto generation = model.set_query(c.query);
    // The generation from set_query is current, so the answer is taken.
    EXPECT_TRUE(model.take_hits(generation, c.hits));
    EXPECT_EQ(titles(model), c.expected) << c.query;
    // Every new query puts the selection on the first row, or on none when there are no rows.
    EXPECT_EQ(model.selected(), c.expected.empty() ? std::nullopt : std::optional<std::size_t>(0));
  }
  // Action rows carry the resource they act on.
  model.set_query("unarchive");
  ASSERT_EQ(model.entries().size(), 1u);
  const Entry& e = model.entries()[0];
  EXPECT_EQ(e.subtitle, "# lobby");
  EXPECT_EQ(e.section, kActionsSection);
  EXPECT_EQ(e.address, (vesk_actions::ActionAddress{"t:2", "unarchive"}));
}

TEST(PaletteModel, DropsAnswersToQueriesTypedOver) {
  PaletteModel model;
  const auto first = model.set_query("lo");
  const auto second = model.set_query("lob");
  // The first generation is stale once a second query is set, so its answer is dropped and the
  // rows stay empty.
  EXPECT_FALSE(model.take_hits(first, {hit("old", "t:1", 1)}));
  EXPECT_TRUE(model.entries().empty());
  EXPECT_TRUE(model.take_hits(second, {hit("new", "t:2", 1), hit("newer", "t:3", 1)}));
  EXPECT_EQ(titles(model), (std::vector<std::string>{"new", "newer"}));
  // A late answer keeps the row the user moved to.
  model.move_selection(1);
  EXPECT_TRUE(model.take_hits(
      second, {hit("first", "t:4", 1), hit("new", "t:2", 1), hit("newer", "t:3", 1)}));
  // The selection follows the entry it was on: "newer" moved from index 1 to 2 when "first"
  // arrived ahead of it.
  EXPECT_EQ(model.selected_entry()->title, "newer");
  model.move_selection(5);
  // Moving past either end stops at the last or the first row.
  EXPECT_EQ(model.selected(), 2u);
  model.move_selection(-9);
  EXPECT_EQ(model.selected(), 0u);
}

struct PaletteFixture : ::testing::Test {
  App app;
  state::State state;
  vesk_actions::ActionRegistry registry;
  Palette palette{[] {}};

  PaletteFixture() {
    // Decoded payloads become PutKey actions, and the registry is set on the state so the palette
    // can apply them to the state's document, which root_key reads.
    registry.register_decoder(
        kAct,
        [](std::string_view payload)
            -> std::expected<vesk_actions::BoxedTypedAction, vesk_actions::ActionError> {
          auto j = nlohmann::json::parse(payload);
          auto a = std::make_unique<PutKey>();
          a->key = j["key"];
          a->value = j["value"];
          return a;
        });
    state.set_action_registry(&registry);
  }
  bool key(KeyEvent k, widget::Modifiers mods = 0) {
    return palette.handle_event(widget::Event{k}, mods, app, state, 1.0);
  }
  bool named(NamedKey k, widget::Modifiers mods = 0) { return key(KeyEvent{k, "", true}, mods); }
  void type(std::string text) {
    palette.handle_event(widget::Event{widget::TextEvent{std::move(text)}}, 0, app, state, 1.0);
  }
  // Lets the worker answer and the palette take the answer in, as the next turn does.
  void settle() {
    // At most 500 rounds of 2 ms, about one second, and it stops as soon as the palette no longer
    // searches.
    for (int i = 0; i < 500 && palette.searching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      palette.before_turn(app, state);
    }
  }
  std::optional<std::string> root_key(const std::string& k) {
    // Only a string scalar under the key counts; anything else reads as absent.
    auto v = state.document().get(automerge::ROOT, k);
    if (!v) return std::nullopt;
    const auto* scalar = std::get_if<automerge::ScalarValue>(&*v);
    const auto* text = scalar ? std::get_if<std::string>(scalar) : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
};

TEST_F(PaletteFixture, CtrlKOpensAndTakesTheKeysUntilEscape) {
  EXPECT_FALSE(key(KeyEvent{std::nullopt, "k", true}));  // plain k belongs to the app
  // Escape while closed is left to the app.
  EXPECT_FALSE(named(NamedKey::Escape));
  EXPECT_TRUE(key(KeyEvent{std::nullopt, "k", true}, widget::kControl));
  EXPECT_TRUE(palette.is_open());
  // Once open, the palette takes keys such as Tab.
  EXPECT_TRUE(named(NamedKey::Tab));
  type("lob");
  EXPECT_EQ(palette.field().text(), "lob");
  EXPECT_TRUE(palette.accessibility().has_value());
  EXPECT_TRUE(named(NamedKey::Escape));
  EXPECT_FALSE(palette.is_open());
  // The palette is only in the accessibility tree while it is open.
  EXPECT_FALSE(palette.accessibility().has_value());
}

TEST_F(PaletteFixture, EnterRunsWhatTheTypedQueryFinds) {
  palette.open(app, state);
  type("lobby news");
  // Enter before the search has answered waits for the answer, then runs its first hit.
  named(NamedKey::Enter);
  settle();
  ASSERT_EQ(app.operations.size(), 1u);
  EXPECT_EQ(app.operations[0].first, widget::operation_type_code(OperationType::View));
  // t:1 is the first hit for "lobby news", and its open action reaches App as a View operation.
  EXPECT_EQ(app.operations[0].second, R"({"open":"t:1"})");
  EXPECT_FALSE(palette.is_open()) << "a navigation that was carried out closes the palette";
}

TEST_F(PaletteFixture, ShowsEveryAnswer) {
  struct Case {
    std::string query;
    widget::OperationStatus status;
    RunAnswer expected;
    bool stays_open;
  };
  // The palette is reused from case to case, closed after each; every answer here leaves it open,
  // and only the handled "unarchive" writes to the document.
  const std::vector<Case> cases{
      {"lobby news",
       {widget::kOperationNotHandled, std::nullopt},
       {RunAnswer::Kind::NotHandled, ""},
       true},
      {"lobby news",
       {widget::kOperationRefused, "conversation no longer exists"},
       {RunAnswer::Kind::Refused, "conversation no longer exists"},
       true},
      {"unarchive", {}, {RunAnswer::Kind::Handled, ""}, true},
      {"refuse", {}, {RunAnswer::Kind::Refused, "action refused: not today"}, true},
  };
  for (const auto& c : cases) {
    app.answer = c.status;
    palette.open(app, state);
    type(c.query);
    settle();
    named(NamedKey::Enter);
    EXPECT_EQ(palette.is_open(), c.stays_open) << c.query;
    ASSERT_TRUE(palette.answer()) << c.query;
    EXPECT_EQ(*palette.answer(), c.expected) << c.query;
    palette.close();
  }
  // Only the handled unarchive case wrote its key.
  EXPECT_EQ(root_key("unarchived"), "yes");
}

TEST_F(PaletteFixture, AsksForTheTextAndForConfirmation) {
  palette.open(app, state);
  type("rename lobby");
  settle();
  // Rename needs text, so Enter turns the field into the parameter's input, empty.
  named(NamedKey::Enter);
  ASSERT_TRUE(palette.awaiting_parameter());
  EXPECT_EQ(palette.field().text(), "");
  type("hall");
  named(NamedKey::Enter);
  EXPECT_EQ(root_key("name"), "hall");
  // After the action runs the field returns to the query.
  EXPECT_EQ(palette.field().text(), "rename lobby");

  palette.open(app, state);
  type("delete lobby");
  settle();
  named(NamedKey::Enter);
  ASSERT_TRUE(palette.awaiting_confirmation());
  EXPECT_FALSE(root_key("deleted"));
  named(NamedKey::Escape);  // back to the list, nothing done
  EXPECT_TRUE(palette.is_open());
  EXPECT_FALSE(root_key("deleted"));
  // With delete still selected, the first Enter asks again and the second confirms.
  named(NamedKey::Enter);
  named(NamedKey::Enter);
  EXPECT_EQ(root_key("deleted"), "yes");
}

TEST_F(PaletteFixture, ArrowsAndPointerChoose) {
  palette.open(app, state);
  type("lobby");
  settle();
  // "lobby" gives the provider's hits and lobby's actions, at least three rows.
  ASSERT_GE(palette.model().entries().size(), 3u);
  named(NamedKey::ArrowDown);
  named(NamedKey::ArrowDown);
  named(NamedKey::ArrowUp);
  // Down, down, up: from row 0 to 2 and back to 1.
  EXPECT_EQ(palette.model().selected(), 1u);
  // Paint a frame so the rows have places, then point at the third.
  paint::Scene scene(1000, 700);
  paint::Painter painter(scene);
  theme::Theme theme = theme::Theme::dark();
  text_render::TextRenderer text;
  widget::PaintCtx ctx{painter, theme, text};
  palette.paint(ctx, {1000, 700});
  ASSERT_GE(palette.rows().size(), 3u);
  const Rect third = palette.rows()[2].first;
  // Moving the pointer over a row selects it.
  palette.handle_event(widget::Event{widget::PointerMove{third.center().x, third.center().y}}, 0,
                       app, state, 1.0);
  EXPECT_EQ(palette.model().selected(), 2u);
  // A press outside the box closes it.
  palette.handle_event(
      widget::Event{widget::PointerButton{widget::MouseButton::Primary, true, 2, 2, 1}}, 0, app,
      state, 1.0);
  EXPECT_FALSE(palette.is_open());
}

}  // namespace
}  // namespace vesk_ui::palette
