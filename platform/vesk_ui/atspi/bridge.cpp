#include "vesk_ui/atspi/bridge.hpp"

#include <atk-bridge.h>
#include <atk/atk.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#include <string_view>

#include "vesk_ui/atspi/atk_objects.hpp"
#include "vesk_ui/atspi/glib_pump.hpp"
#include "vesk_ui/host/overlay.hpp"
#include "vesk_ui/atspi/mirror.hpp"
#include "vesk_ui/widget/widget.hpp"

namespace vesk_ui::atspi {
namespace {

// One bridge at a time: the library keeps its state in globals.
bool running = false;

class AtkAnnouncer final : public Announcer {
 public:
  explicit AtkAnnouncer(Actions& actions) : actions_(actions) {}
  void created(Published& p) override { make_object(p, actions_); }
  void destroyed(Published& p) override { drop_object(p); }
  void changed(Published& p, const a11y::AccessNode& before) override {
    announce_change(p, before);
  }
  void child_added(Published& parent, std::size_t index, Published& child) override {
    announce_child(parent, index, child, true);
  }
  void child_removed(Published& parent, std::size_t index, Published& child) override {
    announce_child(parent, index, child, false);
  }

 private:
  Actions& actions_;
};

bool is_text_role(a11y::Role r) {
  return r == a11y::Role::TextInput || r == a11y::Role::MultilineTextInput;
}

class Bridge final : public host::AccessibilityBridge, public Actions {
 public:
  Bridge(const std::string& app_name, const std::string& window_title, bool on_bus)
      : announcer_(*this), mirror_(announcer_, app_name, window_title) {
    if (on_bus) pump_.emplace(g_main_context_default());
    running = true;
  }
  ~Bridge() override {
    if (pump_) atk_bridge_adaptor_cleanup();
    install_root(nullptr);
    running = false;
  }

  AtkObject* root() { return static_cast<AtkObject*>(mirror_.application().handle); }

  // The widget and the state outlive the bridge (the host ends it first), so requests reach
  // them also between two calls.
  bool serve(widget::Widget& widget, state::State& state) override {
    widget_ = &widget;
    state_ = &state;
    if (pump_) pump_->dispatch();
    return std::exchange(performed_, false);
  }

  void before_sleep() override {
    if (pump_) pump_->watch();
  }

  void publish(const widget::Widget& widget, const host::Overlay* overlay,
               const host::WindowPlacement& window) override {
    const bool was_active = window_.active;
    window_ = window;
    if (window.active != was_active) announce_window_active(mirror_.window(), window.active);
    mirror_.update(host::window_accessibility(widget, overlay));
  }

  // --- Actions ---
  bool activate(const Published& p) override {
    return perform(p, {a11y::ActionKind::Click, {}});
  }

  bool focus(const Published& p) override {
    if (!widget_ || p.kind != Published::Kind::Node) return false;
    // An input takes the keyboard focus through its own command; then every focusable node is
    // the synthetic entry of kind 1 at its place among the focusable nodes in tree order.
    bool done = is_text_role(p.node.role) && perform(p, {a11y::ActionKind::Focus, {}});
    std::size_t index = 0;
    if (focusable_index(mirror_.window(), p, index))
      done = widget_->focus_synthetic_accessibility(1, index) || done;
    performed_ = performed_ || done;
    return done;
  }

  bool set_text(const Published& p, std::string text) override {
    return perform(p, {a11y::ActionKind::SetValue, std::move(text)});
  }

  const host::WindowPlacement& placement() const override { return window_; }

 private:
  bool perform(const Published& p, const a11y::SemanticAction& action) {
    if (!widget_ || !p.node.key) return false;
    const bool done = widget_->perform_semantic_action(*p.node.key, action, *state_);
    performed_ = performed_ || done;
    return done;
  }

  // Counts the focusable nodes before `target` in preorder; false when it is not found.
  static bool focusable_index(const Published& from, const Published& target, std::size_t& count) {
    for (const Published* c : from.children) {
      if (c == &target) return true;
      if (c->node.flags & a11y::kFocusable) ++count;
      if (focusable_index(*c, target, count)) return true;
    }
    return false;
  }

  std::optional<GlibPump> pump_;  // none off the bus
  AtkAnnouncer announcer_;
  Mirror mirror_;
  host::WindowPlacement window_;
  widget::Widget* widget_ = nullptr;
  state::State* state_ = nullptr;
  bool performed_ = false;
};

// What the bridge library says while it looks for the bus, kept for the one line we print.
void keep_message(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
  auto* first = static_cast<std::string*>(data);
  if (first->empty() && message) *first = message;
}

}  // namespace

std::expected<std::unique_ptr<host::AccessibilityBridge>, std::string> start_bridge(
    const std::string& app_name, const std::string& window_title) {
  const char* off = std::getenv("NO_AT_BRIDGE");
  if (off && std::string_view(off) == "1") return nullptr;
  // Without a bus in the environment the library would try to start one through the X server.
  const char* a11y_bus = std::getenv("AT_SPI_BUS_ADDRESS");
  const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!(a11y_bus && *a11y_bus) && !(session_bus && *session_bus)) return nullptr;
  if (running) return nullptr;

  auto bridge = std::make_unique<Bridge>(app_name, window_title, true);
  install_root(bridge->root());
  std::string said;
  const char* domains[] = {"dbind", "atk-bridge", "Atk", "GLib-GIO", nullptr};
  std::vector<guint> handlers;
  for (const char* d : domains)
    handlers.push_back(g_log_set_handler(
        d, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        keep_message, &said));
  const int rc = atk_bridge_adaptor_init(nullptr, nullptr);
  for (std::size_t i = 0; i < handlers.size(); ++i) g_log_remove_handler(domains[i], handlers[i]);
  if (rc != 0) {
    std::string why = "the accessibility bus cannot be reached";
    if (!said.empty()) why += " (" + said + ")";
    return std::unexpected(why + "; screen readers will not see the window");
  }
  return bridge;
}

std::unique_ptr<host::AccessibilityBridge> start_offline_bridge(const std::string& app_name,
                                                                const std::string& window_title) {
  if (running) return nullptr;
  auto bridge = std::make_unique<Bridge>(app_name, window_title, false);
  install_root(bridge->root());
  return bridge;
}

}  // namespace vesk_ui::atspi
