#include "app/turn/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "actions/dispatch.hpp"
#include "app/turn/screenshot.hpp"
#include "doc/readers.hpp"
#include "identity/identity.hpp"
#include "norra_blobstore/blobstore.hpp"
#include "quic_transport/quic_transport.hpp"

namespace chat {

void install_blob_store() {
  auto store = std::make_shared<norra::blobstore::FsBlobStore>(
      norra::blobstore::FsBlobStore::default_root(), 33554432, 268435456, 8192, 16384);
  norra::blobstore::set_store(std::move(store));
}

namespace {

// The data directory as a place on disk: an empty setting is the current directory.
std::optional<std::filesystem::path> data_place() {
  auto dir = data_dir();
  if (dir && dir->empty()) return std::filesystem::path(".");
  return dir;
}

}  // namespace

vesk_ui::persist::OpenResult open_persistence(const vesk_ui::persist::OpenContext& ctx) {
  // An empty setting is taken as it stands (the current directory); say so, since that is
  // rarely what was meant.
  if (const char* raw = std::getenv("VESK_CHAT_DATA"); raw && !*raw) {
    std::error_code ec;
    std::cerr << "chat: warning: VESK_CHAT_DATA is empty; using the current directory ("
              << std::filesystem::current_path(ec).string() << ")\n";
  }
  if (auto dir = data_place())
    return vesk_ui::persist::open_migrating(ctx, workspace_doc_path(*dir));
  return vesk_ui::persist::open(ctx);
}

void register_actions(vesk_ui::app::App& app) {
  // Changes the host's executor makes are the program user's own.
  const auto& me = program_identity();
  register_chat_action_kind(app.action_registry_mut(), Asker{{me ? me->id : std::string()}});
}

std::pair<std::uint32_t, std::uint32_t> default_window_size() {
  return {1280, 800};
}

vesk_ui::launch::LaunchRecord launch_record() {
  vesk_ui::launch::LaunchRecord record;
  record.app_id = std::string(kAppId);
  record.screenshot_scenes.assign(kSceneNames.begin(), kSceneNames.end());
  record.create_app = &create_app;
  record.render_screenshot = &render_screenshot;
  record.register_actions = &register_actions;
  record.default_window_size = &default_window_size;
  record.main_window_count = [] { return std::uint32_t{1}; };
  record.open_persistence = &open_persistence;
  // The directory open_persistence opens, for the member commands.
  record.data_directory = [](const vesk_ui::persist::OpenContext& ctx) {
    if (auto dir = data_place()) return *dir;
    return vesk_ui::persist::default_directory(ctx);
  };
  record.relay_setting = &relay_setting_from_environment;
  // Members are told who runs this program, and --peers names them from the workspace.
  record.local_user = [] {
    const auto& me = program_identity();
    return me ? me->id : std::string();
  };
  // An unusable "peer-id" file stops the start before the data directory is opened.
  record.start_problem = []() -> std::optional<std::string> {
    const auto& me = program_identity();
    if (me) return std::nullopt;
    return me.error();
  };
  record.user_names = [](automerge::Document& doc) {
    std::map<std::string, std::string> names;
    for (auto& person : doc_read_people(doc)) names[person.id] = person.name;
    return names;
  };
  record.option_bytes = {0, 0, 1, 1};
  record.settings = {
      {"VESK_CHAT_DATA",
       "data directory (default $XDG_DATA_HOME/vesk-chat, else ~/.local/share/vesk-chat)"},
      {"VESK_CHAT_ATTACH_DIR", "the folder the attachment picker lists (default /var/workspace)"},
      {"USER, USERNAME", "your display name (else your account's login name)"},
      {"HOSTNAME", "the host name in your fallback id (else /etc/hostname)"},
      {"DBUS_SESSION_BUS_ADDRESS", "with WAYLAND_DISPLAY: either one enables calls over QUIC"},
      {"VESK_CHAT_MAX_PEER_CONNECTIONS",
       "connections other call members may hold open to this program at once (default 64)"},
      {"VESK_CHAT_RELAY",
       "turn:HOST:PORT, a TURN relay for members on other networks (none by default; credentials "
       "from relay-credentials, mode 0600, in the data directory or ~/.config/vesk-chat)"}};
  return record;
}

}  // namespace chat
