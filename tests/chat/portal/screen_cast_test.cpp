/*
 * Tests the screen-cast client, PortalScreenSource and run_screen_cast_blocking, against
 * FakePortal on a PrivateBus. ScopedEnv points DBUS_SESSION_BUS_ADDRESS at that bus, so the client
 * talks to it. Each test picks how the portal answers and then checks what the client returned and
 * what the portal recorded. Other tests start the portal through bus activation or remove every
 * bus from the environment.
 */
#include "portal/screen_cast.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/scoped_env.hpp"
#include "fake_portal.hpp"
#include "private_bus.hpp"

namespace chat {
namespace {

using testing::FakePortal;
using testing::FakePortalBehaviour;
using testing::PrivateBus;
using testing::ScopedEnv;
using Answer = FakePortalBehaviour::Answer;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the portal goes first, then the environment is
// restored, then the daemon is stopped.
class ScreenCastPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started()) << "dbus-daemon did not start";
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }
  void start_portal(FakePortalBehaviour behaviour) {
    // Assigning to portal_ destroys any earlier portal first, so only one portal serves the bus.
    portal_ = std::make_unique<FakePortal>(bus_.address(), std::move(behaviour));
    ASSERT_TRUE(portal_->ready());
  }

  PrivateBus bus_;
  ScopedEnv env_;
  std::unique_ptr<FakePortal> portal_;
};

TEST_F(ScreenCastPortal, GrantedStreamGivesItsNodeAndTheFixedSize) {
  start_portal({});
  PortalScreenSource source;
  // Node 57 is the default granted stream in FakePortalBehaviour.
  EXPECT_EQ(source.request_screen_stream(), (ScreenStream{57, 1280, 960}));

  const auto record = portal_->record();
  EXPECT_EQ(record.methods, (std::vector<std::string>{"CreateSession", "SelectSources", "Start"}));
  EXPECT_TRUE(record.session_matched);
  EXPECT_EQ(record.start_parent_window, "");
  // Values are compared as the portal printed the GVariants, for example "uint32 3".
  const std::map<std::string, std::string> expected_options = {
      {"types", "uint32 3"},
      {"multiple", "false"},
      {"cursor_mode", "uint32 2"},
      {"persist_mode", "uint32 0"},
  };
  for (const auto& [key, value] : expected_options) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(record.select_options.contains(key));
    EXPECT_EQ(record.select_options.at(key), value);
  }
  EXPECT_FALSE(record.select_options.contains("restore_token"));
  EXPECT_TRUE(record.select_options.contains("handle_token"));
}

TEST_F(ScreenCastPortal, FirstOfTwoStreamsIsUsed) {
  // Only streams is given, so the answer stays Grant.
  start_portal({.streams = {91, 92}});
  EXPECT_EQ(run_screen_cast_blocking(), 91u);
}

TEST_F(ScreenCastPortal, EveryRefusalGivesNone) {
  const struct {
    const char* name;
    FakePortalBehaviour behaviour;
  } cases[] = {
      {"cancelled dialog", {.answer = Answer::Cancel, .fail_at = "Start"}},
      {"session refused", {.answer = Answer::Cancel, .fail_at = "CreateSession"}},
      {"method error", {.answer = Answer::MethodError, .fail_at = "SelectSources"}},
      {"no stream granted", {.streams = {}}},
      {"unreadable answer", {.answer = Answer::Unreadable}},
  };
  // Each case gets a new portal, which is reset before the next one is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_portal(c.behaviour);
    EXPECT_EQ(run_screen_cast_blocking(), std::nullopt);
    portal_.reset();
  }
}

TEST_F(ScreenCastPortal, NoPortalOnTheBusGivesNoneAtOnce) {
  // No time limit to wait for: the conversation ends as soon as the portal is found missing.
  EXPECT_EQ(run_screen_cast_blocking(kScreenCastTimeLimit), std::nullopt);
}

TEST_F(ScreenCastPortal, TimeLimitEndsAnUnansweredDialog) {
  // Start is the third request, so three recorded methods show that the client got as far as Start
  // before the 200 ms limit ended the wait.
  start_portal({.answer = Answer::Silent, .fail_at = "Start"});
  EXPECT_EQ(run_screen_cast_blocking(200ms), std::nullopt);
  EXPECT_EQ(portal_->record().methods.size(), 3u);

  // The abandoned conversation leaves nothing behind that disturbs the next one.
  portal_.reset();
  start_portal({.streams = {7}});
  EXPECT_EQ(run_screen_cast_blocking(), 7u);
}

// On a desktop nobody starts the portal beforehand: the bus starts it when the share asks.
TEST(ScreenCastActivation, TheBusStartsThePortalOnDemand) {
  // FAKE_PORTAL_SERVICE is the program path the bus runs on the first call to the portal name.
  PrivateBus bus(std::vector<PrivateBus::Service>{{"org.freedesktop.portal.Desktop", FAKE_PORTAL_SERVICE}});
  ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  EXPECT_EQ(run_screen_cast_blocking(), 57u);
  // Started once, it serves the next share as it is.
  EXPECT_EQ(PortalScreenSource().request_screen_stream(), (ScreenStream{57, 1280, 960}));
}

TEST(ScreenCastNoBus, NoSessionBusGivesNone) {
  ScopedEnv env;
  // With no bus address and no DISPLAY, and XDG_RUNTIME_DIR pointing at an empty directory, the
  // environment gives the client no session bus to find.
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  const auto empty_dir = std::filesystem::temp_directory_path() / "chat-no-bus";
  std::filesystem::create_directories(empty_dir);
  env.set("XDG_RUNTIME_DIR", empty_dir.string());
  EXPECT_EQ(run_screen_cast_blocking(), std::nullopt);
  PortalScreenSource source;
  EXPECT_EQ(source.request_screen_stream(), std::nullopt);
}

}  // namespace
}  // namespace chat
