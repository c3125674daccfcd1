// Start-up: the launch record, the factory's differences from the seeded state, the chat's texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/i18n.hpp"
#include "app/turn/screenshot.hpp"
#include "app/turn/startup.hpp"
#include "vesk_ui/text/i18n.hpp"

namespace chat {
namespace {

namespace fs = std::filesystem;

// Pins the launch record: 21 screenshot scenes from "narrow" to "floating-call-returned", a 1280 x
// 800 default window, one main window, the given option bytes, empty reserved lists and no window
// title; registering its actions on a fresh App must add "chat.action".
TEST(AppStartup, LaunchRecord) {
  auto record = launch_record();
  EXPECT_EQ(record.app_id, kAppId);
  ASSERT_EQ(record.screenshot_scenes.size(), 21u);
  EXPECT_EQ(record.screenshot_scenes.front(), "narrow");
  EXPECT_EQ(record.screenshot_scenes.back(), "floating-call-returned");
  EXPECT_EQ(record.default_window_size(), (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
  EXPECT_EQ(record.main_window_count(), 1u);
  EXPECT_EQ(record.option_bytes, (std::array<std::uint8_t, 4>{0, 0, 1, 1}));
  for (const auto& l : record.reserved_lists) EXPECT_TRUE(l.empty());
  EXPECT_FALSE(record.window_title);
  vesk_ui::app::App app;
  record.register_actions(app);
  EXPECT_TRUE(app.action_registry().contains("chat.action"));
}

TEST(AppStartup, InitialStateAndTheFactoryDiffer) {
  // The directory name carries the process id, so concurrent runs of the suite each get their own
  // data directory.
  fs::path dir = fs::temp_directory_path() / ("chat_app_startup_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("VESK_CHAT_DATA", dir.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");

  // The seeded state is the demonstration content: the Acme workspace with a channel and an open
  // thread, not live, different composer and rename-field text sizes, the simulated loopback
  // transport, a permissive permission context and the default call-bar metrics.
  ChatApp seeded = initial_app_state();
  EXPECT_EQ(seeded.selected_workspace, "ws_acme");
  EXPECT_EQ(seeded.current_workspace, "ws_acme");
  EXPECT_EQ(seeded.current_channel, "c_crit");
  EXPECT_EQ(seeded.open_thread, "m_concept");
  EXPECT_FALSE(seeded.live);
  EXPECT_EQ(seeded.composer.text_size(), 15);
  EXPECT_EQ(seeded.rename_field.text_size(), 13);
  EXPECT_NE(seeded.composer.options(), seeded.rename_field.options());
  EXPECT_EQ(seeded.media_transport->ticket(), "sim://local");
  EXPECT_TRUE(seeded.at_bottom);
  EXPECT_EQ(seeded.scale_factor, 1.0f);
  EXPECT_EQ(seeded.sidebar_toggle.value, 1.0);
  EXPECT_EQ(seeded.details_toggle.value, 0.0);
  EXPECT_TRUE(seeded.permissions.is_permissive());
  ASSERT_TRUE(seeded.image_store);
  EXPECT_EQ(seeded.call_bar_metrics.button_height, 32);
  EXPECT_EQ(seeded.call_bar_metrics.header, (std::array<double, 5>{25, 15, 24, 4, 8}));

  // build_app returns an expected, and on failure its error text is printed before the test stops.
  auto built = build_app();
  ASSERT_TRUE(built) << built.error();
  ChatApp live = std::move(*built);
  // The factory's live app starts with nothing selected and no thread open, and its local identity
  // differs from the seeded one.
  EXPECT_TRUE(live.live);
  EXPECT_TRUE(live.selected_workspace.empty());
  EXPECT_TRUE(live.current_workspace.empty());
  EXPECT_TRUE(live.current_channel.empty());
  EXPECT_FALSE(live.open_thread);
  EXPECT_NE(live.local_identity, seeded.local_identity);
  // No desktop session: the loopback stays.
  EXPECT_FALSE(live.media_transport->is_networked());

  ::unsetenv("VESK_CHAT_DATA");
  fs::remove_all(dir);
}

TEST(AppStartup, PersistenceOpensInTheDataDirectoryAndImportsTheLegacyDocument) {
  fs::path dir = fs::temp_directory_path() / ("chat_app_persist_" + std::to_string(::getpid()));
  // Cleared first, so a directory left by an earlier run with the same process id cannot already
  // hold a document that passes the checks.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // A legacy document with one root key, "marker", saved in full and written byte for byte as
    // workspace.automerge in the data directory.
    automerge::Document legacy;
    ASSERT_TRUE(legacy.put(automerge::ROOT, "marker", automerge::ScalarValue{std::string("old")}));
    legacy.commit();
    auto bytes = legacy.save();
    std::FILE* f = std::fopen((dir / "workspace.automerge").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ::setenv("VESK_CHAT_DATA", dir.c_str(), 1);
  // The data variable is set only around the open call and removed before the first assertion, so
  // a failing ASSERT cannot leave it set for later tests.
  auto opened = open_persistence(vesk_ui::persist::OpenContext{std::string(kAppId), {}});
  ::unsetenv("VESK_CHAT_DATA");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->store->directory(), dir);
  EXPECT_TRUE(opened->document.get(automerge::ROOT, "marker"));
  EXPECT_TRUE(fs::exists(dir / "workspace.automerge"));  // left in place
  // The store is destroyed before its directory is removed.
  opened->store.reset();
  fs::remove_all(dir);
}

TEST(AppStartup, ScreenshotTemporaryName) {
  // The partial name gets a leading dot and a trailing number and stays in the target's directory,
  // with "./" for a bare file name; in the third case the file name is replaced by "chat" and the
  // extension is kept.
  EXPECT_EQ(screenshot_partial_path("out/shot.png", 42), fs::path("out/.shot.png.partial-42"));
  EXPECT_EQ(screenshot_partial_path("shot.png", 7), fs::path("./.shot.png.partial-7"));
  EXPECT_EQ(screenshot_partial_path("dir/\xff\xfe.png", 7), fs::path("dir/.chat.png.partial-7"));
}

TEST(AppI18n, BuiltInResource) {
  // The English Fluent resource is pinned at 726 bytes and must parse; each listed id resolves to
  // its English text, and an unknown id comes back as the id itself.
  EXPECT_EQ(kChatFluentEn.size(), 726u);
  EXPECT_TRUE(vesk_ui::i18n::parse_fluent(kChatFluentEn));
  const std::pair<const char*, const char*> texts[] = {
      {"chat-mention-agent-tag", "agent"},
      {"chat-identity-available", "Available"},
      {"chat-identity-in-voice", "In voice"},
      {"chat-sidebar-add-category", "＋ Category"},
      {"chat-call-mute", "Mute"},
      {"chat-call-unmute", "Unmute"},
      {"chat-call-deafen", "Deafen"},
      {"chat-call-undeafen", "Undeafen"},
      {"chat-call-audio-only", "Audio only"},
      {"chat-call-collapse", "Collapse"},
      {"chat-call-leave", "Leave"},
  };
  for (auto [id, text] : texts) EXPECT_EQ(tr(id), text) << id;
  EXPECT_EQ(tr("chat-no-such-message"), "chat-no-such-message");
}

TEST(AppI18n, RegisteredOncePerThread) {
  register_chat_i18n();
  // Registration is counted per thread: lookups on the main thread after registering leave the
  // count unchanged, and a new thread's first lookup adds exactly one more registration.
  const auto after_main = chat_i18n_registration_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tr("chat-call-leave"), "Leave");
  EXPECT_EQ(chat_i18n_registration_count(), after_main);  // never twice on one thread

  std::thread other([] {
    EXPECT_EQ(tr("chat-call-mute"), "Mute");
    EXPECT_EQ(tr("chat-call-mute"), "Mute");
  });
  other.join();
  EXPECT_EQ(chat_i18n_registration_count(), after_main + 1);  // once for the new thread
}

TEST(AppI18n, ATranslationKeepsItsTexts) {
  // A thread whose locale took the ids already (a translation) keeps them; one whose locale
  // resolves nothing gets English.
  auto& i18n = vesk_ui::i18n::I18nManager::global();
  // The German thread adds only chat-call-leave, so that id resolves in German while
  // chat-call-mute falls back to English.
  std::thread translated([&] {
    i18n.init("de-DE");
    ASSERT_TRUE(i18n.add_resource("de-DE", "chat-call-leave = Verlassen\n"));
    EXPECT_EQ(tr("chat-call-leave"), "Verlassen");
    EXPECT_EQ(tr("chat-call-mute"), "Mute");
  });
  translated.join();
  // The manager is global, so the main thread's locale is set back to en-US for the tests that
  // follow.
  i18n.init("en-US");
}

}  // namespace
}  // namespace chat
