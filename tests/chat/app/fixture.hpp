// A ChatApp over a fresh host state with a document built by the test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/chat_app.hpp"
#include "app/turn/startup.hpp"
#include "doc/access.hpp"
#include "doc/drafts.hpp"
#include "doc/writers.hpp"
#include "vesk_ui/action_host/bound_dispatch.hpp"
#include "vesk_ui/state/state.hpp"
#include "vesk_ui/widget/layout.hpp"

namespace chat::testing {

// One layout pass in a window of `w` x `h`, as the host makes it each turn. The tree is the
// caller's, to look at a node's rectangle afterwards. The root, or nullopt after a test failure.
inline std::optional<vesk_ui::widget::layout::NodeId> lay_out(
    ChatApp& app, vesk_ui::widget::layout::LayoutTree& tree, double w, double h) {
  auto root = app.build_layout(tree);
  if (!root) {
    ADD_FAILURE() << "build_layout: " << root.error().to_string();
    return std::nullopt;
  }
  vesk_ui::bound_dispatch::BoundNodeMap map;
  if (auto r = map.rebuild(tree, *root); !r) {
    ADD_FAILURE() << "bound nodes: " << r.error().to_string();
    return std::nullopt;
  }
  if (auto r = vesk_ui::widget::layout::compute_widget_layout(tree, *root, map, {0, 0, w, h}); !r) {
    ADD_FAILURE() << "layout: " << r.error().to_string();
    return std::nullopt;
  }
  app.apply_layout(tree, *root, 0, 0);
  return *root;
}

// The same where the tree is not wanted; false after a test failure.
inline bool lay_out(ChatApp& app, double w, double h) {
  vesk_ui::widget::layout::LayoutTree tree;
  return lay_out(app, tree, w, h).has_value();
}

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
