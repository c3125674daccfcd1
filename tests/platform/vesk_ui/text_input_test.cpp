// The text editor's keys, pointer selection and clipboard, and the context menu's input.
#include <gtest/gtest.h>

#include "vesk_ui/context_menu/context_menu.hpp"
#include "vesk_ui/text_input/text_input.hpp"

namespace vesk_ui::widget {
namespace {

using text_input::TextInput;

// Only the named key is set; every other field keeps KeyEvent's defaults, so the editor sees a
// non-text key.
KeyEvent named(NamedKey k) {
  KeyEvent e;
  e.named = k;
  return e;
}
// A printable key press, used here with kControl for the ctrl+a, ctrl+x and ctrl+v shortcuts;
// plain typing goes through TextEvent instead.
KeyEvent chr(std::string c) {
  KeyEvent e;
  e.character = std::move(c);
  return e;
}

// One input step: an event and the modifiers held while it arrives, none unless given.
struct Step {
  Event event;
  Modifiers mods = 0;
};

// A table row: the starting text and byte caret, the steps fed in order, then the expected text,
// caret and selection, the selection empty unless given.
struct EditCase {
  const char* name;
  std::string text;
  std::size_t caret;
  std::vector<Step> steps;
  std::string text_after;
  std::size_t caret_after;
  std::string selected_after = "";
};

TEST(TextInputEditing, Keys) {
  const std::string family = "a👨‍👩‍👧b";  // a ZWJ family is one character
  const std::string accent = "e\xcc\x81x";     // e + combining acute
  // Carets are byte offsets. For example, family.size() - 1 sits just before the trailing "b", so
  // backspace there leaves "ab" with the caret at 1. In "abcd\nxy\n", arrow down from column 3
  // meets the two-letter line "xy", so the caret clamps to its end, 5 + 2 = 7. In the
  // cut-and-paste case, shift+Home selects all of "abc", ctrl+x cuts it, "<" is typed, and two
  // pastes give "<abcabc" with the caret at 7.
  const std::vector<EditCase> cases = {
      {"typing inserts at the caret", "ac", 1, {{TextEvent{"b"}}}, "abc", 2},
      {"backspace removes a whole emoji", family, family.size() - 1,
       {{named(NamedKey::Backspace)}}, "ab", 1},
      {"delete removes a letter with its mark", accent, 0, {{named(NamedKey::Delete)}}, "x", 0},
      {"left steps over a whole emoji", family, family.size() - 1, {{named(NamedKey::ArrowLeft)}},
       family, 1},
      {"ctrl+left goes to the word start", "hello big world", 15,
       {{named(NamedKey::ArrowLeft), kControl}}, "hello big world", 10},
      {"ctrl+right goes past the next word", "hello big world", 0,
       {{named(NamedKey::ArrowRight), kControl}, {named(NamedKey::ArrowRight), kControl}},
       "hello big world", 9},
      {"ctrl+backspace removes the word before", "hello big world", 9,
       {{named(NamedKey::Backspace), kControl}}, "hello  world", 6},
      {"home and end stay on the line", "one\ntwo\nthree", 5,
       {{named(NamedKey::End)}}, "one\ntwo\nthree", 7},
      {"home", "one\ntwo", 6, {{named(NamedKey::Home)}}, "one\ntwo", 4},
      {"ctrl+home", "one\ntwo", 6, {{named(NamedKey::Home), kControl}}, "one\ntwo", 0},
      {"shift+left selects", "abc", 3,
       {{named(NamedKey::ArrowLeft), kShift}, {named(NamedKey::ArrowLeft), kShift}}, "abc", 1,
       "bc"},
      {"typing replaces the selection", "abc", 3,
       {{named(NamedKey::ArrowLeft), kShift}, {TextEvent{"Z"}}}, "abZ", 3},
      {"shift+enter inserts a line break", "ab", 1, {{named(NamedKey::Enter), kShift}}, "a\nb", 2},
      {"arrow down keeps the column", "abcd\nxy\n", 3, {{named(NamedKey::ArrowDown)}},
       "abcd\nxy\n", 7},
      {"ctrl+a selects all", "abc", 1, {{chr("a"), kControl}}, "abc", 3, "abc"},
      {"cut and paste", "abc", 3,
       {{named(NamedKey::Home), kShift},
        {chr("x"), kControl},
        {TextEvent{"<"}},
        {chr("v"), kControl},
        {chr("v"), kControl}},
       "<abcabc", 7},
  };
  // Every case runs in a multi-line editor that also submits on Enter, so the closing
  // take_submitted check shows that shift+Enter inserts a break rather than submitting. Focus is
  // set first because an unfocused editor ignores keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput in = TextInput::local(15, text_input::kMultiline | text_input::kSubmitOnEnter);
    in.set_text(c.text);
    in.set_caret(c.caret);
    in.set_focused(true);
    // The last argument is the scale; at 1, event coordinates equal layout coordinates.
    for (const auto& s : c.steps) in.handle_event(s.event, s.mods, 1);
    EXPECT_EQ(in.text(), c.text_after);
    EXPECT_EQ(in.caret(), c.caret_after);
    EXPECT_EQ(in.selected_text(), c.selected_after);
    EXPECT_FALSE(in.take_submitted());
  }
}

TEST(TextInputEditing, EnterSubmitsAndUnfocusedEditorsIgnoreKeys) {
  // A single-line editor that submits on Enter: before focus a keystroke is not handled; after it,
  // Enter is handled, raises the submitted flag and leaves the text empty.
  TextInput in = TextInput::local(15, text_input::kSubmitOnEnter);
  EXPECT_FALSE(in.handle_event(TextEvent{"x"}, 0, 1));
  in.set_focused(true);
  EXPECT_TRUE(in.handle_event(named(NamedKey::Enter), 0, 1));
  EXPECT_TRUE(in.take_submitted());
  EXPECT_EQ(in.text(), "");
  // A single-line editor pastes line breaks as spaces.
  text_input::clipboard().set_text("a\nb");
  in.handle_event(chr("v"), kControl, 1);
  EXPECT_EQ(in.text(), "a b");
  // Escape and Tab are reported as not consumed by the editor.
  EXPECT_FALSE(in.handle_event(named(NamedKey::Escape), 0, 1));
  EXPECT_FALSE(in.handle_event(named(NamedKey::Tab), 0, 1));
}

TEST(TextInputEditing, PointerPlacesTheCaretSelectsByDragAndWordByDoubleClick) {
  TextInput in = TextInput::local(10, 0);
  in.set_text("alpha beta gamma");
  in.set_layout_rect(Rect{100, 100, 400, 130});
  // Characters are measured by the painter; here each is 10 wide.
  in.set_hit_test([](std::string_view, Point p) { return std::size_t(std::max(0.0, p.x / 10)); });
  // At scale 1, (50, 50) lies outside the layout rect, so the press is not taken.
  EXPECT_FALSE(in.handle_event(PointerButton{MouseButton::Primary, true, 50, 50, 1}, 0, 1));
  // Window pixels at scale 2.
  EXPECT_TRUE(in.handle_event(PointerButton{MouseButton::Primary, true, 2 * 160, 2 * 110, 1}, 0,
                              2));
  EXPECT_EQ(in.caret(), 6u);
  // Dragging to layout x 200 gives index (200 - 100) / 10 = 10, so bytes 6..10 ("beta") are
  // selected.
  in.handle_event(PointerMove{2 * 200, 2 * 110}, 0, 2);
  in.handle_event(PointerButton{MouseButton::Primary, false, 2 * 200, 2 * 110, 1}, 0, 2);
  EXPECT_EQ(in.selected_text(), "beta");
  in.handle_event(PointerMove{2 * 260, 2 * 110}, 0, 2);  // released: no more dragging
  EXPECT_EQ(in.selected_text(), "beta");
  // A click count of 2 at layout x 222 hits index 12, inside "gamma" (bytes 11..16), and selects
  // that word.
  in.handle_event(PointerButton{MouseButton::Primary, true, 222, 110, 2}, 0, 1);
  EXPECT_EQ(in.selected_text(), "gamma");
}

TEST(TextInputEditing, AccessibilityValueActions) {
  TextInput in = TextInput::local(15, 0);
  in.set_text("abc");
  in.select(1, 2);
  // The replace action swaps the selected range 1..2 for "X".
  EXPECT_TRUE(in.perform_action(text_input::kActionReplaceSelectedText, "X"));
  EXPECT_EQ(in.text(), "aXc");
  EXPECT_TRUE(in.perform_action(text_input::kActionSetValue, "new"));
  // Setting the value puts the caret at its end; setting the same value again reports no change,
  // and action id 0 is not recognised.
  EXPECT_EQ(in.caret(), 3u);
  EXPECT_FALSE(in.perform_action(text_input::kActionSetValue, "new"));
  EXPECT_FALSE(in.perform_action(0, "zzz"));
}

TEST(ContextMenuInput, KeyboardPointerAndSemanticActions) {
  using context_menu::ContextMenu;
  // Each scenario rebuilds a menu of three items, the middle one disabled, opened at (100, 100),
  // so no highlight or choice carries over.
  auto make = [] {
    std::vector<context_menu::MenuItem> items(3);
    items[1].enabled = false;
    ContextMenu m(44, 220, 1.0, std::move(items));
    m.open_at({100, 100});
    return m;
  };
  ContextMenu m = make();
  // From no highlight the first ArrowDown lands on item 0; later ArrowDown and ArrowUp presses
  // skip item 1 and wrap at both ends.
  EXPECT_TRUE(m.handle_event(named(NamedKey::ArrowDown), 0, 1));
  EXPECT_EQ(m.highlighted(), 0u);
  m.handle_event(named(NamedKey::ArrowDown), 0, 1);  // skips the disabled item
  EXPECT_EQ(m.highlighted(), 2u);
  m.handle_event(named(NamedKey::ArrowDown), 0, 1);
  EXPECT_EQ(m.highlighted(), 0u);
  m.handle_event(named(NamedKey::ArrowUp), 0, 1);
  EXPECT_EQ(m.highlighted(), 2u);
  // Enter closes the menu and records the highlighted item as chosen.
  m.handle_event(named(NamedKey::Enter), 0, 1);
  EXPECT_FALSE(m.shown());
  EXPECT_EQ(m.take_chosen(), 2u);

  m = make();
  // Escape is handled and closes the menu with no choice.
  EXPECT_TRUE(m.handle_event(named(NamedKey::Escape), 0, 1));
  EXPECT_FALSE(m.shown());
  EXPECT_FALSE(m.take_chosen());

  m = make();  // rows at y 100..144, 144..188, 188..232; at scale 2 in window pixels
  // Window point (300, 400) at scale 2 is (150, 200), inside the third row (188..232), so item 2
  // is highlighted.
  EXPECT_TRUE(m.handle_event(PointerMove{2 * 150, 2 * 200}, 0, 2));
  EXPECT_EQ(m.highlighted(), 2u);
  // The press alone keeps the menu open; the choice is recorded on release over the item.
  EXPECT_TRUE(m.handle_event(PointerButton{MouseButton::Primary, true, 300, 400, 1}, 0, 2));
  EXPECT_TRUE(m.shown());
  m.handle_event(PointerButton{MouseButton::Primary, false, 300, 400, 1}, 0, 2);
  EXPECT_EQ(m.take_chosen(), 2u);

  m = make();
  // A secondary press outside the menu is not consumed, yet it closes the menu.
  EXPECT_FALSE(m.handle_event(PointerButton{MouseButton::Secondary, true, 10, 10, 1}, 0, 1));
  EXPECT_FALSE(m.shown());

  m = make();
  // Semantic actions reject an index beyond the items, a disabled item and a non-numeric index;
  // only an enabled index in range is chosen.
  EXPECT_FALSE(m.perform_semantic_action("context-menu:item:9", 0));
  EXPECT_FALSE(m.perform_semantic_action("context-menu:item:1", 0));  // disabled
  EXPECT_FALSE(m.perform_semantic_action("context-menu:item:x", 0));
  EXPECT_TRUE(m.perform_semantic_action("context-menu:item:0", 2));
  EXPECT_EQ(m.take_chosen(), 0u);
}

}  // namespace
}  // namespace vesk_ui::widget
