// The published objects as an AT-SPI client sees them through ATK, in this process: roles,
// names, states, extents, actions, focus and text, and the signals a change of the tree sends.
#include <atk/atk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk_ui/atspi/bridge.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::atspi {
namespace {

using a11y::AccessNode;
using a11y::Role;

// Builds a focusable control: every node made here carries kFocusable plus any extra flags, and
// its id serves as both the keyed id and the key that semantic actions are reported under.
AccessNode control(Role role, std::string id, std::string label, Rect bounds, std::uint32_t flags = 0) {
  AccessNode n = AccessNode::with_role(role);
  n.flags = a11y::kFocusable | flags;
  n.label = std::move(label);
  n.bounds = bounds;
  // The keyed id is built from id before id is moved into key; swapping these two lines would hash
  // an empty string.
  n.keyed_id = a11y::keyed_id({id});
  n.key = std::move(id);
  return n;
}

// A widget whose tree the test sets, and which records what the bridge asks of it.
struct FakeWidget : widget::Widget {
  // accessibility() hands this back on every call, so replacing it and publishing again is how a
  // test produces the next frame.
  AccessNode tree;
  // Each entry is either "<id> <action kind as integer>[ <text>]" or "focus <kind> <index>"; the
  // actions test compares the whole list in order.
  std::vector<std::string> calls;
  std::optional<AccessNode> accessibility() const override { return tree; }
  bool perform_semantic_action(std::string_view id, const a11y::SemanticAction& action,
                               state::State&) override {
    // The text is appended after a space only when non-empty, so a text-setting action reads like
    // "chat.composer 8 new" and a press like "chat.send 0".
    calls.push_back(std::string(id) + " " + std::to_string(int(action.kind)) +
                    (action.text.empty() ? "" : " " + action.text));
    // Every action is reported handled, so the bridge always sees success.
    return true;
  }
  bool focus_synthetic_accessibility(int kind, std::size_t index) override {
    // In the actions test the index matches the object's place under the chat root: grabbing node
    // 2 is expected to record "focus 1 2".
    calls.push_back("focus " + std::to_string(kind) + " " + std::to_string(index));
    return true;
  }
};

// Six children in a fixed order that node(i) relies on: 0 channel row, 1 mute toggle, 2 send
// button, 3 composer, 4 heading, 5 message list with one item.
AccessNode chat_tree() {
  AccessNode composer = control(Role::MultilineTextInput, "chat.composer", "Message composer",
                                {100, 700, 900, 760});
  // Eleven characters but thirteen UTF-8 bytes, since é and ö take two bytes each; the text test
  // checks the character count.
  composer.value = "héllo wörld";
  // The offset counts bytes, h being one and é two; the text test reads it back as character caret
  // offset 2.
  composer.text_selection = std::pair<std::size_t, std::size_t>{3, 3};  // after "hé"
  AccessNode heading = AccessNode::with_role(Role::Heading);
  heading.heading_level = 1;
  heading.label = "# general";
  // Bounds are left, top, right, bottom in logical pixels: with the window at scale 2.0 this
  // becomes width (1280-300)*2 = 1960 and height 48*2 = 96 in the extents test.
  heading.bounds = Rect{300, 0, 1280, 48};
  // Built without control(), so the heading has no kFocusable flag and no key; the state rows
  // expect FOCUSABLE to be off.
  heading.keyed_id = a11y::keyed_id({"conversation-heading", "c_general"});
  AccessNode list = AccessNode::with_role(Role::List);
  list.label = "Messages";
  list.keyed_id = a11y::keyed_id({"message-list"});
  // Neither the item nor its list has bounds, which is why the extents test expects the item to
  // report the whole window.
  AccessNode item = AccessNode::with_role(Role::ListItem);
  item.label = "Ada: hi";
  item.keyed_id = a11y::keyed_id({"m_1", "message"});
  list.children = {item};
  AccessNode root = AccessNode::with_role(Role::Group);
  root.label = "Chat";
  root.children = {
      control(Role::TreeItem, "chat.channel:c_general", "# general", {0, 100, 240, 132},
              a11y::kPressed),
      control(Role::ToggleButton, "chat.call-mute", "Mute microphone", {10, 20, 30, 40}),
      control(Role::Button, "chat.send", "Send message", {1000, 700, 1040, 740}),
      composer,
      heading,
      list};
  return root;
}

struct Fixture {
  FakeWidget widget;
  state::State state;
  std::unique_ptr<host::AccessibilityBridge> bridge = start_offline_bridge("vesk.test", "Vesk");
  // The extents test reads the origin 100, 50 and size 2560x1600 from this placement, and the 2.0
  // is what doubles every node's bounds.
  host::WindowPlacement window{100, 50, 2560, 1600, 2.0, true};

  Fixture() {
    widget.tree = chat_tree();
    // Publishing first builds the objects from widget.tree; serve then runs against the same
    // widget and state that actions will reach.
    bridge->publish(widget, nullptr, window);
    bridge->serve(widget, state);
  }
  // The root is process-wide, reached through ATK rather than through the bridge; the path is
  // root, then frame at child 0, then the chat group at child 0 of the frame.
  AtkObject* root() { return atk_get_root(); }
  AtkObject* frame() { return child(root(), 0); }
  AtkObject* chat() { return child(frame(), 0); }
  // Children are referenced by the objects' owner; the test lets its own reference go at once.
  static AtkObject* child(AtkObject* parent, int i) {
    AtkObject* c = atk_object_ref_accessible_child(parent, i);
    // A null child, from an index out of range, passes through without an unref.
    if (c) g_object_unref(c);
    return c;
  }
  AtkObject* node(int i) { return child(chat(), i); }
};

bool has(AtkObject* obj, AtkStateType s) {
  // The state set is a new reference, so the result is taken before the set is released.
  AtkStateSet* set = atk_object_ref_state_set(obj);
  const bool in = atk_state_set_contains_state(set, s);
  g_object_unref(set);
  return in;
}

TEST(AtspiObjects, TheTreeReadsWithItsRolesNamesAndStates) {
  Fixture f;
  ASSERT_TRUE(f.bridge);
  ASSERT_TRUE(f.root());
  EXPECT_EQ(atk_object_get_role(f.root()), ATK_ROLE_APPLICATION);
  EXPECT_STREQ(atk_object_get_name(f.root()), "vesk.test");
  EXPECT_STREQ(atk_get_toolkit_name(), "vesk_ui");
  EXPECT_EQ(atk_object_get_role(f.frame()), ATK_ROLE_FRAME);
  EXPECT_STREQ(atk_object_get_name(f.frame()), "Vesk");
  EXPECT_TRUE(has(f.frame(), ATK_STATE_ACTIVE));
  EXPECT_EQ(atk_object_get_parent(f.chat()), f.frame());
  EXPECT_STREQ(atk_object_get_name(f.chat()), "Chat");
  ASSERT_EQ(atk_object_get_n_accessible_children(f.chat()), 6);

  struct Row {
    int index;
    AtkRole role;
    const char* name;
    std::vector<AtkStateType> on, off;
  };
  // Each row lists states that must be set and states that must be clear: the channel row's
  // kPressed shows as SELECTED, the toggle without kPressed is CHECKABLE but not CHECKED.
  const std::vector<Row> rows = {
      {0, ATK_ROLE_TREE_ITEM, "# general", {ATK_STATE_SELECTED, ATK_STATE_FOCUSABLE, ATK_STATE_ENABLED, ATK_STATE_SHOWING}, {ATK_STATE_FOCUSED}},
      {1, ATK_ROLE_TOGGLE_BUTTON, "Mute microphone", {ATK_STATE_CHECKABLE}, {ATK_STATE_CHECKED}},
      {2, ATK_ROLE_PUSH_BUTTON, "Send message", {ATK_STATE_FOCUSABLE}, {ATK_STATE_PRESSED}},
      {3, ATK_ROLE_ENTRY, "Message composer", {ATK_STATE_EDITABLE, ATK_STATE_MULTI_LINE}, {}},
      {4, ATK_ROLE_HEADING, "# general", {ATK_STATE_VISIBLE}, {ATK_STATE_FOCUSABLE}},
      {5, ATK_ROLE_LIST, "Messages", {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AtkObject* n = f.node(r.index);
    EXPECT_EQ(atk_object_get_role(n), r.role);
    EXPECT_STREQ(atk_object_get_name(n), r.name);
    EXPECT_EQ(atk_object_get_index_in_parent(n), r.index);
    for (AtkStateType s : r.on) EXPECT_TRUE(has(n, s)) << atk_state_type_get_name(s);
    for (AtkStateType s : r.off) EXPECT_FALSE(has(n, s)) << atk_state_type_get_name(s);
  }
  AtkAttributeSet* attrs = atk_object_get_attributes(f.node(4));
  ASSERT_TRUE(attrs);
  // Only the first attribute is read, so this expects the heading level to come first in the set.
  auto* level = static_cast<AtkAttribute*>(attrs->data);
  EXPECT_STREQ(level->name, "level");
  EXPECT_STREQ(level->value, "1");
  atk_attribute_set_free(attrs);
  EXPECT_STREQ(atk_object_get_name(Fixture::child(f.node(5), 0)), "Ada: hi");
}

TEST(AtspiObjects, ExtentsAreOnTheScreenInDevicePixels) {
  Fixture f;
  struct Case {
    AtkObject* obj;
    AtkCoordType coords;
    int x, y, w, h;
  };
  AtkObject* message = Fixture::child(f.node(5), 0);
  // Mute is {10,20,30,40}: screen x = 100 + 10*2 = 120, y = 50 + 20*2 = 90, size 20*2 by 20*2;
  // window coordinates drop the 100, 50 origin.
  const std::vector<Case> cases = {
      {f.node(1), ATK_XY_SCREEN, 100 + 20, 50 + 40, 40, 40},
      {f.node(1), ATK_XY_WINDOW, 20, 40, 40, 40},
      {f.node(4), ATK_XY_SCREEN, 100 + 600, 50, 1960, 96},
      {f.frame(), ATK_XY_SCREEN, 100, 50, 2560, 1600},
      // No bounds of its own nor of its list: the window's.
      {message, ATK_XY_SCREEN, 100, 50, 2560, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(atk_object_get_name(c.obj));
    int x = 0, y = 0, w = 0, h = 0;
    atk_component_get_extents(ATK_COMPONENT(c.obj), &x, &y, &w, &h, c.coords);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.w, c.h}));
  }
  // The point maps to logical (1005, 710), inside Send's {1000,700,1040,740} and to the right of
  // the composer, which ends at x 900.
  AtkObject* hit = atk_component_ref_accessible_at_point(ATK_COMPONENT(f.chat()), 100 + 2010,
                                                         50 + 1420, ATK_XY_SCREEN);
  ASSERT_TRUE(hit);
  EXPECT_STREQ(atk_object_get_name(hit), "Send message");
  // The hit comes back with its own reference, unlike the children read through Fixture::child.
  g_object_unref(hit);
}

TEST(AtspiObjects, ActionsFocusAndEditsReachTheWidget) {
  Fixture f;
  AtkObject* send = f.node(2);
  ASSERT_EQ(atk_action_get_n_actions(ATK_ACTION(send)), 1);
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(send), 0), "press");
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(f.node(0)), 0), "activate");
  EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(f.node(4))), 0);  // the heading does nothing
  // Pressing Send records "chat.send 0": action kind 0 under the node's key.
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(send), 0));
  EXPECT_TRUE(atk_component_grab_focus(ATK_COMPONENT(send)));
  // The two grabs account for "focus 1 2", "chat.composer 1" and "focus 1 3" in the expected list.
  EXPECT_TRUE(atk_component_grab_focus(ATK_COMPONENT(f.node(3))));
  AtkObject* composer = f.node(3);
  // Each edit is reported as action kind 8 carrying the whole resulting text rather than the piece
  // changed.
  atk_editable_text_set_text_contents(ATK_EDITABLE_TEXT(composer), "new");
  gint at = 1;
  // Edits apply to the published value "héllo wörld", not to "new", because the tree was not
  // published again; position 1 is in characters, so "AB" lands after "h" and at moves to 1 + 2 =
  // 3.
  atk_editable_text_insert_text(ATK_EDITABLE_TEXT(composer), "AB", 2, &at);
  EXPECT_EQ(at, 3);
  // Characters 0 to 2 of the published text are "hé", leaving "llo wörld".
  atk_editable_text_delete_text(ATK_EDITABLE_TEXT(composer), 0, 2);
  EXPECT_EQ(f.widget.calls,
            (std::vector<std::string>{"chat.send 0", "focus 1 2", "chat.composer 1", "focus 1 3",
                                      "chat.composer 8 new", "chat.composer 8 hABéllo wörld",
                                      "chat.composer 8 llo wörld"}));
  EXPECT_TRUE(f.bridge->serve(f.widget, f.state));  // something was done: a frame is due
  // Nothing has been done since the previous serve, so no frame is due.
  EXPECT_FALSE(f.bridge->serve(f.widget, f.state));
}

TEST(AtspiObjects, TheComposerExposesItsTextAndCaretInCharacters) {
  Fixture f;
  AtkText* text = ATK_TEXT(f.node(3));
  // An end offset of -1 reads to the end of the text.
  gchar* all = atk_text_get_text(text, 0, -1);
  EXPECT_STREQ(all, "héllo wörld");
  g_free(all);
  EXPECT_EQ(atk_text_get_character_count(text), 11);
  EXPECT_EQ(atk_text_get_caret_offset(text), 2);
  // Offset 1 is é, returned as its code point rather than as one of its two bytes.
  EXPECT_EQ(atk_text_get_character_at_offset(text, 1), gunichar(0xe9));
  gint start = 0, end = 0;
  // "héllo " is six characters, so offset 8 falls inside the word spanning characters 6 to 11.
  gchar* word = atk_text_get_string_at_offset(text, 8, ATK_TEXT_GRANULARITY_WORD, &start, &end);
  EXPECT_STREQ(word, "wörld");
  EXPECT_EQ(start, 6);
  EXPECT_EQ(end, 11);
  g_free(word);
  // The collapsed selection {3,3} counts as a caret, not a selection.
  EXPECT_EQ(atk_text_get_n_selections(text), 0);
  EXPECT_FALSE(ATK_IS_TEXT(f.node(2)));  // a button has no text interface
}

// What one signal handler saw, as text.
struct Heard {
  std::vector<std::string> lines;
  // Records "<name> <state> on|off" for each state-change signal.
  static void state(AtkObject* obj, const gchar* name, gboolean on, gpointer self) {
    static_cast<Heard*>(self)->lines.push_back(std::string(atk_object_get_name(obj)) + " " +
                                               name + (on ? " on" : " off"));
  }
  static void property(AtkObject* obj, AtkPropertyValues* values, gpointer self) {
    static_cast<Heard*>(self)->lines.push_back(std::string(atk_object_get_name(obj)) + " " +
                                               values->property_name);
  }
  static void children(AtkObject* obj, guint index, gpointer child, gpointer self) {
    // Records the parent's name, the child's index and the child's name; a removal and an addition
    // read the same.
    static_cast<Heard*>(self)->lines.push_back(
        std::string(atk_object_get_name(obj)) + " child " + std::to_string(index) + " " +
        atk_object_get_name(ATK_OBJECT(child)));
  }
  static void inserted(AtkObject*, gint at, gint length, gchar* piece, gpointer self) {
    // Offsets and lengths are as the signal gives them, in characters.
    static_cast<Heard*>(self)->lines.push_back("insert " + std::to_string(at) + " " +
                                               std::to_string(length) + " " + piece);
  }
  static void removed(AtkObject*, gint at, gint length, gchar* piece, gpointer self) {
    static_cast<Heard*>(self)->lines.push_back("remove " + std::to_string(at) + " " +
                                               std::to_string(length) + " " + piece);
  }
};

TEST(AtspiObjects, AChangedFrameSignalsOnlyWhatChanged) {
  Heard heard;  // outlives the objects, which signal as they go
  Fixture f;
  std::vector<AtkObject*> before;
  // Pointers to the six objects of the first frame, to check later that survivors are the same
  // objects.
  for (int i = 0; i < 6; ++i) before.push_back(f.node(i));
  for (AtkObject* obj : before) {
    g_signal_connect(obj, "state-change", G_CALLBACK(Heard::state), &heard);
    // The detail restricts this handler to name changes only.
    g_signal_connect(obj, "property-change::accessible-name", G_CALLBACK(Heard::property), &heard);
  }
  g_signal_connect(f.chat(), "children-changed", G_CALLBACK(Heard::children), &heard);
  g_signal_connect(before[3], "text-insert", G_CALLBACK(Heard::inserted), &heard);
  g_signal_connect(before[3], "text-remove", G_CALLBACK(Heard::removed), &heard);

  f.bridge->publish(f.widget, nullptr, f.window);
  // Publishing an identical tree must send no signal at all.
  EXPECT_TRUE(heard.lines.empty());

  AccessNode next = chat_tree();
  next.children[1].flags |= a11y::kPressed;                 // muted
  next.children[2].focused = true;                          // Send focused
  next.children[3].value = "héllo brave wörld";             // typed
  // A byte offset: "héllo brave " is thirteen bytes, so the caret sits after "brave ".
  next.children[3].text_selection = std::pair<std::size_t, std::size_t>{13, 13};
  next.children[4].label = "# random";                      // another channel
  // Erasing the channel row shifts every other child down by one index.
  next.children.erase(next.children.begin());               // its row gone
  f.widget.tree = next;
  f.bridge->publish(f.widget, nullptr, f.window);
  // Pressing the toggle yields both checked and pressed; the typed text arrives as one insert of
  // "brave " at character 6; the removed row is reported by its parent and then turns defunct,
  // after the changes to the rows that stay.
  EXPECT_EQ(heard.lines, (std::vector<std::string>{
                             "Mute microphone checked on",
                             "Mute microphone pressed on",
                             "Send message focused on",
                             "insert 6 6 brave ",
                             "# random accessible-name",
                             "Chat child 0 # general",
                             "# general defunct on",
                         }));
  // Each surviving object is the same pointer as before, one place earlier.
  for (int i = 1; i < 6; ++i) EXPECT_EQ(f.node(i - 1), before[std::size_t(i)]);
}

}  // namespace
}  // namespace vesk_ui::atspi
