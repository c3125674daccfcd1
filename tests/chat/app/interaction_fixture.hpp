// A ChatApp over a real document with two workspaces, channels, a category, a thread and a
// reaction; events go in as the host delivers them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "doc/readers.hpp"
#include "fixture.hpp"

namespace chat::testing {

namespace w = vesk_ui::widget;
using vesk_ui::Rect;

// Acme: #general (current), #random, 🔊 Lounge, category "Team"; Beta: #beta-chat.
struct Interaction : AppFixture {
  // Writes the document every interaction test starts from. The order arguments fix each item's
  // place in its list. r1 and r2 are replies under m1, and u_me's 👍 on m1 is the reaction that the
  // toggle test removes.
  Interaction() {
    workspace("ws_a", "Acme", 0);
    workspace("ws_b", "Beta", 1);
    text_channel("c_gen", "ws_a", "general", 0);
    text_channel("c_rand", "ws_a", "random", 1);
    voice_channel("v_lounge", "ws_a", "Lounge", 2);
    text_channel("c_beta", "ws_b", "beta-chat", 0);
    doc_write_category(doc(), "cat_team", "ws_a", "Team", 0);
    user("u_me", "Me Myself");
    user("u_ann", "Ann");
    message("c_gen", "m1", "u_ann", "hello");
    message("c_gen", "m2", "u_me", "mine, top level");
    message("c_gen", "r1", "u_me", "my reply", "m1");
    message("c_gen", "r2", "u_ann", "ann reply", "m1");
    for (const char* id : {"l1", "l2", "l3"}) message("v_lounge", id, "u_ann");
    doc_add_reaction(doc(), "c_gen", "m1", "👍", "u_me");
    app.selected_workspace = "ws_a";
    app.current_channel = "c_gen";
    // The refresh brings the document written above, with the selection just set, into the app's
    // view.
    refresh();
  }

  void region(Rect r, UiTarget target) { app.hit_regions.push_back({r, std::move(target)}); }
  // Delivers one event as the host would, with its modifiers and scale factor. The result is the
  // handled flag the app set, which stays false when the app left the event alone.
  bool send(const w::Event& e, w::Modifiers mods = 0, double scale = 1) {
    bool handled = false;
    app.handle_event(e, mods, state, handled, scale);
    return handled;
  }
  bool key(w::NamedKey k, w::Modifiers mods = 0) {
    w::KeyEvent e;
    e.named = k;
    return send(e, mods);
  }
  bool type(std::string text) { return send(w::TextEvent{std::move(text)}); }
  bool press(double x, double y, w::MouseButton b = w::MouseButton::Primary) {
    return send(w::PointerButton{b, true, x, y, 1});
  }
  bool release(double x, double y) {
    return send(w::PointerButton{w::MouseButton::Primary, false, x, y, 1});
  }
  bool move(double x, double y) { return send(w::PointerMove{x, y}); }
  // Reads the document itself, not the app's view.
  std::vector<Message> messages(std::string_view channel = "c_gen") {
    return doc_read_messages(doc(), channel);
  }
  // The static vector keeps the returned pointer valid after return. Each call reads the channels
  // afresh, so it invalidates the pointer an earlier call gave. Null means no such channel, as
  // after a delete.
  const Channel* doc_channel(std::string_view id) {
    static std::vector<Channel> channels;
    channels = doc_read_channels(doc());
    for (const auto& c : channels)
      if (c.id == id) return &c;
    return nullptr;
  }
};

}  // namespace chat::testing
