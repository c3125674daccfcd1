// The host's palette and the desktop's search over the real ChatApp: its search provider, its
// resource tree, its decoder for chat actions and its operations. The desktop's search is asked
// over a private session bus, as the desktop would ask it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "actions/dispatch.hpp"
#include "common/scoped_env.hpp"
#include "doc/readers.hpp"
#include "fixture.hpp"
#include "private_bus.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/desktop_search/desktop_search.hpp"
#include "vesk_ui/palette/palette.hpp"

namespace chat {
namespace {

using vesk_ui::widget::KeyEvent;
using vesk_ui::widget::NamedKey;

struct PaletteOverChat : ::testing::Test, testing::AppFixture {
  vesk_actions::ActionRegistry registry;
  vesk_ui::palette::Palette palette{[] {}};

  PaletteOverChat() {
    register_chat_action_kind(registry);
    state.set_action_registry(&registry);
    workspace("ws_a", "Acme");
    workspace("ws_b", "Beta", 1);
    text_channel("c_general", "ws_a", "general");
    text_channel("c_stash", "ws_b", "stash");
    user("u_me", "Me Myself");
    user("u_ann", "Ann Lee");
    message("c_general", "m_1", "u_me", "good morning");
    message("c_stash", "m_2", "u_ann", "the needle in a haystack");
    message("c_stash", "m_3", "u_me", "a reply about the needle", "m_2");
    app.selected_workspace = "ws_a";
    app.sync(state);
  }
  void key(KeyEvent k, vesk_ui::widget::Modifiers mods = 0) {
    palette.handle_event(vesk_ui::widget::Event{std::move(k)}, mods, app, state, 1.0);
  }
  void enter() { key(KeyEvent{NamedKey::Enter, "", true}); }
  void type(std::string text) {
    palette.handle_event(vesk_ui::widget::Event{vesk_ui::widget::TextEvent{std::move(text)}}, 0,
                         app, state, 1.0);
  }
  // Opens the palette with Ctrl+K, types `query` and waits for its search answer.
  void ask(std::string query) {
    key(KeyEvent{std::nullopt, "k", true}, vesk_ui::widget::kControl);
    ASSERT_TRUE(palette.is_open());
    type(std::move(query));
    for (int i = 0; i < 1000 && palette.searching(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      palette.before_turn(app, state);
    }
  }
  const Channel* channel(std::string_view id) {
    for (const auto& c : app.channel_list)
      if (c.id == id) return &c;
    return nullptr;
  }
};

TEST_F(PaletteOverChat, FindsAMessageAndRevealsItInItsChannel) {
  ask("haystack");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].section, "Messages");
  EXPECT_EQ(palette.model().entries()[0].title, "the needle in a haystack");
  enter();
  EXPECT_FALSE(palette.is_open());
  EXPECT_EQ(app.selected_workspace, "ws_b");
  EXPECT_EQ(app.current_channel, "c_stash");
  EXPECT_EQ(app.revealed_message, "m_2");

  // A reply opens its thread too.
  ask("reply about");
  enter();
  EXPECT_EQ(app.revealed_message, "m_3");
  EXPECT_EQ(app.open_thread, "m_2");
}

TEST_F(PaletteOverChat, UnarchivesAChannelFromItsAction) {
  ask("archive stash");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].title, "Archive channel");
  enter();
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Handled);
  app.sync(state);
  ASSERT_TRUE(channel("c_stash"));
  EXPECT_TRUE(channel("c_stash")->archived);
  // What the palette offers follows at once: archiving is no longer among it.
  for (const auto& e : palette.model().entries()) EXPECT_NE(e.title, "Archive channel");
  palette.close();

  ask("unarchive stash");
  ASSERT_FALSE(palette.model().entries().empty());
  EXPECT_EQ(palette.model().entries()[0].title, "Unarchive channel");
  enter();
  app.sync(state);
  EXPECT_FALSE(channel("c_stash")->archived);
}

TEST_F(PaletteOverChat, ShowsTheChatsRefusal) {
  ask("haystack");
  // The message goes away between the search and the choice.
  doc_delete_message(doc(), "c_stash", "m_2");
  enter();
  EXPECT_TRUE(palette.is_open());
  ASSERT_TRUE(palette.answer());
  EXPECT_EQ(palette.answer()->kind, vesk_ui::palette::RunAnswer::Kind::Refused);
  EXPECT_EQ(palette.answer()->text, "message no longer exists");
  EXPECT_EQ(app.current_channel, "c_general");
}

// A desktop's overview search over the bus: calls made on another thread while the test's
// thread plays the UI thread's part.
struct DesktopSearchOverBus : PaletteOverChat {
  testing::PrivateBus bus;
  std::unique_ptr<vesk_ui::desktop_search::DesktopSearch> desktop;
  GDBusConnection* client = nullptr;

  void SetUp() override {
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    desktop = vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test", bus.address());
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->wait_for_name(10000));
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    if (client) g_object_unref(client);
  }

  // Calls `method` from another thread and answers it here; the reply, or the error's text.
  std::pair<GVariant*, std::string> call(const char* method, GVariant* args) {
    auto reply = std::async(std::launch::async, [&] {
      GError* error = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          client, desktop->names().bus_name.c_str(), desktop->names().object_path.c_str(),
          "org.gnome.Shell.SearchProvider2", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
          nullptr, &error);
      std::string text = error ? error->message : "";
      if (error) g_error_free(error);
      return std::pair{r, text};
    });
    while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      desktop->pump(app, state, palette);
    return reply.get();
  }
  std::vector<std::string> ids(GVariant* reply) {
    std::vector<std::string> out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const gchar* s = nullptr;
      g_variant_get_child(list, i, "&s", &s);
      out.emplace_back(s);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }
};

TEST_F(DesktopSearchOverBus, AnswersWithOpaqueIdsAndActivationNavigates) {
  auto [initial, error] = call("GetInitialResultSet", g_variant_new_parsed("(['needle'],)"));
  ASSERT_TRUE(initial) << error;
  const auto found = ids(initial);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& id : found) EXPECT_EQ(id.find("chat."), std::string::npos) << id;

  // The metadata names them: the message and the reply.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& id : found) g_variant_builder_add(&b, "s", id.c_str());
  g_variant_builder_add(&b, "s", "r-unknown");
  auto [metas, metas_error] = call("GetResultMetas", g_variant_new("(as)", &b));
  ASSERT_TRUE(metas) << metas_error;
  std::vector<std::string> names;
  GVariant* list = g_variant_get_child_value(metas, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* meta = g_variant_get_child_value(list, i);
    const gchar* name = nullptr;
    ASSERT_TRUE(g_variant_lookup(meta, "name", "&s", &name));
    names.emplace_back(name);
    g_variant_unref(meta);
  }
  g_variant_unref(list);
  g_variant_unref(metas);
  EXPECT_EQ(names,
            (std::vector<std::string>{"the needle in a haystack", "a reply about the needle"}));

  // A narrower search: just the message.
  GVariantBuilder prev;
  g_variant_builder_init(&prev, G_VARIANT_TYPE("as"));
  for (const auto& id : found) g_variant_builder_add(&prev, "s", id.c_str());
  auto [sub, sub_error] =
      call("GetSubsearchResultSet",
           g_variant_new("(as@as)", &prev, g_variant_new_parsed("['needle', 'haystack']")));
  ASSERT_TRUE(sub) << sub_error;
  EXPECT_EQ(ids(sub), std::vector<std::string>{found[0]});

  auto [activated, activate_error] =
      call("ActivateResult",
           g_variant_new("(s@asu)", found[0].c_str(), g_variant_new_parsed("['needle']"), 0u));
  ASSERT_TRUE(activated) << activate_error;
  g_variant_unref(activated);
  EXPECT_EQ(app.current_channel, "c_stash");
  EXPECT_EQ(app.revealed_message, "m_2");
  EXPECT_TRUE(palette.take_raise_request());

  auto [unknown, unknown_error] =
      call("ActivateResult", g_variant_new("(s@asu)", "r0", g_variant_new_parsed("@as []"), 0u));
  EXPECT_FALSE(unknown);
  EXPECT_NE(unknown_error.find("unknown result"), std::string::npos);

  auto [launched, launch_error] = call(
      "LaunchSearch", g_variant_new("(@asu)", g_variant_new_parsed("['good', 'morning']"), 0u));
  ASSERT_TRUE(launched) << launch_error;
  g_variant_unref(launched);
  EXPECT_TRUE(palette.is_open());
  EXPECT_EQ(palette.field().text(), "good morning");
}

TEST(DesktopSearch, WithoutASessionBusThereIsNone) {
  testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EXPECT_FALSE(vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test"));
  EXPECT_FALSE(
      vesk_ui::desktop_search::DesktopSearch::start("dev.vesk.test", "unix:path=/nonexistent/bus"));
}

}  // namespace
}  // namespace chat
