#include "vesk_ui/launch/launch.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "vesk_ui/atspi/bridge.hpp"
#include "vesk_ui/host/loop.hpp"
#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/text/i18n.hpp"
#include "vesk_ui/desktop_search/desktop_search.hpp"
#include "vesk_ui/replicate/commands.hpp"
#include "vesk_ui/replicate/printable.hpp"
#include "vesk_ui/replicate/host_key.hpp"
#include "vesk_ui/replicate/members.hpp"
#include "vesk_ui/replicate/replicator.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::launch {

namespace {

constexpr std::uint32_t kMaxShotSide = 16384;
// --peers reads names from a saved workspace up to this size.
constexpr std::uint64_t kMaxSavedForNames = std::uint64_t{1} << 30;

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view s) {
  auto x = s.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (t.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  auto w = num(s.substr(0, x)), h = num(s.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0 || *w > kMaxShotSide || *h > kMaxShotSide) return std::nullopt;
  return std::pair{*w, *h};
}

// The locale of the environment as a BCP 47 tag ("de_DE.UTF-8" -> "de-DE"); "en-US" for C/POSIX.
std::string env_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX" || s.empty()) return "en-US";
    for (char& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return "en-US";
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

std::chrono::milliseconds join_timeout() {
  const char* v = std::getenv("VESK_UI_JOIN_TIMEOUT");
  double seconds = v && *v ? std::strtod(v, nullptr) : 0;
  if (!(seconds > 0 && seconds <= 3600)) seconds = 20;
  return std::chrono::milliseconds(std::int64_t(seconds * 1000));
}

// How long a member's program may be silent on its links before it is taken for gone (tests set
// it shorter); each member is told who is live a fifth of that apart, at most every 4 s.
std::chrono::milliseconds presence_limit() {
  const char* v = std::getenv("VESK_UI_PRESENCE_LIMIT");
  double seconds = v && *v ? std::strtod(v, nullptr) : 0;
  if (!(seconds > 0 && seconds <= 3600)) seconds = 20;
  return std::chrono::milliseconds(std::int64_t(seconds * 1000));
}

// The replication with the members of the data directory, running whether or not a desktop
// session is there. A key file others may read stops the start (nullopt, after saying why);
// a port in use only leaves this run without members (an empty pointer, with a warning).
std::optional<std::unique_ptr<replicate::Replicator>> start_replication(
    state::State& state, std::string_view program, std::optional<p2p::RelaySetting> relay,
    std::string user) {
  if (!state.is_persistent()) return std::unique_ptr<replicate::Replicator>();
  const auto dir = state.store()->directory();
  auto id = replicate::load_or_create_host_identity(dir);
  if (!id) {
    std::cerr << program << ": " << replicate::printable(id.error()) << "\n";
    return std::nullopt;
  }
  replicate::ReplicatorConfig cfg;
  cfg.data_dir = dir;
  cfg.identity = *id;
  cfg.relay = std::move(relay);
  cfg.user = std::move(user);
  cfg.wake = &host::wake_ui;
  cfg.presence_limit = presence_limit();
  cfg.presence_interval = std::min(std::chrono::milliseconds(4000), cfg.presence_limit / 5);
  cfg.saved_document = [dir, max = std::uint64_t(cfg.max_frame)] {
    return persist::read_saved_store(dir, max);
  };
  auto rep = replicate::Replicator::start(std::move(cfg));
  if (!rep) {
    std::cerr << program << ": warning: " << replicate::printable(rep.error())
              << "; the workspace is not shared with members this time\n";
    return std::unique_ptr<replicate::Replicator>();
  }
  return std::move(*rep);
}

// The names in a directory; nullopt when there is no such directory.
std::optional<std::set<std::string>> directory_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

// A --join that failed leaves the data directory as it found it: the store it opened, the member
// list and status it wrote go. The member key and port stay, since the failure's advice names the address
// made from it (the other member adds that address, then the join is tried again).
void undo_join(const std::filesystem::path& dir, const std::optional<std::set<std::string>>& before) {
  std::error_code ec;
  std::vector<std::filesystem::path> made;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name == replicate::kHostKeyFile || name == replicate::kHostPortFile ||
        (before && before->count(name)))
      continue;
    made.push_back(e.path());
  }
  for (const auto& p : made) std::filesystem::remove_all(p, ec);
}

}  // namespace

std::expected<Command, UsageError> parse_command_line(std::span<const std::string> args) {
  ScreenshotOptions shot;
  bool screenshot = false;
  std::optional<Command> member_command;
  std::string member_option;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> inline_value;
    if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
      inline_value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    // The next argument as this option's value, unless it is another option.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 < args.size() && !std::string_view(args[i + 1]).starts_with("--")) return args[++i];
      return std::nullopt;
    };
    if (a == "--help" || a == "-h") {
      if (inline_value) return std::unexpected(UsageError{"option '--help' takes no value"});
      return ShowHelp{};
    }
    if (a == "--address" || a == "--peers") {
      if (inline_value)
        return std::unexpected(UsageError{"option '" + std::string(a) + "' takes no value"});
      if (member_command)
        return std::unexpected(UsageError{"option '" + std::string(a) +
                                          "' cannot be combined with '" + member_option + "'"});
      member_option = std::string(a);
      if (a == "--address")
        member_command.emplace(ShowAddress{});
      else
        member_command.emplace(ListPeers{});
      continue;
    }
    if (a == "--add-peer" || a == "--remove-peer" || a == "--join") {
      if (member_command)
        return std::unexpected(UsageError{"option '" + std::string(a) +
                                          "' cannot be combined with '" + member_option + "'"});
      member_option = std::string(a);
      auto v = value();
      if (!v)
        return std::unexpected(UsageError{"option '" + std::string(a) +
                                          "' needs a member's address (from its --address)"});
      // Only a recorded member can be named by its key alone.
      auto parsed = a == "--remove-peer" ? replicate::parse_member_address(*v)
                                         : p2p::EndpointAddr::from_json(*v);
      if (!parsed)
        return std::unexpected(UsageError{"invalid member address '" + *v + "': " +
                                          parsed.error()});
      if (a == "--add-peer") member_command.emplace(AddPeer{*v});
      if (a == "--remove-peer") member_command.emplace(RemovePeer{*v});
      if (a == "--join") member_command.emplace(JoinWorkspace{*v});
      continue;
    }
    if (a == "--screenshot") {
      screenshot = true;
      // Without a value the renderer reports the missing output itself.
      if (auto v = value(); v && !v->empty()) shot.output = std::filesystem::path(*v);
    } else if (a == "--scene") {
      auto v = value();
      if (!v) return std::unexpected(UsageError{"option '--scene' needs a scene name"});
      screenshot = true;
      shot.scene = *v;
    } else if (a == "--size") {
      auto v = value();
      if (!v) return std::unexpected(UsageError{"option '--size' needs a size like 1280x800"});
      auto size = parse_size(*v);
      if (!size)
        return std::unexpected(
            UsageError{"invalid size '" + *v + "': expected WIDTHxHEIGHT, each 1 to 16384"});
      screenshot = true;
      shot.size = size;
    } else if (a.starts_with("-")) {
      return std::unexpected(UsageError{"unknown option '" + std::string(args[i]) + "'"});
    } else {
      return std::unexpected(UsageError{"unexpected argument '" + std::string(a) + "'"});
    }
  }
  if (member_command && screenshot)
    return std::unexpected(
        UsageError{"option '" + member_option + "' cannot be combined with a screenshot"});
  if (member_command) return *member_command;
  if (screenshot) return shot;
  return Interactive{};
}

std::string usage_text(std::string_view program, std::span<const std::string> scene_names,
                       std::span<const EnvSetting> app_settings) {
  std::ostringstream o;
  o << "Usage:\n"
    << "  " << program << "                    open the window\n"
    << "  " << program << " --screenshot PATH [--scene NAME] [--size WxH]\n"
    << "                          render one frame to the PNG file PATH and exit\n"
    << "  " << program << " --help             show this help\n"
    << "\nMembers (the workspace is replicated with each member that added this one too):\n"
    << "  --address             print this member's address and exit\n"
    << "  --add-peer ADDRESS    add a member (a running program connects within seconds)\n"
    << "  --remove-peer ADDRESS remove a member (its address or its key)\n"
    << "  --peers               list the members: who runs each, connected or when last seen\n"
    << "  --join ADDRESS        on an empty data directory: add the member and fetch its\n"
    << "                        workspace, then exit; the next start opens it\n"
    << "\nOptions:\n"
    << "  --screenshot PATH   write a screenshot instead of opening the window\n"
    << "  --scene NAME        the scene to render (default: the demo window)\n"
    << "  --size WxH          frame size in pixels (default: 1280x800)\n"
    << "  -h, --help          show this help\n";
  if (!scene_names.empty()) {
    o << "\nScenes:\n";
    for (const auto& s : scene_names) o << "  " << s << "\n";
  }
  std::vector<EnvSetting> settings{
      {"VESK_UI_SCALE", "window scale factor for HiDPI screens, 0.5 to 4 (default 1)"},
      {"VESK_UI_PSEUDO_LOCALE", "1 shows the texts in the pseudo-locale"},
      {"DISPLAY, WAYLAND_DISPLAY", "the display server the window opens on"},
      {"SDL_VIDEODRIVER", "forces a video driver (\"dummy\" runs without a display)"},
      {"VESK_UI_JOIN_TIMEOUT", "seconds --join waits for the member (default 20)"}};
  settings.insert(settings.end(), app_settings.begin(), app_settings.end());
  std::size_t width = 0;
  for (const auto& e : settings) width = std::max(width, e.name.size());
  o << "\nEnvironment:\n";
  for (const auto& e : settings)
    o << "  " << e.name << std::string(width + 2 - e.name.size(), ' ') << e.meaning << "\n";
  return o.str();
}

std::optional<std::string> display_problem() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && *v ? std::string(name) + "=" + v : std::string(name) + " is not set";
  };
  const char* forced = std::getenv("SDL_VIDEODRIVER");
  const bool chose_driver = forced && *forced;
  auto driver = host::probe_video_driver();
  std::string where = env("DISPLAY") + ", " + env("WAYLAND_DISPLAY");
  if (!driver) return "cannot open a window (" + where + "): " + driver.error();
  // SDL falls back to drivers that show nothing; only a deliberate choice of one is fine.
  if (!chose_driver && (*driver == "offscreen" || *driver == "dummy"))
    return "no display to open the window on (" + where + ")";
  return std::nullopt;
}

theme::Theme shot_theme(const ScreenshotOptions& /*options*/) {
  theme::Theme t = theme::Theme::dark();
  t.scale_factor = 1.0f;
  t.text_scale = 1.0f;
  return t;
}

int run(LaunchRecord& record, std::string_view program, std::span<const std::string> args) {
  auto usage_error = [&](std::string_view message) {
    std::cerr << program << ": " << message << "\n"
              << "Try '" << program << " --help' for the options.\n";
    return 2;
  };
  // Log lines may carry what members sent.
  spdlog::default_logger()->set_formatter(replicate::printable_log_formatter());
  auto command = parse_command_line(args);
  if (!command) return usage_error(command.error().message);
  if (std::holds_alternative<ShowHelp>(*command)) {
    std::cout << usage_text(program, record.screenshot_scenes, record.settings);
    return 0;
  }
  persist::OpenContext ctx{record.app_id, {}};
  const auto data_dir = [&] {
    return record.data_directory ? record.data_directory(ctx) : persist::default_directory(ctx);
  };
  const auto relay = [&]() -> std::optional<p2p::RelaySetting> {
    return record.relay_setting ? record.relay_setting() : std::nullopt;
  };
  const auto local_user = [&] { return record.local_user ? record.local_user() : std::string(); };
  replicate::CommandIo io{program, std::cout, std::cerr};
  if (std::holds_alternative<ShowAddress>(*command) ||
      std::holds_alternative<JoinWorkspace>(*command))
    io.relay = relay();
  if (std::holds_alternative<ShowAddress>(*command)) return replicate::show_address(data_dir(), io);
  if (std::holds_alternative<ListPeers>(*command)) {
    // Names come from the saved workspace, read without opening the store (a running program
    // holds it); without one, members are shown by the user they said runs them.
    std::map<std::string, std::string> names;
    if (record.user_names)
      if (auto saved = persist::read_saved_store(data_dir(), kMaxSavedForNames))
        if (auto doc = automerge::Document::load(*saved)) names = record.user_names(*doc);
    return replicate::list_peers(data_dir(), io, names);
  }
  if (auto* add = std::get_if<AddPeer>(&*command))
    return replicate::add_peer(data_dir(), *p2p::EndpointAddr::from_json(add->address), io);
  if (auto* remove = std::get_if<RemovePeer>(&*command))
    return replicate::remove_peer(data_dir(), replicate::parse_member_address(remove->address)->id,
                                  io);
  if (auto* join = std::get_if<JoinWorkspace>(&*command)) {
    // What can be refused without opening the store is: opening leaves its traces.
    if (auto why = replicate::join_refusal(
            data_dir(), *p2p::EndpointAddr::from_json(join->address), kMaxSavedForNames)) {
      std::cerr << program << ": " << replicate::printable(*why) << "\n";
      return 1;
    }
    io.user = local_user();
    const auto before = directory_entries(data_dir());
    auto opened = record.open_persistence ? record.open_persistence(ctx) : persist::open(ctx);
    if (!opened) {
      std::cerr << program << ": " << replicate::printable(opened.error()) << "\n";
      return 1;
    }
    const auto dir = opened->store->directory();
    int rc = 1;
    {
      state::State state(std::move(*opened));
      rc = replicate::join_workspace(dir, *p2p::EndpointAddr::from_json(join->address), state, io,
                                     join_timeout());
    }
    if (rc != 0 && dir == data_dir()) undo_join(dir, before);
    return rc;
  }

  if (auto problem = host::scale_setting_problem())
    std::cerr << program << ": warning: " << *problem << "\n";

  auto& i18n = i18n::I18nManager::global();
  i18n.init(env_locale());
  if (const char* p = std::getenv("VESK_UI_PSEUDO_LOCALE"); p && std::string_view(p) == "1")
    i18n.set_pseudo_locale(true);

  app::App app;
  if (record.register_actions) record.register_actions(app);

  if (auto* shot = std::get_if<ScreenshotOptions>(&*command)) {
    if (!record.render_screenshot) {
      std::cerr << program << ": screenshots are not supported\n";
      return 1;
    }
    auto r = record.render_screenshot(*shot);
    // Without an output path the renderer refuses; that is a mistake on the command line.
    if (!r && !shot->output) return usage_error(r.error());
    if (!r) {
      std::cerr << program << ": " << replicate::printable(r.error()) << "\n";
      return 1;
    }
    return 0;
  }

  if (!record.create_app) {
    std::cerr << program << ": no application to run\n";
    return 1;
  }
  // Before the data directory is locked: a window nobody can see must not hold it.
  if (auto problem = display_problem()) {
    std::cerr << program << ": " << *problem << "\n"
              << "Start it inside a desktop session, or render a picture without a display: "
              << program << " --screenshot out.png [--scene NAME]\n";
    return 1;
  }
  // Before the data directory is opened: a start the app refuses leaves it as it was.
  if (record.start_problem)
    if (auto problem = record.start_problem()) {
      std::cerr << program << ": " << replicate::printable(*problem) << "\n";
      return 1;
    }
  auto opened = record.open_persistence ? record.open_persistence(ctx) : persist::open(ctx);
  if (!opened) {
    std::cerr << program << ": " << replicate::printable(opened.error()) << "\n";
    return 1;
  }
  state::State state(std::move(*opened));
  auto replicator = start_replication(state, program, relay(), local_user());
  if (!replicator) return 1;
  state.set_action_registry(&app.action_registry());
  std::unique_ptr<widget::Widget> root = record.create_app();
  if (!root) {
    std::cerr << program << ": the application could not be created\n";
    return 1;
  }

  host::LoopOptions options;
  options.title = record.window_title.value_or(record.app_id);
  if (record.default_window_size) {
    auto [w, h] = record.default_window_size();
    options.width = int(std::max<std::uint32_t>(w, 1));
    options.height = int(std::max<std::uint32_t>(h, 1));
  }
  options.scale = host::scale_factor_from_env();
  if (const char* f = std::getenv("VESK_UI_EXIT_AFTER_FRAMES"); f && *f)
    options.exit_after_frames = std::strtoull(f, nullptr, 10);
  std::uint64_t blobs_revision = 0;
  options.after_turn = [&state, &replicator, &root, &blobs_revision] {
    if (auto r = state.flush(); !r) spdlog::error("saving the document failed: {}", r.error());
    // Members get a change once it is saved here, so a crash never loses one they have.
    if (*replicator) (*replicator)->send_changes(state.document());
    // The contents the workspace refers to: fetched from members where missing, and the only
    // ones members may fetch from here.
    if (*replicator && root->shared_blobs_revision() != blobs_revision) {
      blobs_revision = root->shared_blobs_revision();
      (*replicator)->set_shared_blobs(root->shared_blobs());
    }
  };
  if (*replicator)
    options.between_turns = [&] {
      auto changed = replicate::apply_and_save(**replicator, state);
      if (!changed) spdlog::error("saving the document failed: {}", changed.error());
      // Who is live changes without the document: the window shows it all the same.
      auto live = (*replicator)->live_users();
      const bool live_changed = live != state.live_users();
      if (live_changed) state.set_live_users(std::move(live));
      return !changed || *changed || live_changed;
    };
  // Screen readers read the window over the accessibility bus, where there is one.
  auto bridge = atspi::start_bridge(record.app_id, options.title);
  if (!bridge) std::cerr << program << ": " << bridge.error() << "\n";
  options.accessibility = bridge ? bridge->get() : nullptr;
  // The palette, and the same search offered to the desktop when a session bus is there.
  desktop_search::PaletteWithDesktopSearch overlay(
      desktop_search::DesktopSearch::start(record.app_id));
  options.overlay = &overlay;
  auto result = host::run_window(*root, state, options);
  if (bridge) bridge->reset();
  // The app's last writes (its user going offline) are saved and sent before the endpoint closes,
  // with a short wait for the members to take them.
  root->closing(state);
  if (auto r = state.flush(); !r) spdlog::error("saving the document failed: {}", r.error());
  if (*replicator) (*replicator)->send_final_changes(state.document(), std::chrono::seconds(2));
  // The widget goes first: it may still refer to the state while it is torn down.
  root.reset();
  replicator->reset();
  if (auto r = state.flush_and_compact(); !r) {
    std::cerr << program << ": saving the document failed: " << replicate::printable(r.error())
              << "\n";
    return 1;
  }
  if (!result) {
    std::cerr << program << ": " << replicate::printable(result.error()) << "\n";
    return 1;
  }
  return 0;
}

void run_or_exit(LaunchRecord record, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "chat";
  int code = run(record, program, args);
  std::cout.flush();
  if (code != 0) std::exit(code);
}

void run_or_exit(LaunchRecord record) {
  auto all = process_args();
  std::string program =
      all.empty() ? record.app_id : std::filesystem::path(all[0]).filename().string();
  std::vector<std::string> args(all.size() > 1 ? all.begin() + 1 : all.end(), all.end());
  int code = run(record, program, args);
  std::cout.flush();
  if (code != 0) std::exit(code);
}

}  // namespace vesk_ui::launch
