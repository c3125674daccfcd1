/*
 * Builds the ChatApp. The constructor sets up the text fields. initial_app_state fills fixed
 * workspace, channel and thread ids and a simulated transport. build_app turns that into the live
 * state, with the program identity, a peer transport and nothing selected. create_app wraps the
 * result as the root widget.
 */
#include <iostream>

#include "app/turn/startup.hpp"
#include "doc/rules.hpp"
#include "doc/seed.hpp"
#include "images/image_source.hpp"
#include "quic_transport/quic_transport.hpp"

namespace chat {

namespace {

using vesk_ui::widget::text_input::kMultiline;
using vesk_ui::widget::text_input::kSubmitOnEnter;

// The image store wants the bytes or an error text; the resolver answers bytes or nothing.
vesk_ui::image_store::Resolver image_resolver() {
  // The resolver is held by a shared_ptr, so every copy of the returned lambda uses the same one.
  // A miss becomes an error that names the uri.
  std::shared_ptr<const ImageSourceResolver> resolver = new_image_source_resolver();
  return [resolver](std::string_view uri) -> std::expected<std::vector<std::uint8_t>, std::string> {
    if (auto bytes = (*resolver)(uri)) return std::move(*bytes);
    return std::unexpected("no image source for " + std::string(uri));
  };
}

}  // namespace

ChatApp::ChatApp()
    : composer(TextInput::local(15, kMultiline | kSubmitOnEnter)),
      thread_composer(TextInput::local(15, kMultiline | kSubmitOnEnter)),
      edit_field(TextInput::local(15, kMultiline | kSubmitOnEnter)),
      rename_field(TextInput::local(13, kSubmitOnEnter)) {
  // A draft holds no more than a message may: what would go past it is refused as it is typed
  // or pasted, where the user sees it, rather than when sending.
  composer.set_max_bytes(kMaxMessageTextBytes);
  thread_composer.set_max_bytes(kMaxMessageTextBytes);
}

ChatApp::ChatApp(ChatApp&&) noexcept = default;
ChatApp& ChatApp::operator=(ChatApp&&) noexcept = default;
ChatApp::~ChatApp() = default;

// Fields not set here keep their ChatApp defaults. build_app starts from this state and overrides
// what differs.
ChatApp initial_app_state() {
  ChatApp app;
  app.selected_workspace = "ws_acme";
  app.current_workspace = "ws_acme";
  app.current_channel = "c_crit";
  app.open_thread = "m_concept";
  app.local_identity = default_local_person();
  app.media_transport = new_sim_transport();
  app.screen_source = std::make_unique<PortalScreenSource>();
  app.cues_enabled = gstreamer_available();
  if (app.cues_enabled) keep_device_chatter_off_stderr();
  app.permissions = vesk_ui::permissions::PermissionContext::permissive();
  app.image_store = std::make_unique<vesk_ui::image_store::ImageStore>(image_resolver());
  return app;
}

std::expected<ChatApp, std::string> build_app() {
  const auto& identity = program_identity();
  // A missing program identity stops here with its error, before any state or transport is made.
  if (!identity) return std::unexpected(identity.error());
  ChatApp app = initial_app_state();
  app.live = true;
  app.local_identity = *identity;
  register_peer_transport_starter(&start_quic_media_transport);
  app.media_transport = create_media_transport();
  // The ids set by initial_app_state are cleared, so the live app starts with no workspace,
  // channel or thread chosen.
  app.selected_workspace.clear();
  app.current_workspace.clear();
  app.current_channel.clear();
  app.open_thread.reset();
  return app;
}

std::unique_ptr<vesk_ui::widget::Widget> create_app() {
  auto app = build_app();
  // On failure the error goes to stderr and the caller gets nullptr instead of a widget.
  if (!app) {
    std::cerr << "chat: " << app.error() << "\n";
    return nullptr;
  }
  return std::make_unique<ChatApp>(std::move(*app));
}

}  // namespace chat
