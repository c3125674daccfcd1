// A ChatApp over a fresh host state with a document built by the test.
#pragma once

#include <string>
#include <string_view>

#include "app/chat_app.hpp"
#include "app/startup.hpp"
#include "doc/access.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/state/state.hpp"

namespace chat::testing {

struct AppFixture {
  vesk_ui::state::State state;
  ChatApp app = initial_app_state();

  AppFixture() {
    app.local_identity = LocalIdentity{"u_me", "Me Myself", "MM", 3};
    app.selected_workspace.clear();
    app.current_workspace.clear();
    app.current_channel.clear();
    app.open_thread.reset();
    // The document is the test's own: the demo seeding must not fill it.
    put_bool(doc(), ROOT, "seeded", true);
  }

  Document& doc() { return state.document(); }

  void workspace(std::string_view id, std::string_view name, std::uint32_t order = 0) {
    doc_write_workspace(doc(), id, name, "W", 0, order);
  }
  void text_channel(std::string_view id, std::string_view ws, std::string_view name,
                    std::uint32_t order = 0) {
    doc_write_channel(doc(), id, ws, "", name, "", ChannelKind::Text, order);
  }
  void voice_channel(std::string_view id, std::string_view ws, std::string_view name,
                     std::uint32_t order = 0) {
    doc_write_channel(doc(), id, ws, "", name, "", ChannelKind::Voice, order);
  }
  void user(std::string_view id, std::string_view name) {
    doc_write_user(doc(), id, name, "X", 0, PresenceStatus::Online);
  }
  void message(std::string_view channel, std::string_view id, std::string_view author,
               std::string_view text = "hi", std::optional<std::string> parent = std::nullopt) {
    Message m;
    m.author = author;
    m.ts = 1700000000;
    m.text = text;
    m.parent = std::move(parent);
    doc_insert_message(doc(), channel, id, m);
  }
  void refresh() { app.refresh_from_document(state); }
};

}  // namespace chat::testing
