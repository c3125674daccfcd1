// Starting the program: the launch record the app fills, the command line, and run_or_exit,
// which runs the window (or renders a screenshot) and ends the process when start-up fails.
//
//   chat                                   run interactively
//   chat --screenshot PATH [--scene NAME] [--size WxH]
//                                          render one frame offscreen to a PNG file
//   chat --help                            list the options and the scene names
//   chat --address | --add-peer ADDRESS | --remove-peer ADDRESS | --peers | --join ADDRESS
//                                          the members the workspace is replicated with
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "automerge/document.hpp"
#include "p2p/relay_setting.hpp"
#include "vesk_actions/registry.hpp"
#include "vesk_ui/state/persist.hpp"
#include "vesk_ui/theme/theme.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::app {

// The running application as the host shows it to the app's start-up hooks.
class App {
 public:
  vesk_actions::ActionRegistry& action_registry_mut() { return registry_; }
  const vesk_actions::ActionRegistry& action_registry() const { return registry_; }

 private:
  vesk_actions::ActionRegistry registry_;
};

}  // namespace vesk_ui::app

namespace vesk_ui::launch {

struct ScreenshotOptions {
  std::optional<std::filesystem::path> output;
  std::optional<std::string> scene;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  friend bool operator==(const ScreenshotOptions&, const ScreenshotOptions&) = default;
};

// An environment variable and what it sets, for --help.
struct EnvSetting {
  std::string name;
  std::string meaning;
};

struct LaunchRecord {
  std::string app_id;
  // Reserved lists; this host reads none of them.
  std::array<std::vector<std::string>, 4> reserved_lists;
  // The scene names `--help` lists (the screenshot renderer also accepts others).
  std::vector<std::string> screenshot_scenes;
  // Window title; the application identifier when unset.
  std::optional<std::string> window_title;
  std::function<std::unique_ptr<widget::Widget>()> create_app;
  std::function<std::expected<void, std::string>(const ScreenshotOptions&)> render_screenshot;
  std::function<void(app::App&)> register_actions;
  std::function<std::pair<std::uint32_t, std::uint32_t>()> default_window_size;
  // The number of main windows the app wants; this host opens one.
  std::function<std::uint32_t()> main_window_count;
  std::function<persist::OpenResult(const persist::OpenContext&)> open_persistence;
  std::array<std::uint8_t, 4> option_bytes{};
  // The app's own environment settings, listed by --help after the host's.
  std::vector<EnvSetting> settings;
  // The data directory the persistence opener uses, for the member commands that must not open
  // the store (a running program holds it); the host's default directory when unset.
  std::function<std::filesystem::path(const persist::OpenContext&)> data_directory;
  // The relay the app's setting names (none when unset), for the host's replication endpoint.
  std::function<std::optional<p2p::RelaySetting>()> relay_setting;
  // The workspace user who runs this program (their id in the document), told to members so
  // that they can name this one; not told when unset or empty.
  std::function<std::string()> local_user;
  // The names the document gives its users (id to name), for --peers to name each member by.
  std::function<std::map<std::string, std::string>(automerge::Document&)> user_names;
  // Why the app cannot start (said, and the program ends, before the data directory is opened);
  // none when it can.
  std::function<std::optional<std::string>()> start_problem;
};

// What the command line asks for.
struct Interactive {
  friend bool operator==(const Interactive&, const Interactive&) = default;
};
struct ShowHelp {
  friend bool operator==(const ShowHelp&, const ShowHelp&) = default;
};
// The member commands; the address texts were checked while parsing.
struct ShowAddress {
  friend bool operator==(const ShowAddress&, const ShowAddress&) = default;
};
struct AddPeer {
  std::string address;
  friend bool operator==(const AddPeer&, const AddPeer&) = default;
};
struct RemovePeer {
  std::string address;  // an address, or a member's key alone
  friend bool operator==(const RemovePeer&, const RemovePeer&) = default;
};
struct ListPeers {
  friend bool operator==(const ListPeers&, const ListPeers&) = default;
};
struct JoinWorkspace {
  std::string address;
  friend bool operator==(const JoinWorkspace&, const JoinWorkspace&) = default;
};
using Command = std::variant<Interactive, ShowHelp, ScreenshotOptions, ShowAddress, AddPeer,
                             RemovePeer, ListPeers, JoinWorkspace>;

// A command-line error: shown with a hint to --help, exit code 2.
struct UsageError {
  std::string message;
};

// Parses the arguments after the program name.
std::expected<Command, UsageError> parse_command_line(std::span<const std::string> args);
// The --help text: the options, the scene names, and the environment settings of the host and
// then of the app.
std::string usage_text(std::string_view program, std::span<const std::string> scene_names,
                       std::span<const EnvSetting> app_settings = {});

// Why the window cannot be opened here (no display server named or reachable), or nullopt.
std::optional<std::string> display_problem();

// The theme screenshots are rendered with: the built-in dark theme at scale 1, so pictures do
// not depend on the machine's settings.
theme::Theme shot_theme(const ScreenshotOptions& options);

// Runs the program with the process's own arguments. Returns when the window was closed or the
// screenshot was written; ends the process (exit code 2 for usage errors, 1 for failures)
// otherwise.
void run_or_exit(LaunchRecord record);
void run_or_exit(LaunchRecord record, int argc, char** argv);

// The testable core of run_or_exit: the exit code instead of exiting (0 when the caller should
// simply return).
int run(LaunchRecord& record, std::string_view program, std::span<const std::string> args);

}  // namespace vesk_ui::launch
