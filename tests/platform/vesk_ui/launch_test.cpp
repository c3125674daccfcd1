// The command line and run(): options, help, errors and their exit codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "p2p/addr.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/launch/launch.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/state/state.hpp"

namespace {

using namespace vesk_ui::launch;

// Copies the brace list of C strings into the vector of std::string that parse_command_line takes,
// so each table row can be written as a plain brace list.
std::expected<Command, UsageError> parse(std::initializer_list<const char*> a) {
  std::vector<std::string> args(a.begin(), a.end());
  return parse_command_line(args);
}

// Each row is an argument list and the Command it must parse to, compared whole with ==. The rows
// show that both "--opt value" and "--opt=value" are taken, that an upper-case X is taken in a
// size, and that --scene or --size alone still yields ScreenshotOptions with an empty path.
TEST(UiCommandLine, Accepted) {
  struct Case {
    std::initializer_list<const char*> args;
    Command want;
  };
  using P = std::filesystem::path;
  const Case cases[] = {
      {{}, Interactive{}},
      {{"--help"}, ShowHelp{}},
      {{"-h"}, ShowHelp{}},
      {{"--screenshot", "out.png"}, ScreenshotOptions{P("out.png"), {}, {}}},
      {{"--screenshot=dir/out.png", "--scene", "call", "--size", "800x600"},
       ScreenshotOptions{P("dir/out.png"), "call", std::pair{800u, 600u}}},
      {{"--size=1X1", "--scene=narrow", "--screenshot", "a.png"},
       ScreenshotOptions{P("a.png"), "narrow", std::pair{1u, 1u}}},
      // Any scene name is passed on; the renderer decides what unknown names show.
      {{"--screenshot", "o.png", "--scene", "no-such-scene"},
       ScreenshotOptions{P("o.png"), "no-such-scene", {}}},
      // Screenshot mode without an output: the renderer reports the missing path.
      {{"--screenshot"}, ScreenshotOptions{}},
      {{"--screenshot", "--scene", "call"}, ScreenshotOptions{{}, "call", {}}},
      {{"--scene", "call"}, ScreenshotOptions{{}, "call", {}}},
      // A file name that is not UTF-8 is kept byte for byte.
      {{"--screenshot", "shot-\xff.png"}, ScreenshotOptions{P("shot-\xff.png"), {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // gtest builds the streamed text only when the assertion fails, so got.error() is read only on
    // a parse error; an empty argument list is labelled "(none)".
    ASSERT_TRUE(got) << (c.args.size() ? *c.args.begin() : "(none)") << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << (c.args.size() ? *c.args.begin() : "(none)");
  }
}

// Messages are compared exactly. A zero, negative, half-written or too large size all give the
// same message naming the 1 to 16384 range.
TEST(UiCommandLine, Refused) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--screenshot", "a.png", "extra"}, "unexpected argument 'extra'"},
      {{"--scene"}, "option '--scene' needs a scene name"},
      {{"--size"}, "option '--size' needs a size like 1280x800"},
      {{"--size", "0x10"}, "invalid size '0x10': expected WIDTHxHEIGHT, each 1 to 16384"},
      {{"--size", "12x"}, "invalid size '12x': expected WIDTHxHEIGHT, each 1 to 16384"},
      {{"--size", "99999x10"}, "invalid size '99999x10': expected WIDTHxHEIGHT, each 1 to 16384"},
      {{"--size", "-5x10"}, "invalid size '-5x10': expected WIDTHxHEIGHT, each 1 to 16384"},
      {{"--help=yes"}, "option '--help' takes no value"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // Every refused row has at least one argument, which the dereference of begin() needs.
    ASSERT_FALSE(got) << *c.args.begin();
    EXPECT_EQ(got.error().message, c.message);
  }
}

// usage_text takes the program name and the scene list; each scene passed in must appear, along
// with the option forms and the scale variable.
TEST(UiCommandLine, HelpListsOptionsAndEveryScene) {
  std::vector<std::string> scenes{"narrow", "history", "floating-call-returned"};
  std::string text = usage_text("chat", scenes);
  for (const char* want : {"--screenshot PATH", "--scene NAME", "--size WxH", "--help", "narrow",
                           "history", "floating-call-returned", "VESK_UI_SCALE"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

// What the fake record's callbacks saw: the last options given to render_screenshot and how many
// times create_app was called.
struct Captured {
  std::optional<ScreenshotOptions> options;
  int created = 0;
};

// The record captures cap by reference, so cap must outlive every run made with it. shot_result
// defaults to an empty expected, that is a successful render, and create_app returns nullptr after
// counting.
LaunchRecord record_for(Captured& cap, std::expected<void, std::string> shot_result = {}) {
  LaunchRecord r;
  r.app_id = "test.app";
  r.screenshot_scenes = {"narrow"};
  r.render_screenshot = [&cap, shot_result](const ScreenshotOptions& o) {
    cap.options = o;
    return shot_result;
  };
  r.create_app = [&cap]() -> std::unique_ptr<vesk_ui::widget::Widget> {
    ++cap.created;
    return nullptr;
  };
  return r;
}

// Usage errors give exit code 2 with "chat: " before the message and a pointer to --help; --help
// prints on stdout, exits 0 and renders nothing; a screenshot run exits 0.
TEST(UiLaunch, ExitCodes) {
  Captured cap;
  auto rec = record_for(cap);
  std::vector<std::string> bad{"--nope"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(rec, "chat", bad), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("chat: unknown option '--nope'"), std::string::npos) << err;
  EXPECT_NE(err.find("--help"), std::string::npos);

  std::vector<std::string> help{"--help"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(rec, "chat", help), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("narrow"), std::string::npos);
  EXPECT_FALSE(cap.options);

  std::vector<std::string> shot{"--screenshot", "x.png", "--scene", "narrow"};
  EXPECT_EQ(run(rec, "chat", shot), 0);
  ASSERT_TRUE(cap.options);
  EXPECT_EQ(cap.options->scene, "narrow");
  EXPECT_EQ(cap.created, 0);  // a screenshot never opens the interactive app

  Captured cap2;
  auto failing = record_for(cap2, std::unexpected(std::string("missing screenshot output")));
  // A missing output path is a command-line mistake: the usage form, its hint and exit code 2;
  // a failure with an output path is a plain failure.
  const std::string hint = "Try 'chat --help' for the options.\n";
  // Each list enters screenshot mode without an output path, by --screenshot, --scene or --size,
  // so all three must take the usage form.
  for (const auto& args : {std::vector<std::string>{"--screenshot"},
                           std::vector<std::string>{"--scene", "narrow"},
                           std::vector<std::string>{"--size", "700x800"}}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(failing, "chat", args), 2) << args[0];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "chat: missing screenshot output\n" + hint)
        << args[0];
  }
  Captured cap3;
  auto broken = record_for(cap3, std::unexpected(std::string("disk full")));
  testing::internal::CaptureStderr();
  // The same kind of renderer failure with an output path given exits 1 and prints the message
  // alone, with no hint line.
  EXPECT_EQ(run(broken, "chat", shot), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "chat: disk full\n");
}

// A member address in its JSON form, with an id and one IP entry; kKey is that id on its own.
constexpr const char* kAddr = R"({"id":"0101010101010101010101010101010101010101010101010101010101010101","addrs":[{"Ip":"127.0.0.1:4433"}]})";
constexpr const char* kKey = "0101010101010101010101010101010101010101010101010101010101010101";

// Accepted member commands carry their argument text unchanged. Refusals are matched by substring,
// since some messages go on with parser detail after the quoted text.
TEST(UiCommandLine, MemberCommands) {
  struct Case {
    std::initializer_list<const char*> args;
    Command want;
  };
  const Case accepted[] = {
      {{"--address"}, ShowAddress{}},
      {{"--peers"}, ListPeers{}},
      {{"--add-peer", kAddr}, AddPeer{kAddr}},
      {{"--join", kAddr}, JoinWorkspace{kAddr}},
      {{"--remove-peer", kAddr}, RemovePeer{kAddr}},
      {{"--remove-peer", kKey}, RemovePeer{kKey}},
  };
  for (const auto& c : accepted) {
    auto got = parse(c.args);
    ASSERT_TRUE(got) << *c.args.begin() << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << *c.args.begin();
  }
  struct Refusal {
    std::initializer_list<const char*> args;
    const char* message;
  };
  // "--join --peers" shows that an argument that looks like an option is not taken as the address.
  const Refusal refused[] = {
      {{"--add-peer"}, "option '--add-peer' needs a member's address"},
      {{"--join", "--peers"}, "option '--join' needs a member's address"},
      {{"--add-peer", "nonsense"}, "invalid member address 'nonsense': "},
      // A key alone names a recorded member; it cannot be dialled.
      {{"--add-peer", kKey}, "invalid member address"},
      {{"--address=yes"}, "option '--address' takes no value"},
      {{"--address", "--peers"}, "option '--peers' cannot be combined with '--address'"},
      {{"--join", kAddr, "--screenshot", "a.png"}, "cannot be combined with a screenshot"},
  };
  for (const auto& c : refused) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << *c.args.begin();
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
  }
  // The member commands are listed even when no scenes are given.
  std::string help = usage_text("chat", {});
  for (const char* want : {"--address", "--add-peer ADDRESS", "--remove-peer ADDRESS", "--peers",
                           "--join ADDRESS"})
    EXPECT_NE(help.find(want), std::string::npos) << want;
}

// data_directory points every run at one temporary directory, so state written by one run is seen
// by the next.
TEST(UiLaunch, MemberCommandsKeepTheListInTheDataDirectory) {
  ::chat::testing::TempDir dir;
  Captured cap;
  auto rec = record_for(cap);
  rec.data_directory = [&](const vesk_ui::persist::OpenContext&) { return dir.path(); };
  // Captures stdout and stderr around one run and returns the exit code with both texts.
  auto run_args = [&](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = run(rec, "chat", args);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return std::tuple{code, out, err};
  };
  auto [code, address, err] = run_args({"--address"});
  ASSERT_EQ(code, 0) << err;
  ASSERT_EQ(address.back(), '\n');
  // The address is printed as exactly one line.
  EXPECT_EQ(std::count(address.begin(), address.end(), '\n'), 1);
  // The trailing newline is stripped before the line is parsed back as an EndpointAddr.
  EXPECT_TRUE(p2p::EndpointAddr::from_json(address.substr(0, address.size() - 1)));
  // A second run prints the same address, so the identity is read back from the directory rather
  // than made again.
  EXPECT_EQ(std::get<1>(run_args({"--address"})), address);  // kept across runs

  // Text that does not parse is a usage error (2); the own address parses but is refused as a
  // plain failure (1).
  EXPECT_EQ(std::get<0>(run_args({"--add-peer", "{broken"})), 2);
  EXPECT_EQ(std::get<0>(run_args({"--add-peer", address.substr(0, address.size() - 1)})), 1)
      << "its own address";
  EXPECT_EQ(std::get<0>(run_args({"--add-peer", kAddr})), 0);
  auto [pc, peers, perr] = run_args({"--peers"});
  EXPECT_EQ(pc, 0);
  EXPECT_NE(peers.find(kKey), std::string::npos) << peers;
  // Each --peers row starts with the first 10 characters of the key followed by two spaces.
  EXPECT_TRUE(peers.starts_with(std::string(kKey).substr(0, 10) + "  ")) << "the short key first";
  EXPECT_NE(peers.find("never connected"), std::string::npos) << peers;
  EXPECT_EQ(std::get<0>(run_args({"--remove-peer", kKey})), 0);
  // Removing a member that is no longer listed fails with 1.
  EXPECT_EQ(std::get<0>(run_args({"--remove-peer", kKey})), 1);
  EXPECT_NE(std::get<1>(run_args({"--peers"})).find("no members"), std::string::npos);
}

// What --peers prints of a member came from others: the name from the shared document, the user
// id from the member's own hello. Their control characters are written out, never sent to the
// terminal.
TEST(UiLaunch, PeersWritesOutTheControlCharactersOfNamesAndIds) {
  ::chat::testing::TempDir dir;
  Captured cap;
  auto rec = record_for(cap);
  rec.data_directory = [&](const vesk_ui::persist::OpenContext&) { return dir.path(); };
  {
    // A saved workspace, for the names to be read from.
    auto opened = vesk_ui::persist::open_in(dir.path(), nullptr);
    ASSERT_TRUE(opened);
    vesk_ui::state::State saved(std::move(*opened));
    (void)saved.document().put(automerge::ROOT, "seeded", automerge::ScalarValue{true});
    saved.document().commit();
    ASSERT_TRUE(saved.flush_and_compact());
  }
  const auto addr = *p2p::EndpointAddr::from_json(kAddr);
  // The member is recorded, then its status is saved with a user id and a note that both hold
  // control bytes.
  ASSERT_TRUE(vesk_ui::replicate::add_member(dir.path(), addr));
  const std::string id = "u_\x1b[2J\xc2\x85x";
  vesk_ui::replicate::StatusMap status;
  status[addr.id].user = id;
  status[addr.id].note = "refused\x07";
  ASSERT_TRUE(vesk_ui::replicate::save_status(dir.path(), status));
  struct Case {
    const char* name;
    std::map<std::string, std::string> names;
    const char* shown;
  };
  const Case cases[] = {
      {"a name with ESC and C1", {{id, "Ada\x1b]0;owned\x07 \xc2\x9b" "31m"}},
       "Ada\\x1b]0;owned\\x07 \\u009b31m"},
      {"an unnamed member's id", {}, "u_\\x1b[2J\\u0085x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda keeps its own copy of the case's names, so the callback holds no reference into
    // the loop.
    rec.user_names = [names = c.names](automerge::Document&) { return names; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(rec, "chat", std::vector<std::string>{"--peers"}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    // The note is printed in parentheses, with its BEL written out as well.
    EXPECT_NE(out.find("(refused\\x07)"), std::string::npos) << out;
    // No raw byte from either field may reach stdout.
    for (const char* raw : {"\x1b", "\x07", "\xc2\x85", "\xc2\x9b"})
      EXPECT_EQ(out.find(raw), std::string::npos) << "raw control byte in: " << out;
  }
}

// Settings that cannot be used are named with what is used instead; usable ones say nothing.
TEST(UiLaunch, ScaleSettingProblems) {
  // Values from 0.5 to 4 give no problem, the bound 0.5 included; values outside are clamped to
  // the nearer bound; anything that is not a number, the empty string included, falls back to 1
  // and is quoted.
  struct Case {
    const char* value;
    std::optional<std::string> problem;
  };
  for (const auto& c : std::vector<Case>{
           {"2", std::nullopt},
           {"0.5", std::nullopt},
           {"9", "VESK_UI_SCALE=9 is outside 0.5 to 4; using 4"},
           {"0.1", "VESK_UI_SCALE=0.1 is outside 0.5 to 4; using 0.5"},
           {"big", "VESK_UI_SCALE='big' is not a number; using 1"},
           {"", "VESK_UI_SCALE='' is not a number; using 1"},
       }) {
    ::chat::testing::ScopedEnv env;
    // A fresh ScopedEnv for each value, so each iteration starts from the same environment.
    env.set("VESK_UI_SCALE", c.value);
    EXPECT_EQ(vesk_ui::host::scale_setting_problem(), c.problem) << c.value;
  }
}

TEST(UiLaunch, HelpListsHostAndAppSettings) {
  std::vector<EnvSetting> app{{"VESK_CHAT_DATA", "data directory"}};
  // The third argument gives app-specific variables with their descriptions; they are listed
  // alongside the host's VESK_UI_SCALE and SDL_VIDEODRIVER.
  std::string text = usage_text("chat", {}, app);
  for (const char* name : {"VESK_UI_SCALE", "SDL_VIDEODRIVER", "VESK_CHAT_DATA"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST(UiLaunch, ShotThemeIsFixed) {
  // Default options give a scale and text scale of 1 and the dark theme's window background.
  auto t = shot_theme(ScreenshotOptions{});
  EXPECT_EQ(t.scale_factor, 1.0f);
  EXPECT_EQ(t.text_scale, 1.0f);
  EXPECT_EQ(t.window_background, vesk_ui::theme::Theme::dark().window_background);
}

// An app whose every turn writes a counter into the document, as seeding does.
struct SeedingApp : vesk_ui::widget::Widget {
  // Reads "turns" as an int64 when present, 0 when absent, and writes n + 1, so the stored count
  // is the number of sync calls that were saved. std::get throws if the stored scalar has another
  // type.
  void sync(vesk_ui::state::State& state) override {
    auto& doc = state.document();
    std::int64_t n = 0;
    if (auto v = doc.get(automerge::ROOT, "turns"))
      if (auto* sc = automerge::as_scalar(*v)) n = std::get<std::int64_t>(*sc);
    (void)doc.put(automerge::ROOT, "turns", automerge::ScalarValue{n + 1});
    // The decoders registered at start-up reach the state.
    bool registered = state.action_registry() && state.action_registry()->contains("test.kind");
    (void)doc.put(automerge::ROOT, "registry", automerge::ScalarValue{registered});
  }
};

// The directory is named by process id and removed first, so each run of the test starts from
// nothing.
TEST(UiLaunch, InteractiveRunPersistsAndASecondInstanceIsRefused) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vesk_launch_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  setenv("VESK_UI_EXIT_AFTER_FRAMES", "1", 1);
  LaunchRecord rec;
  rec.app_id = "test.app";
  rec.default_window_size = [] { return std::pair{320u, 200u}; };
  rec.create_app = [] { return std::make_unique<SeedingApp>(); };
  // The decoder always fails; only the fact that it is registered under "test.kind" matters, which
  // sync records as "registry".
  rec.register_actions = [](vesk_ui::app::App& app) {
    app.action_registry_mut().register_decoder(
        "test.kind",
        [](std::string_view)
            -> std::expected<vesk_actions::BoxedTypedAction, vesk_actions::ActionError> {
          return std::unexpected(vesk_actions::ActionError{});
        });
  };
  rec.open_persistence = [&dir](const vesk_ui::persist::OpenContext&) {
    return vesk_ui::persist::open_in(dir, nullptr);
  };
  std::vector<std::string> none;
  ASSERT_EQ(run(rec, "chat", none), 0);
  // The first run stores turns = 1; the second reads 1 and stores 2, so the expected 2 shows the
  // document was saved at exit and loaded again.
  ASSERT_EQ(run(rec, "chat", none), 0);  // a restart continues from the saved document
  {
    auto opened = vesk_ui::persist::open_in(dir, nullptr);
    ASSERT_TRUE(opened);
    // This State holds the directory until the end of the block; the third run is made while it is
    // held.
    vesk_ui::state::State s(std::move(*opened));
    auto v = s.document().get(automerge::ROOT, "turns");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<std::int64_t>(*automerge::as_scalar(*v)), 2);
    auto reg = s.document().get(automerge::ROOT, "registry");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(std::get<bool>(*automerge::as_scalar(*reg)));

    // While this state holds the directory, another start is refused with a clear message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(rec, "chat", none), 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "chat: another instance is already running on the data directory " + dir.string() + "\n");
  }
  // The variable is cleared and the directory removed after the block has released the directory.
  unsetenv("VESK_UI_EXIT_AFTER_FRAMES");
  fs::remove_all(dir);
}

}  // namespace

// Without any display the program must say so instead of running on a driver nobody sees; a
// driver chosen on purpose (the tests' "dummy") is fine.
TEST(UiLaunch, DisplayProblem) {
  ::chat::testing::ScopedEnv env;
  // With the dummy driver chosen there is no problem, whatever DISPLAY is.
  env.set("SDL_VIDEODRIVER", "dummy");
  EXPECT_EQ(vesk_ui::launch::display_problem(), std::nullopt);
  // Setting nullopt unsets the variable; with the driver, DISPLAY and WAYLAND_DISPLAY all unset,
  // the problem names DISPLAY. ScopedEnv puts the environment back when it goes out of scope.
  env.set("SDL_VIDEODRIVER", std::nullopt);
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto problem = vesk_ui::launch::display_problem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("DISPLAY is not set"), std::string::npos) << *problem;
}
