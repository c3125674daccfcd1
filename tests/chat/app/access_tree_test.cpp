// The accessibility tree built from the last frame's hit regions and the view model.
#include <gtest/gtest.h>

#include "app/access_tree.hpp"
#include "fixture.hpp"

namespace chat {
namespace {

using vesk_ui::Rect;
using vesk_ui::a11y::AccessNode;
using vesk_ui::a11y::keyed_id;
using vesk_ui::a11y::Role;

// FNV-1a 64 written out, to check the tree's ids against the definition rather than the helper.
std::uint64_t fnv_parts(std::initializer_list<std::string_view> parts) {
  // After each part one 0xff byte is mixed in as a separator, so {"ab","c"} and {"a","bc"} hash
  // differently.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto part : parts) {
    for (unsigned char c : part) h = (h ^ c) * 0x100000001b3ull;
    h = (h ^ 0xffu) * 0x100000001b3ull;
  }
  return h;
}

// c2 is a voice channel whose topic is only blanks, m2's author has no person record, and m3 is a
// reply to m1, so each case below has data to look at.
struct AccessFixture : testing::AppFixture {
  AccessFixture() {
    workspace("w1", "Acme");
    text_channel("c1", "w1", "general");
    doc_write_channel(doc(), "c2", "w1", "", "lounge", "  \t", ChannelKind::Voice, 1);
    user("u_ann", "Ann");
    message("c1", "m1", "u_ann", "hello");
    message("c1", "m2", "u_ghost", "boo");
    message("c1", "m3", "u_ann", "a reply", "m1");
    app.selected_workspace = "w1";
    refresh();
  }
  AccessNode tree() const { return build_access_tree(app); }
  // On a miss it records a failure and returns a static empty node, so callers still get a valid
  // reference.
  const AccessNode& child_with_role(const AccessNode& root, Role role) const {
    for (const auto& c : root.children)
      if (c.role == role) return c;
    static const AccessNode none;
    ADD_FAILURE() << "no child with role " << int(role);
    return none;
  }
};

// With no hit regions from a previous frame there are no controls, so the root holds only the
// heading and the message list.
TEST(AccessTree, BeforeTheFirstFrameHoldsHeadingAndMessages) {
  AccessFixture f;
  AccessNode root = f.tree();
  EXPECT_EQ(root.role, Role::Group);
  EXPECT_EQ(root.label, "Chat");
  EXPECT_EQ(root.description, "Channels in the current Vesk workspace");
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].role, Role::Heading);
  EXPECT_EQ(root.children[1].role, Role::List);

  // The root description depends on inbox mode.
  f.app.inbox_mode = true;
  EXPECT_EQ(f.tree().description, "Inbox: conversations across Vesk workspaces");
}

TEST(AccessTree, KeyedIdsHashTheirPartsInOrder) {
  AccessFixture f;
  AccessNode root = f.tree();
  const AccessNode& heading = root.children[0];
  const AccessNode& list = root.children[1];
  EXPECT_EQ(list.keyed_id, fnv_parts({"message-list"}));
  EXPECT_EQ(heading.keyed_id, fnv_parts({"conversation-heading", "c1"}));
  ASSERT_EQ(list.children.size(), 2u);
  // A message id is hashed before "message", the reverse of the other keys, and the next line
  // shows the order changes the id.
  EXPECT_EQ(list.children[0].keyed_id, fnv_parts({"m1", "message"}));
  EXPECT_NE(list.children[0].keyed_id, fnv_parts({"message", "m1"}));
  // Another frame gives the same ids.
  EXPECT_EQ(f.tree(), root);
}

TEST(AccessTree, HeadingAndMessagesAreLabelled) {
  AccessFixture f;
  AccessNode root = f.tree();
  const AccessNode& heading = root.children[0];
  EXPECT_EQ(heading.heading_level, 1);
  EXPECT_EQ(heading.label, "# general");
  EXPECT_EQ(heading.description, "");
  ASSERT_TRUE(heading.bounds);
  // The heading's top edge is the top of the app bounds.
  EXPECT_EQ(heading.bounds->y0, f.app.app_bounds().y0);

  const AccessNode& list = root.children[1];
  EXPECT_EQ(list.label, "Messages");
  // Two messages remain because the reply m3 gets no node.
  ASSERT_EQ(list.children.size(), 2u);  // the reply is left out
  EXPECT_EQ(list.children[0].role, Role::ListItem);
  EXPECT_EQ(list.children[0].label, "Ann: hello");
  // m2's author u_ghost has no person record, so the label falls back to "Unknown person".
  EXPECT_EQ(list.children[1].label, "Unknown person: boo");
  // Message items carry no bounds.
  EXPECT_FALSE(list.children[0].bounds);

  Message reply;
  reply.id = "r";
  reply.parent = "m1";
  // A message with a parent produces no node at all.
  EXPECT_FALSE(message_access_node(f.app, reply));

  // A voice channel reads with its glyph; a topic of blanks gives no description.
  f.app.current_channel = "c2";
  EXPECT_EQ(f.tree().children[0].label, "🔊 lounge");
  EXPECT_EQ(f.tree().children[0].description, "");
  // A channel rewritten in the document only shows after refresh reloads it into the app.
  doc_write_channel(f.doc(), "c1", "w1", "", "general", "Daily talk", ChannelKind::Text, 0);
  f.refresh();
  f.app.current_channel = "c1";
  EXPECT_EQ(f.tree().children[0].description, "Daily talk");
}

TEST(AccessTree, FocusTargetsComeFromTheLastFramesRegions) {
  AccessFixture f;
  // Of these regions, Dismiss makes no node and the second Send region adds no second button,
  // which leaves the three controls counted below.
  const Rect send{500, 700, 544, 732};
  f.app.composer.set_layout_rect({20, 700, 480, 740});
  f.app.hit_regions = {
      {{10, 690, 600, 780}, ui_target::FocusMain{}},
      {send, ui_target::Send{}},
      {{0, 0, 1280, 800}, ui_target::Dismiss{}},  // no control
      {{1, 1, 2, 2}, ui_target::Send{}},          // the same control painted again
      {{600, 10, 640, 40}, ui_target::CategoryToggle{"nope"}},
  };
  f.app.composer.set_text("hello world");
  f.app.composer.set_caret(5);
  // Index 1 points at the second control, the Send button, so it is focused and the composer is
  // not.
  f.app.focus_index = 1;

  AccessNode root = f.tree();
  ASSERT_EQ(root.children.size(), 5u);  // three controls, heading, list
  const AccessNode& composer = root.children[0];
  EXPECT_EQ(composer.label, "Message composer");
  EXPECT_EQ(composer.role, Role::MultilineTextInput);
  EXPECT_EQ(composer.value, "hello world");
  // A bare caret at 5 is reported as the empty selection {5,5}.
  EXPECT_EQ(composer.text_selection, (std::pair<std::size_t, std::size_t>{5, 5}));
  // The composer's bounds come from its layout rect, not from the larger FocusMain region.
  EXPECT_EQ(composer.bounds, (Rect{20, 700, 480, 740}));
  EXPECT_EQ(composer.keyed_id, fnv_parts({"chat.composer"}));
  EXPECT_EQ(composer.key, "chat.composer");
  EXPECT_FALSE(composer.focused);

  const AccessNode& button = root.children[1];
  EXPECT_EQ(button.label, "Send message");
  EXPECT_EQ(button.role, Role::Button);
  EXPECT_EQ(button.bounds, send);
  EXPECT_TRUE(button.focused);
  EXPECT_TRUE(button.value.empty());
  EXPECT_FALSE(button.text_selection);

  const AccessNode& toggle = root.children[2];
  // A toggle for a category id that does not exist still gets a node, labelled this way and marked
  // pressed.
  EXPECT_EQ(toggle.label, "category Collapse");
  EXPECT_EQ(toggle.role, Role::ToggleButton);
  EXPECT_TRUE(toggle.flags & vesk_ui::a11y::kPressed);

  // A selection is reported low end first whichever way it was made.
  f.app.composer.select(7, 2);
  EXPECT_EQ(f.tree().children[0].text_selection, (std::pair<std::size_t, std::size_t>{2, 7}));
}

TEST(AccessTree, AnOpenContextMenuComesLast) {
  AccessFixture f;
  using vesk_ui::widget::context_menu::ContextMenu;
  using vesk_ui::widget::context_menu::MenuItem;
  std::vector<MenuItem> items(2);
  items[0].label = "Rename";
  items[1].label = "Delete";
  // The expected rects follow from 44 and 220: opened at (100,50), the right edge is 100+220=320,
  // two rows give 50+2×44=138, and the second row starts at 50+44=94.
  ContextMenu menu(44, 220, 1.0, std::move(items));
  menu.open_at({100, 50});
  f.app.context_menu = OpenContextMenu{std::move(menu), {MenuSubject::Kind::Channel, "c1"}, {MenuItemKind::Rename, MenuItemKind::Delete}};

  AccessNode root = f.tree();
  const AccessNode& node = root.children.back();
  EXPECT_EQ(node.role, Role::Menu);
  EXPECT_EQ(node.bounds, (Rect{100, 50, 320, 138}));
  ASSERT_EQ(node.children.size(), 2u);
  EXPECT_EQ(node.children[1].label, "Delete");
  EXPECT_EQ(node.children[1].key, "context-menu:item:1");
  EXPECT_EQ(node.children[1].bounds, (Rect{100, 94, 320, 138}));

  f.app.context_menu->menu.close();
  // Once the menu is closed its node is no longer appended.
  EXPECT_NE(f.tree().children.back().role, Role::Menu);
}

}  // namespace
}  // namespace chat
