// Targets, input routing, commands and operations over a ChatApp built from a real seeded
// document; commands go through the real dispatch. Hit regions are pushed by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "actions/builders.hpp"
#include "actions/dispatch.hpp"
#include "app/input/commands.hpp"
#include "app/input/input.hpp"
#include "app/input/operations.hpp"
#include "doc/readers.hpp"
#include "interaction_fixture.hpp"

namespace chat {
namespace {

namespace t = ui_target;
namespace w = vesk_ui::widget;
using testing::AppFixture;
using testing::Interaction;
using vesk_ui::Rect;

// --- input routing ---------------------------------------------------------------------------

TEST(Input, TheTopmostRegionTakesTheClick) {
  Interaction f;
  f.region({0, 0, 800, 600}, t::OpenThread{"m1"});
  // Pushed last, this full-window region lies above the thread region, so the press at (100, 100),
  // inside both, goes to Dismiss: the picker closes and no thread opens.
  f.region({0, 0, 1280, 800}, t::Dismiss{});
  f.app.emoji_picker_open = true;
  EXPECT_TRUE(f.press(100, 100));
  EXPECT_FALSE(f.app.emoji_picker_open);
  EXPECT_FALSE(f.app.open_thread);
  EXPECT_FALSE(f.press(2000, 2000));  // nothing there
}

TEST(Input, PointerPositionsAreDividedByTheScaleFactor) {
  Interaction f;
  f.region({100, 100, 200, 200}, t::OpenThread{"m1"});
  // At scale 2 the press at (300, 300) lands at (150, 150), inside the region, and the move to
  // (50, 60) is stored as (25, 30).
  EXPECT_TRUE(f.send(w::PointerButton{w::MouseButton::Primary, true, 300, 300, 1}, 0, 2.0));
  EXPECT_EQ(f.app.open_thread, "m1");
  f.send(w::PointerMove{50, 60}, 0, 2.0);
  EXPECT_EQ(f.app.pointer_position, (vesk_ui::Point{25, 30}));
}

TEST(Input, TabCyclesOverFocusTargets) {
  Interaction f;
  for (int i = 0; i < 5; ++i) f.region({double(i) * 10, 0, double(i) * 10 + 10, 10}, t::Channel{"c_gen"});
  // The regions pushed by the loop are dropped, so only the five focus targets below count.
  f.app.hit_regions.clear();
  const UiTarget five[] = {t::Inbox{}, t::CurrentContext{}, t::Send{}, t::Attach{}, t::StartCall{}};
  for (const auto& target : five) f.region({0, 0, 10, 10}, target);
  // From no focus Tab goes to index 0, Shift+Tab from 0 wraps to the last index 4, and Tab from 4
  // wraps back to 0. Once there are no regions, Tab leaves no focus at all.
  f.key(w::NamedKey::Tab);
  EXPECT_EQ(f.app.focus_index, 0u);
  f.key(w::NamedKey::Tab, w::kShift);
  EXPECT_EQ(f.app.focus_index, 4u);
  f.key(w::NamedKey::Tab);
  EXPECT_EQ(f.app.focus_index, 0u);
  f.app.hit_regions.clear();
  f.key(w::NamedKey::Tab);
  EXPECT_FALSE(f.app.focus_index);
}

TEST(Input, EnterOnTheFocusedSendButtonSendsTheDraft) {
  Interaction f;
  f.region({0, 0, 800, 60}, t::FocusMain{});
  f.region({800, 0, 840, 60}, t::Send{});
  f.type("from the button");
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "from the button");
  // The first Tab focuses FocusMain (index 0), the second focuses Send (index 1), which takes the
  // keyboard from the composer.
  f.key(w::NamedKey::Tab);
  f.key(w::NamedKey::Tab);
  ASSERT_EQ(f.app.focus_index, 1u);
  EXPECT_FALSE(f.app.composer.focused());
  const auto before = f.messages().size();
  // Enter on the focused Send button sends the stored draft and empties it.
  EXPECT_TRUE(f.key(w::NamedKey::Enter));
  auto after = f.messages();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().text, "from the button");
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "");
}

// A focused editor keeps Enter and Space for itself; a key that activated a control does not
// also type its text into the draft.
TEST(Input, KeysOnTheFocusedTarget) {
  struct Case {
    const char* what;
    // Each Tab moves one step along FocusMain, Send and FocusThread, so 1, 2 or 3 tabs end on that
    // target.
    int tabs;  // over FocusMain, Send, FocusThread
    std::optional<w::NamedKey> key;  // none: the character key
    const char* character;
    std::size_t sent;             // channel messages added
    std::size_t replied;          // thread replies added
    const char* channel_draft;    // afterwards
  };
  const Case cases[] = {
      {"Enter in the composer reached by Tab sends", 1, w::NamedKey::Enter, "", 1, 0, ""},
      {"Enter on Send sends through the button", 2, w::NamedKey::Enter, "", 1, 0, ""},
      {"Space on Send sends and types nothing", 2, std::nullopt, " ", 1, 0, ""},
      {"Space in the composer is typed", 1, std::nullopt, " ", 0, 0, "draft "},
      {"Enter in the thread composer replies", 3, w::NamedKey::Enter, "", 0, 1, "draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Interaction f;
    // With a thread open and refreshed, the thread composer exists for the third Tab to reach.
    f.app.open_thread = "m1";
    f.refresh();
    f.region({0, 0, 800, 60}, t::FocusMain{});
    f.region({800, 0, 840, 60}, t::Send{});
    f.region({900, 0, 1200, 60}, t::FocusThread{});
    f.type("draft");
    for (int i = 0; i < c.tabs; ++i) f.key(w::NamedKey::Tab);
    // Only on the thread composer is text typed after the tabs, so the reply is not empty.
    if (c.tabs == 3) f.type("reply");
    const auto before = f.messages().size();
    w::KeyEvent e;
    e.named = c.key;
    e.character = c.character;
    EXPECT_TRUE(f.send(e));
    if (*c.character) f.type(c.character);  // the text the key produces follows it
    auto after = f.messages();
    std::size_t top = 0, replies = 0;
    // Thread replies are stored in the channel too. A new message with a parent counts as a reply,
    // any other as top-level.
    for (std::size_t i = before; i < after.size(); ++i) ++(after[i].parent ? replies : top);
    EXPECT_EQ(top, c.sent);
    EXPECT_EQ(replies, c.replied);
    // In the Space cases, the composer keeps the following text as "draft ", while on Send the
    // text is dropped and the sent draft is emptied.
    EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), c.channel_draft);
  }
}

// Actions from assistive technology, addressed by control id.
TEST(Input, SemanticActionsByControlId) {
  using Kind = vesk_ui::a11y::ActionKind;
  struct Case {
    const char* what;
    const char* id;
    Kind kind;
    const char* text;
    bool performed;
    std::function<void(Interaction&)> check;
  };
  // Cases that only check the returned flag use this empty check.
  auto nothing = [](Interaction&) {};
  const std::vector<Case> cases = {
      {"click on Send sends the draft", "chat.send", Kind::Click, "", true,
       [](Interaction& f) { EXPECT_EQ(f.messages().back().text, "draft"); }},
      {"the default action of Send sends", "chat.send", Kind::Default, "", true,
       [](Interaction& f) { EXPECT_EQ(f.messages().back().text, "draft"); }},
      {"focus on a button is not an action of it", "chat.send", Kind::Focus, "", false, nothing},
      {"text for a button is refused", "chat.send", Kind::SetValue, "x", false, nothing},
      {"a value for the composer becomes its draft", "chat.composer", Kind::SetValue, "set", true,
       [](Interaction& f) { EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "set"); }},
      {"focus on the composer gives it the keyboard", "chat.composer", Kind::Focus, "", true,
       [](Interaction& f) { EXPECT_TRUE(f.app.composer.focused()); }},
      {"a value for the thread composer is the thread's draft", "chat.thread-composer",
       Kind::SetValue, "re", true,
       [](Interaction& f) {
         // The thread's draft is kept under the channel id, "::t::" and the parent message id. The
         // channel's own draft is left as typed.
         EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen::t::m1"), "re");
         EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "draft");
         EXPECT_TRUE(f.app.thread_focus);
       }},
      {"the rename field takes no text while nothing is renamed", "chat.rename", Kind::SetValue,
       "x", false, nothing},
      {"a channel row opens its channel", "chat.channel:c_beta", Kind::Click, "", true,
       [](Interaction& f) { EXPECT_EQ(f.app.current_channel, "c_beta"); }},
      {"an action a row does not have", "chat.channel:c_beta", Kind::Increment, "", false,
       [](Interaction& f) { EXPECT_EQ(f.app.current_channel, "c_gen"); }},
      {"an id no control has", "chat.nowhere", Kind::Click, "", false, nothing},
      {"a menu item without a menu", "context-menu:item:0", Kind::Click, "", false, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh fixture: a thread on m1, regions for each control the ids name, and
    // "draft" typed into the channel composer.
    Interaction f;
    f.app.open_thread = "m1";
    f.refresh();
    f.region({0, 0, 800, 60}, t::FocusMain{});
    f.region({800, 0, 840, 60}, t::Send{});
    f.region({900, 0, 1200, 60}, t::FocusThread{});
    f.region({0, 100, 200, 130}, t::FocusRename{});
    f.region({0, 140, 200, 170}, t::Channel{"c_beta"});
    f.type("draft");
    // The returned flag says whether the control took the action. The case's check then looks at
    // what it changed.
    EXPECT_EQ(f.app.perform_semantic_action(c.id, {c.kind, c.text}, f.state), c.performed);
    c.check(f);
  }
}

// A channel or category made from its button opens its name field with the made-up name
// selected, so typing replaces it; Escape closes the field and keeps the made-up name.
TEST(Input, NewNamesOpenSelectedAndEscapeCloses) {
  struct Case {
    UiTarget button;
    const char* made_up;
  };
  const Case cases[] = {{t::AddChannel{"ws_a", "cat_team"}, "new-channel"},
                        {t::AddCategory{"ws_a"}, "New Category"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made_up);
    for (bool escape : {false, true}) {
      Interaction f;
      f.region({0, 0, 100, 30}, c.button);
      // A press and a release at the same point make one click on the button, which creates the
      // item and opens its name field.
      f.press(50, 15);
      f.release(50, 15);
      ASSERT_TRUE(f.app.rename_target);
      EXPECT_EQ(f.app.rename_field.selected_text(), c.made_up);
      f.type("design");
      // The typed text replaces the selected made-up name rather than adding to it.
      EXPECT_EQ(f.app.rename_field.text(), "design");
      const std::string id = f.app.rename_target->id;
      f.key(escape ? w::NamedKey::Escape : w::NamedKey::Enter);
      EXPECT_FALSE(f.app.rename_target);
      std::string name;
      // The new id may be a channel or a category, so both lists are searched.
      for (const Channel& ch : doc_read_channels(f.doc()))
        if (ch.id == id) name = ch.name;
      for (const Category& cat : doc_read_categories(f.doc()))
        if (cat.id == id) name = cat.name;
      // Enter commits the typed name. Escape closes the field and keeps the made-up one.
      EXPECT_EQ(name, escape ? std::string(c.made_up) : std::string("design"));
    }
  }
}

TEST(Input, EscapeClosesOneThingAtATime) {
  Interaction f;
  f.app.open_thread = "m1";
  f.app.emoji_picker_open = true;
  f.app.emoji_target = "m1";
  // The first Escape closes only the emoji picker and its target, and the thread stays open.
  EXPECT_TRUE(f.key(w::NamedKey::Escape));
  EXPECT_FALSE(f.app.emoji_picker_open);
  EXPECT_FALSE(f.app.emoji_target);
  EXPECT_EQ(f.app.open_thread, "m1");
  EXPECT_TRUE(f.key(w::NamedKey::Escape));
  EXPECT_FALSE(f.app.open_thread);
  // With nothing left to close, Escape is not handled.
  EXPECT_FALSE(f.key(w::NamedKey::Escape));
}

// Rows of the selected workspace's list and inbox rows of another workspace: the swipe acts on
// the pressed row's own channel, whatever its place among the selected workspace's channels.
TEST(Input, ChannelSwipeDeletesOpensOrDoesNothing) {
  struct Case {
    const char* channel;
    bool inbox;
    double dx;
    bool deleted;
    bool opened;
  };
  // The press is at x 200 and the release at 200 plus dx. A drag of 100 to the left deletes the
  // channel. A drag of 40 to the left does neither. A drag of 3 to the left, 60 to the right, or
  // none opens it. The last case swipes the current channel c_gen away from the inbox.
  for (Case c : {Case{"c_rand", false, -100, true, false}, Case{"c_rand", false, -3, false, true},
                 Case{"c_rand", false, -40, false, false}, Case{"c_rand", false, +60, false, true},
                 Case{"c_rand", false, 0, false, true}, Case{"c_beta", true, -100, true, false},
                 Case{"c_beta", true, -3, false, true}, Case{"c_beta", true, -40, false, false},
                 Case{"c_beta", true, 0, false, true}, Case{"c_gen", true, -100, true, false}}) {
    SCOPED_TRACE(std::string(c.channel) + (c.inbox ? " in the inbox " : " ") +
                 std::to_string(c.dx));
    Interaction f;
    f.app.inbox_mode = c.inbox;
    f.region({0, 100, 240, 130}, t::Channel{c.channel});
    f.press(200, 110);
    f.move(200 + c.dx, 112);
    f.release(200 + c.dx, 112);
    // Only the swiped channel may be gone. Every other channel must still be in the document.
    for (const char* other : {"c_gen", "c_rand", "c_beta"})
      EXPECT_EQ(f.doc_channel(other) == nullptr, c.deleted && other == std::string(c.channel))
          << other;
    EXPECT_EQ(f.app.current_channel == c.channel, c.opened);
    // Opening a row of another workspace also selects that workspace.
    if (c.opened && std::string(c.channel) == "c_beta") {
      EXPECT_EQ(f.app.selected_workspace, "ws_b");
    }
    // After the release no swipe is left in progress, whatever the outcome.
    EXPECT_FALSE(f.app.channel_swipe);
  }
}

TEST(Input, SecondaryPressOpensTheSubjectsMenu) {
  struct Case {
    std::optional<UiTarget> target;
    std::optional<MenuSubject> subject;
  };
  // A voice row gives a channel menu, an add-channel button gives the menu of its category, and a
  // reaction gives the menu of the selected workspace ws_a. With no target there is no menu.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {t::Channel{"c_gen"}, MenuSubject{MenuSubject::Kind::Channel, "c_gen"}},
      {t::VoiceChannel{"v_lounge"}, MenuSubject{MenuSubject::Kind::Channel, "v_lounge"}},
      {t::AddChannel{"ws_a", "cat_team"}, MenuSubject{MenuSubject::Kind::Category, "cat_team"}},
      {t::MessageMenu{"m1"}, MenuSubject{MenuSubject::Kind::Message, "m1"}},
      {t::Reaction{"m1", "👍"}, MenuSubject{MenuSubject::Kind::Workspace, "ws_a"}},
  };
  for (const auto& c : cases) {
    Interaction f;
    if (c.target) f.region({0, 0, 100, 100}, *c.target);
    EXPECT_TRUE(f.press(50, 50, w::MouseButton::Secondary));  // also on empty space
    // The menu opens exactly when a subject is expected, and an open menu counts as an open popup.
    ASSERT_EQ(f.app.context_menu.has_value(), c.subject.has_value());
    if (c.subject) {
      EXPECT_EQ(f.app.context_menu->subject, *c.subject);
      EXPECT_TRUE(f.app.has_open_popup());
    }
  }
}

TEST(Input, WheelLinesAndPixels) {
  Interaction f;
  w::Wheel line;
  line.dy = 1;
  EXPECT_TRUE(f.send(line));
  // One line of the wheel scrolls 44 pixels and leaves the list off its bottom.
  EXPECT_DOUBLE_EQ(f.app.scroll_offset, 44);
  EXPECT_FALSE(f.app.at_bottom);
  w::Wheel pixels;
  pixels.unit = w::Wheel::Unit::Pixel;
  pixels.dy = -30;
  f.send(pixels, 0, 2.0);
  // Pixel deltas are divided by the scale: 44 + (-30 / 2) = 29.
  EXPECT_DOUBLE_EQ(f.app.scroll_offset, 29);
}

TEST(Input, HoverOverAToolTargetArmsItsTooltip) {
  Interaction f;
  f.region({0, 0, 40, 40}, t::Send{});
  f.region({0, 100, 40, 140}, t::CallMute{});
  EXPECT_TRUE(f.move(10, 10));
  ASSERT_TRUE(f.app.tooltip_host.tip());
  EXPECT_EQ(f.app.tooltip_host.tip()->text, "Send message");
  EXPECT_TRUE(f.move(10, 110));
  // A call control is remembered as hovered, which is separate from the tooltip.
  EXPECT_EQ(f.app.hovered_call_control, UiTarget(t::CallMute{}));
  // The header spans the content column of a 1280 x 800 window: x 316..1280, y 0..60.
  f.app.app_bounds_ = Rect{0, 0, 1280, 800};
  // The channel is rewritten with a topic, and refreshed, so the header's tooltip has the topic to
  // show.
  doc_write_channel(f.doc(), "c_gen", "ws_a", "", "general", "Daily chatter", ChannelKind::Text, 0);
  f.refresh();
  // No hit region is pushed for the header. The point (500, 30) falls in it through the app bounds
  // alone.
  f.move(500, 30);
  ASSERT_TRUE(f.app.tooltip_host.tip());
  EXPECT_EQ(f.app.tooltip_host.tip()->text, "# general — Daily chatter");
}

// --- composer and commands -------------------------------------------------------------------

TEST(Composer, TypingStoresTheDraftAndEnterSendsIt) {
  Interaction f;
  f.type("hi @Ann 👋");
  // Shift+Enter breaks the line instead of sending.
  f.key(w::NamedKey::Enter, w::kShift);
  f.type("second line");
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "hi @Ann 👋\nsecond line");
  f.key(w::NamedKey::Enter);
  auto sent = f.messages().back();
  EXPECT_EQ(sent.text, "hi @Ann 👋\nsecond line");
  EXPECT_EQ(sent.author, "u_me");
  ASSERT_EQ(sent.mentions.size(), 1u);
  // "@Ann" is stored as a mention of the user id u_ann, found by the name.
  EXPECT_EQ(sent.mentions[0].user, "u_ann");
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "");
  // Sending empties both the stored draft and the composer's own text.
  EXPECT_EQ(f.app.composer.text(), "");
}

// A text of exactly `bytes` bytes of words, accented letters, emoji and line feeds.
std::string sample_text(std::size_t bytes) {
  const std::string pieces[] = {"word ", "café ", "👋 ", "line\n"};
  std::string out;
  // The loop stops at least 3 bytes short of `bytes`. It never splits an emoji or an accent,
  // because the rest is filled with ASCII "x". For example, 3000 ends in a run of x's up to
  // exactly 3000 bytes.
  for (std::size_t i = 0; out.size() + 8 < bytes; ++i) out += pieces[i % 4];
  out.append(bytes - out.size(), 'x');
  return out;
}

bool paste(Interaction& f, const std::string& text) {
  // A paste is the clipboard's text followed by Ctrl+V. The result is whether the key was handled.
  vesk_ui::widget::text_input::clipboard().set_text(text);
  w::KeyEvent v;
  v.character = "v";
  return f.send(v, w::kControl);
}

// A paste up to a message's limit lands whole in the composer, its draft and the message sent;
// one byte more is refused whole and says so, leaving the composer as it was.
TEST(Composer, PastesUpToTheMessageLimitAreKeptWhole) {
  struct Case {
    std::size_t bytes;
    bool kept;
  } cases[] = {{3000, true}, {10000, true}, {65536, true}, {65537, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Interaction f;
    const std::string text = sample_text(c.bytes);
    ASSERT_EQ(text.size(), c.bytes);
    paste(f, text);
    // A sync runs before the composer and the draft are compared.
    f.app.sync(f.state);
    if (!c.kept) {
      // A refused paste leaves the composer, and its draft, empty as before.
      EXPECT_EQ(f.app.composer.text(), "");
      EXPECT_TRUE(f.app.composer.refused());
      EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "");
      continue;
    }
    EXPECT_FALSE(f.app.composer.refused());
    EXPECT_EQ(f.app.composer.text(), text);
    EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), text);
    f.key(w::NamedKey::Enter);
    EXPECT_EQ(f.messages().back().text, text);
  }
}

// At the limit a further character is refused, not lost in the middle: the text stays as it
// was, and deleting makes room again.
TEST(Composer, TypingStopsAtTheMessageLimit) {
  Interaction f;
  paste(f, sample_text(65535));
  // 65535 + 1 = 65536 bytes, still within the limit.
  f.type("a");
  EXPECT_FALSE(f.app.composer.refused());
  // "é" is 2 bytes and would make 65538, so it is refused whole and the text ends in "a" as
  // before.
  f.type("é");
  EXPECT_TRUE(f.app.composer.refused());
  EXPECT_EQ(f.app.composer.text().size(), 65536u);
  EXPECT_TRUE(f.app.composer.text().ends_with("a"));
  // Removing the "a" brings the text back to 65535, which clears the refusal, so "b" fits.
  f.key(w::NamedKey::Backspace);
  EXPECT_FALSE(f.app.composer.refused());
  f.type("b");
  EXPECT_TRUE(f.app.composer.text().ends_with("b"));
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), f.app.composer.text());
}

TEST(Composer, ABlankDraftIsNotSent) {
  Interaction f;
  doc_set_draft(f.state.local(), "c_gen", "   ");
  const auto before = f.messages().size();
  // The command goes straight through run_ui_command. A draft of spaces is neither sent nor
  // cleared.
  run_ui_command(f.app, f.state, t::Send{});
  EXPECT_EQ(f.messages().size(), before);
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "   ");
}

TEST(Composer, ArrowUpEditsTheNewestOwnMessageOfItsContext) {
  Interaction f;
  // In the channel the newest own message is m2. The reply r1, though newer, belongs to the
  // thread.
  f.key(w::NamedKey::ArrowUp);
  EXPECT_EQ(f.app.edited_message, "m2");
  f.key(w::NamedKey::Escape);
  EXPECT_FALSE(f.app.edited_message);

  // With the thread open and focused, ArrowUp picks the newest own reply there, and the edit field
  // holds its text.
  f.app.open_thread = "m1";
  f.app.thread_focus = true;
  f.refresh();
  f.key(w::NamedKey::ArrowUp);
  EXPECT_EQ(f.app.edited_message, "r1");
  EXPECT_EQ(f.app.edit_field.text(), "my reply");
  f.key(w::NamedKey::End, w::kControl);  // goes to the edit field, not the list
  f.type(" (edited)");
  // Enter commits the edit and closes it. The reply keeps its id with the new text.
  f.key(w::NamedKey::Enter);
  EXPECT_FALSE(f.app.edited_message);
  for (const auto& m : f.messages()) {
    if (m.id == "r1") {
      EXPECT_EQ(m.text, "my reply (edited)");
    }
  }
}

TEST(Composer, WithoutWritePermissionEnterIsSwallowed) {
  Interaction f;
  doc_set_draft(f.state.local(), "c_gen", "draft");
  f.app.permissions = vesk_ui::permissions::PermissionContext::restricted();
  const auto before = f.messages().size();
  // Without write permission, Enter and ArrowUp are still taken as handled but send or edit
  // nothing. PageDown and typed text are not handled.
  EXPECT_TRUE(f.key(w::NamedKey::Enter));
  EXPECT_TRUE(f.key(w::NamedKey::ArrowUp));
  EXPECT_FALSE(f.key(w::NamedKey::PageDown));
  EXPECT_FALSE(f.type("x"));
  EXPECT_EQ(f.messages().size(), before);
}

TEST(Commands, ContextMenuByKeyboardRenamesAChannel) {
  Interaction f;
  f.region({0, 100, 240, 130}, t::Channel{"c_rand"});
  f.press(100, 110, w::MouseButton::Secondary);
  ASSERT_TRUE(f.app.context_menu);
  // Delete, Archive / unarchive, Rename, ...
  f.key(w::NamedKey::ArrowDown);
  // Three downs reach Rename, the third item. Enter runs it and closes the menu.
  f.key(w::NamedKey::ArrowDown);
  f.key(w::NamedKey::ArrowDown);
  f.key(w::NamedKey::Enter);
  EXPECT_FALSE(f.app.context_menu);
  ASSERT_TRUE(f.app.rename_target);
  EXPECT_EQ(f.app.rename_field.text(), "random");
  EXPECT_TRUE(f.app.rename_field.focused());
  // Ctrl+Backspace clears the field's one word "random". The padded name typed next is saved
  // without its spaces.
  f.key(w::NamedKey::Backspace, w::kControl);
  f.type("  off-topic ");
  f.key(w::NamedKey::Enter);
  EXPECT_FALSE(f.app.rename_target);
  EXPECT_EQ(f.doc_channel("c_rand")->name, "off-topic");
}

TEST(Commands, AClickOutsideTheMenuClosesItAndGoesNoFurther) {
  Interaction f;
  f.region({0, 100, 240, 130}, t::Channel{"c_rand"});
  f.region({500, 500, 600, 600}, t::OpenThread{"m1"});
  f.press(100, 110, w::MouseButton::Secondary);
  // The press is handled by closing the menu. The thread region under it gets nothing.
  EXPECT_TRUE(f.press(550, 550));
  EXPECT_FALSE(f.app.context_menu);
  EXPECT_FALSE(f.app.open_thread);
}

TEST(Commands, MenuCommandsOnTheOpenChannel) {
  Interaction f;
  // Archiving the open channel moves the app off it.
  run_menu_command(f.app, f.state, {MenuSubject::Kind::Channel, "c_gen"},
                   MenuItemKind::ArchiveToggle);
  EXPECT_TRUE(f.doc_channel("c_gen")->archived);
  // The refresh picked the first text channel left.
  EXPECT_EQ(f.app.current_channel, "c_rand");
  run_menu_command(f.app, f.state, {MenuSubject::Kind::Channel, "c_rand"}, MenuItemKind::Delete);
  EXPECT_EQ(f.doc_channel("c_rand"), nullptr);
}

TEST(Commands, ReactionsToggleForTheLocalUser) {
  Interaction f;
  // m1 already carries u_me's 👍 from the fixture, so this command takes it away.
  run_ui_command(f.app, f.state, t::Reaction{"m1", "👍"});
  EXPECT_TRUE(f.app.find_message("m1")->reactions.empty());
  run_ui_command(f.app, f.state, t::AddReaction{"m1", {5, 6}});
  EXPECT_TRUE(f.app.emoji_picker_open);
  // Choosing an emoji while the picker has a message adds that reaction and closes the picker.
  run_ui_command(f.app, f.state, t::EmojiChoice{"🎉"});
  EXPECT_FALSE(f.app.emoji_picker_open);
  ASSERT_EQ(f.app.find_message("m1")->reactions.size(), 1u);
  EXPECT_EQ(f.app.find_message("m1")->reactions[0].emoji, "🎉");
  // Without a target the emoji goes into the composer's draft.
  run_ui_command(f.app, f.state, t::ComposerEmoji{{1, 1}});
  run_ui_command(f.app, f.state, t::EmojiChoice{"🙂"});
  EXPECT_EQ(doc_read_draft(f.state.local(), "c_gen"), "🙂");
}

TEST(Commands, AddChannelOpensItsRename) {
  Interaction f;
  // The new channel goes into the category named by the button, and its name field opens with the
  // made-up name.
  run_ui_command(f.app, f.state, t::AddChannel{"ws_a", "cat_team"});
  ASSERT_TRUE(f.app.rename_target);
  EXPECT_EQ(f.app.rename_field.text(), "new-channel");
  const Channel* c = f.doc_channel(f.app.rename_target->id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->category, "cat_team");
}

TEST(Commands, AttachRequestsOneListingAtATime) {
  Interaction f;
  run_ui_command(f.app, f.state, t::Attach{});
  // The first listing request takes id 0 and shows a loading status.
  EXPECT_EQ(f.app.pending_picker_request, 0u);
  EXPECT_EQ(f.app.attachment_status, "Loading attachments…");
  // While request 0 is pending, a second Attach issues no new request: the counter stays 1 and the
  // pending id stays 0.
  run_ui_command(f.app, f.state, t::Attach{});
  EXPECT_EQ(f.app.picker_request_counter, 1u);
  EXPECT_EQ(f.app.pending_picker_request, 0u);

  AppFixture g;
  // With the counter at its maximum, no id can be issued. The listing is refused with a status,
  // and nothing is left pending.
  g.app.picker_request_counter = std::numeric_limits<std::uint64_t>::max();
  request_attachment_listing(g.app);
  EXPECT_EQ(g.app.attachment_status, "Attachment picker unavailable: request counter exhausted");
  EXPECT_FALSE(g.app.pending_picker_request);
  g.app.import_request_counter = std::numeric_limits<std::uint64_t>::max();
  // The import counter behaves the same way: start_attachment_import returns false and says why.
  EXPECT_FALSE(start_attachment_import(g.app, "c", "/x"));
  EXPECT_EQ(g.app.attachment_status, "Attachment import unavailable: request counter exhausted");
}

TEST(Commands, StartCallWithoutAVoiceChannelCreatesOne) {
  Interaction f;
  f.app.selected_workspace = "ws_b";
  f.app.current_channel = "c_beta";
  f.refresh();
  // ws_b has no voice channel, so starting a call creates one named "Voice" outside any category.
  run_ui_command(f.app, f.state, t::StartCall{});
  std::vector<Channel> voice;
  for (const auto& c : doc_read_channels(f.doc()))
    if (c.workspace == "ws_b" && c.kind == ChannelKind::Voice) voice.push_back(c);
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0].name, "Voice");
  EXPECT_EQ(voice[0].category, "");
}

// --- operations ------------------------------------------------------------------------------

vesk_actions::EncodedAction op(const ChatOperation& operation) {
  // Dereferences the encoding, so a failed encode is not handled here.
  return *encode_operation_payload(kChatOperationKind, operation);
}

TEST(Operations, AnswersErrorsAndSelection) {
  using OW = chat_operation::OpenWorkspace;
  using OC = chat_operation::OpenChannel;
  using OK = chat_operation::OpenCategory;
  using RM = chat_operation::RevealMessage;
  using OP = chat_operation::OpenPerson;
  using IA = chat_operation::ImportAttachment;
  struct Case {
    const char* name;
    vesk_actions::EncodedAction action;
    std::uint8_t type;
    OperationAnswer answer;
    // By default a case must leave the selection as the fixture set it, which is what each failure
    // expects.
    std::string workspace_after = "ws_a";
    std::string channel_after = "c_gen";
  };
  const std::string handled_import = "/nonexistent/file.png";
  // The type codes are 0 for Action, 1 for Effect and 2 for View, and 7, above View, is taken as
  // View. Opening a workspace or a category leaves no current channel. Navigation needs a View
  // operation and importing needs an Effect one.
  const std::vector<Case> cases = {
      {"chat.action payload", encode_chat_action(delete_channel_action("c_gen")), 2,
       OperationNotHandled{}},
      {"unreadable", {"chat.operation", "{\"nope\":1}"}, 2, std::string()},
      {"navigation as Action", op({OW{"ws_b"}}), 0, OperationNotHandled{}},
      {"navigation as Effect", op({OW{"ws_b"}}), 1,
       std::string("Chat navigation requires a View operation")},
      {"open workspace", op({OW{"ws_b"}}), 2, OperationHandled{}, "ws_b", ""},
      {"type above View", op({OW{"ws_b"}}), 7, OperationHandled{}, "ws_b", ""},
      {"missing workspace", op({OW{"ws_x"}}), 2, std::string("workspace no longer exists")},
      {"open channel", op({OC{"ws_a", "c_rand"}}), 2, OperationHandled{}, "ws_a", "c_rand"},
      {"channel of another workspace", op({OC{"ws_b", "c_rand"}}), 2,
       std::string("conversation no longer exists")},
      {"open category (voice only)", op({OK{"ws_a", "cat_team"}}), 2, OperationHandled{}, "ws_a",
       ""},
      {"missing category", op({OK{"ws_b", "cat_team"}}), 2,
       std::string("category no longer exists")},
      {"reveal a reply", op({RM{"ws_a", "c_gen", "r1", "m1"}}), 2, OperationHandled{}},
      {"reveal a missing message", op({RM{"ws_a", "c_gen", "m_x", std::nullopt}}), 2,
       std::string("message no longer exists")},
      {"reveal in a missing channel", op({RM{"ws_a", "c_x", "m1", std::nullopt}}), 2,
       std::string("conversation no longer exists")},
      {"open person", op({OP{"u_ann"}}), 2, OperationHandled{}},
      {"missing person", op({OP{"u_nobody"}}), 2, std::string("person no longer exists")},
      {"import as View", op({IA{"c_gen", "/x"}}), 2,
       std::string("attachment import requires an Effect operation")},
      {"import as Action", op({IA{"c_gen", "/x"}}), 0,
       std::string("attachment import requires an Effect operation")},
      {"import empty path", op({IA{"c_gen", ""}}), 1, std::string("attachment path is empty")},
      {"import missing channel", op({IA{"c_x", "/x"}}), 1,
       std::string("conversation no longer exists")},
      {"import", op({IA{"v_lounge", handled_import}}), 1, OperationHandled{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interaction f;
    auto answer = perform_operation(f.app, c.type, c.action, f.state);
    // An expected empty string stands for any non-empty error text that the payload reader gives.
    if (c.answer.index() == 2 && std::get<std::string>(c.answer).empty()) {
      ASSERT_EQ(answer.index(), 2u);  // the reader's own text
      EXPECT_FALSE(std::get<std::string>(answer).empty());
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(f.app.selected_workspace, c.workspace_after);
    EXPECT_EQ(f.app.current_channel, c.channel_after);
  }
}

TEST(Operations, StatusAndOutcomeCodes) {
  Interaction f;
  auto nav = op({chat_operation::OpenWorkspace{"ws_b"}});
  auto bad = op({chat_operation::OpenWorkspace{"ws_x"}});
  // For a navigation sent as Action, perform_operation_status gives -1 with an empty outcome,
  // while perform_operation_outcome gives -2 with none.
  EXPECT_EQ(perform_operation_status(f.app, 0, nav, f.state),
            (OperationStatus{-1, std::nullopt, OperationOutcome{}}));
  EXPECT_EQ(perform_operation_outcome(f.app, 0, nav, f.state),
            (OperationStatus{-2, std::nullopt, std::nullopt}));
  // An error is -2 with its message from perform_operation_status, and -3 from
  // perform_operation_outcome_entry.
  EXPECT_EQ(perform_operation_status(f.app, 2, bad, f.state),
            (OperationStatus{-2, "workspace no longer exists", std::nullopt}));
  EXPECT_EQ(perform_operation_outcome_entry(f.app, 2, bad, f.state),
            (OperationStatus{-3, "workspace no longer exists", std::nullopt}));
  // A handled navigation gives 0 with an outcome.
  EXPECT_EQ(perform_operation_outcome(f.app, 2, nav, f.state),
            (OperationStatus{0, std::nullopt, OperationOutcome{}}));
}

TEST(Operations, RevealAndPersonSideEffects) {
  Interaction f;
  // Revealing the reply r1 opens its parent's thread with focus, marks the reveal pending and
  // forces the details panel shown.
  perform_operation(f.app, 2, op({chat_operation::RevealMessage{"ws_a", "c_gen", "r1", "m1"}}),
                    f.state);
  EXPECT_EQ(f.app.open_thread, "m1");
  EXPECT_TRUE(f.app.thread_focus);
  EXPECT_TRUE(f.app.reveal_pending);
  EXPECT_EQ(f.app.details_toggle.override_, AnimatedToggle::Override::Shown);

  // A person the selected workspace does not know: the first channel they wrote in.
  f.user("u_bea", "Bea");
  f.message("c_beta", "b1", "u_bea");
  perform_operation(f.app, 2, op({chat_operation::OpenPerson{"u_bea"}}), f.state);
  EXPECT_EQ(f.app.selected_workspace, "ws_b");
  EXPECT_EQ(f.app.current_channel, "c_beta");
  EXPECT_EQ(f.app.focused_person, "u_bea");
  EXPECT_FALSE(f.app.open_thread);

  // Known nowhere: the selection stays.
  f.user("u_quiet", "Quiet");
  perform_operation(f.app, 2, op({chat_operation::OpenPerson{"u_quiet"}}), f.state);
  EXPECT_EQ(f.app.current_channel, "c_beta");
  EXPECT_EQ(f.app.focused_person, "u_quiet");
}

TEST(Operations, ImportReachesTheImportJobWithThePathUnchanged) {
  Interaction f;
  // A path of spaces is accepted and passed on as it is. The job alone decides it is bad.
  auto answer = perform_operation(f.app, 1, op({chat_operation::ImportAttachment{"c_gen", "   "}}),
                                  f.state);
  EXPECT_EQ(answer, OperationAnswer(OperationHandled{}));
  ASSERT_TRUE(f.app.pending_import);
  EXPECT_EQ(f.app.attachment_status, "Preparing attachment…");
  // A second import while one is pending is refused.
  EXPECT_EQ(perform_operation(f.app, 1, op({chat_operation::ImportAttachment{"c_gen", "/y"}}),
                              f.state),
            OperationAnswer(std::string("attachment import was not accepted")));
  // The job's answer is an error, reported through the status by the next turn.
  for (int i = 0; i < 200 && f.app.pending_import; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f.app.sync(f.state);
  }
  EXPECT_FALSE(f.app.pending_import);
  ASSERT_TRUE(f.app.attachment_status);
  // The job's failure clears the pending import and shows up as the attachment status.
  EXPECT_TRUE(f.app.attachment_status->starts_with("Attachment import failed: "))
      << *f.app.attachment_status;
}

}  // namespace
}  // namespace chat
