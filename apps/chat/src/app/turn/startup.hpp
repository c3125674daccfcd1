// Start-up: the launch record, the persistence opener, the action registration and the factory
// of the application object.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/chat_app.hpp"
#include "vesk_ui/launch/launch.hpp"
#include "vesk_ui/state/persist.hpp"

namespace chat {

inline constexpr std::string_view kAppId = "dev.vesk.chat";

inline constexpr std::array<std::string_view, 21> kSceneNames = {
    "narrow",
    "history",
    "compact",
    "starter",
    "people",
    "thread-narrow",
    "collaboration",
    "context",
    "msgmenu",
    "attach",
    "attach-loading",
    "attach-error",
    "edit",
    "composer",
    "call",
    "share",
    "floating-call-attached",
    "floating-call",
    "floating-call-hover",
    "floating-call-returning",
    "floating-call-returned",
};

// The process-wide blob store under the default root, installed with set_store.
void install_blob_store();

vesk_ui::launch::LaunchRecord launch_record();

// The data directory's store (importing the legacy document), or the host's default directory
// when no data directory resolves.
vesk_ui::persist::OpenResult open_persistence(const vesk_ui::persist::OpenContext& ctx);
void register_actions(vesk_ui::app::App& app);
std::pair<std::uint32_t, std::uint32_t> default_window_size();
std::unique_ptr<vesk_ui::widget::Widget> create_app();

// The interactive application: the seeded state made live, with the local identity and the
// media transport, and no selection yet. Fails when the local identity cannot be worked out.
std::expected<ChatApp, std::string> build_app();
// The seeded state both the window and the screenshot mode start from.
ChatApp initial_app_state();

}  // namespace chat
