/*
 * Serves a desktop search provider over D-Bus while keeping every answer on the UI thread. A bus
 * thread with its own GLib main context connects, registers the object, asks for the name and only
 * queues incoming calls, waking the UI. `pump`, on the UI thread, answers queued calls from the
 * app's first search provider and its palette. The mutex guards only the queue and the name state.
 * `start` blocks until registration is known. The destructor cancels calls still queued, quits the
 * loop and joins the thread.
 */
#include "vesk_ui/desktop_search/desktop_search.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vesk_ui/widget/a11y.hpp"
#include "vesk_ui/host/wake.hpp"
#include "vesk_ui/palette/runner.hpp"
#include "vesk_ui/state/state.hpp"

namespace vesk_ui::desktop_search {

namespace {

// Only the first interface of this description is registered, and its method names are the strings
// `answer` dispatches on.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet">
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetSubsearchResultSet">
      <arg type="as" name="previous_results" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetResultMetas">
      <arg type="as" name="identifiers" direction="in"/>
      <arg type="aa{sv}" name="metas" direction="out"/>
    </method>
    <method name="ActivateResult">
      <arg type="s" name="identifier" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="LaunchSearch">
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
  </interface>
</node>)";

// Ids handed out are remembered up to this many; older ones are forgotten all at once.
constexpr std::size_t kMaxRememberedIds = 4096;

// Terms are joined with single spaces: ["foo", "bar"] gives "foo bar", and an empty array gives
// "".
std::string join_terms(GVariant* strv) {
  std::string query;
  GVariantIter iter;
  g_variant_iter_init(&iter, strv);
  const gchar* term = nullptr;
  while (g_variant_iter_next(&iter, "&s", &term)) {
    if (!query.empty()) query += ' ';
    query += term;
  }
  return query;
}

// Dots become path separators and every other character outside [A-Za-z0-9] becomes '_'. For
// example "a.b-c" gives "/a/b_c/SearchProvider".
std::string object_path_of(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += c == '.' ? '/' : ok ? c : '_';
  }
  return path + "/SearchProvider";
}

}  // namespace

Names names_for(std::string_view app_id) {
  return {std::string(app_id) + ".SearchProvider", object_path_of(app_id)};
}

// Fields are grouped by the thread that touches them; only the mutex-guarded group is shared.
struct DesktopSearch::Impl {
  Names names;
  std::string address;

  // Bus thread.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  guint owner = 0;
  std::thread thread;

  // Shared.
  std::mutex mutex;
  mutable std::condition_variable name_cv;
  std::deque<GDBusMethodInvocation*> calls;
  // Written by the bus thread and read by `wait_for_name`, both under `mutex`.
  int name_state = 0;  // 1 owned, -1 refused, 0 not yet known

  // UI thread.
  std::shared_ptr<const search::provider::SearchProvider> provider;
  std::vector<automerge::ChangeHash> provider_heads;
  // What a handed-out id needs later: the action to run on activation and the name and description
  // for metas.
  struct Known {
    vesk_actions::ActionAddress target;
    std::string title;
    std::string description;
  };
  std::unordered_map<std::string, Known> known;

  // Runs on the bus thread and only queues the call, which stays unanswered until `pump` or the
  // destructor returns it.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    {
      std::lock_guard lock(impl->mutex);
      impl->calls.push_back(invocation);  // ours until answered
    }
    host::wake_ui();
  }
  static void on_name(Impl* impl, int state) {
    {
      std::lock_guard lock(impl->mutex);
      impl->name_state = state;
    }
    // The waiters are notified after the lock is released; the state they test was already written
    // under it.
    impl->name_cv.notify_all();
  }

  // Runs on the bus thread: connects, serves and asks for the name, then dispatches calls until
  // the loop is quit.
  void run(std::promise<bool> started) {
    // Made thread-default before connecting, so the connection's and the name's callbacks are
    // dispatched by this loop.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info =
        connection ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    if (info) {
      static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, names.object_path.c_str(),
                                            info->interfaces[0], &vtable, this, nullptr, &error);
      g_dbus_node_info_unref(info);
    }
    if (error) g_error_free(error);
    // Any failure on the way (no connection, a bad description, or a refused registration) leaves
    // `registration` at 0. The promise then reports false, and `start` joins the thread.
    if (registration == 0) {
      if (connection) g_object_unref(connection);
      connection = nullptr;
      g_main_context_pop_thread_default(context);
      started.set_value(false);
      return;
    }
    // Without queueing, a name already owned elsewhere reports refusal (-1) at once instead of
    // waiting in line.
    owner = g_bus_own_name_on_connection(
        connection, names.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) { on_name(static_cast<Impl*>(self), 1); },
        [](GDBusConnection*, const gchar*, gpointer self) {
          on_name(static_cast<Impl*>(self), -1);
        },
        this, nullptr);
    // Success is reported once the object is served and the name is requested; ownership is known
    // only later, through `name_state`.
    started.set_value(true);
    g_main_loop_run(loop);
    // Teardown runs after the destructor quits the loop: the name is dropped, the object
    // unregistered, and pending replies flushed before the connection goes.
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    // Let the bus's last callbacks run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // The provider is looked up again only when the state's heads have moved or no provider is held,
  // so an empty lookup is retried on each call.
  void ensure_provider(widget::Widget& app, state::State& state) {
    auto heads = state.heads();
    if (provider && heads == provider_heads) return;
    provider = palette::first_search_provider(app);
    provider_heads = std::move(heads);
  }

  // An empty query or no provider gives an empty list. Hits without an action address are skipped,
  // and each kept hit is remembered under its id.
  GVariant* result_set(const std::string& query) {
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("as"));
    if (provider && !query.empty()) {
      for (const auto& hit : provider->search_first_page_limited(query, kMaxResults)) {
        auto target = search::provider::action_address_of(hit.result.action);
        if (!target) continue;
        char id[24];
        // "r" plus 16 hex digits is 17 characters, which fits the 24-byte buffer. The same
        // document always hashes to the same id.
        std::snprintf(id, sizeof id, "r%016llx",
                      static_cast<unsigned long long>(a11y::keyed_id({hit.document_id})));
        // The map is cleared mid-loop when full, so ids returned earlier, possibly earlier in this
        // same reply, then get no metas.
        if (known.size() >= kMaxRememberedIds) known.clear();
        known[id] = Known{std::move(*target), hit.result.title,
                          hit.result.subtitle.value_or(hit.result.section)};
        g_variant_builder_add(&ids, "s", id);
      }
    }
    return g_variant_new("(as)", &ids);
  }

  // Ids not remembered are left out, so the reply may hold fewer entries than were asked for.
  GVariant* metas(GVariant* ids) {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("aa{sv}"));
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    const gchar* id = nullptr;
    while (g_variant_iter_next(&iter, "&s", &id)) {
      auto it = known.find(id);
      if (it == known.end()) continue;
      GVariantBuilder meta;
      g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(id));
      g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(it->second.title.c_str()));
      g_variant_builder_add(&meta, "{sv}", "description",
                            g_variant_new_string(it->second.description.c_str()));
      g_variant_builder_add_value(&all, g_variant_builder_end(&meta));
    }
    return g_variant_new("(aa{sv})", &all);
  }

  // Runs on the UI thread. Every path returns the invocation exactly once, with a value or an
  // error.
  void answer(GDBusMethodInvocation* call, widget::Widget& app, state::State& state,
              palette::Palette& palette) {
    const std::string_view method = g_dbus_method_invocation_get_method_name(call);
    GVariant* params = g_dbus_method_invocation_get_parameters(call);
    if (method == "GetInitialResultSet" || method == "GetSubsearchResultSet") {
      // A narrower query is simply asked again: the earlier set may have been cut at the limit.
      GVariant* terms = g_variant_get_child_value(params, method == "GetInitialResultSet" ? 0 : 1);
      const std::string query = join_terms(terms);
      g_variant_unref(terms);
      ensure_provider(app, state);
      g_dbus_method_invocation_return_value(call, result_set(query));
      return;
    }
    if (method == "GetResultMetas") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      g_dbus_method_invocation_return_value(call, metas(ids));
      g_variant_unref(ids);
      return;
    }
    if (method == "LaunchSearch") {
      GVariant* terms = g_variant_get_child_value(params, 0);
      palette.open(app, state, join_terms(terms));
      g_variant_unref(terms);
      palette.request_raise();
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    if (method == "ActivateResult") {
      const gchar* id = nullptr;
      // The id is borrowed from `params`, which the invocation keeps alive until it is answered.
      g_variant_get_child(params, 0, "&s", &id);
      auto it = known.find(id);
      // The window is raised even when the id turns out to be unknown.
      ensure_provider(app, state);
      palette.request_raise();
      if (it == known.end() || !provider) {
        g_dbus_method_invocation_return_error_literal(call, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                                      "unknown result");
        return;
      }
      const auto answer = palette::run_search_hit(app, state, *provider, it->second.target);
      if (answer.kind == palette::RunAnswer::Kind::Handled) {
        g_dbus_method_invocation_return_value(call, nullptr);
        return;
      }
      // Not carried out: the window shows the palette with the terms, and the caller hears why.
      GVariant* terms = g_variant_get_child_value(params, 1);
      palette.open(app, state, join_terms(terms));
      g_variant_unref(terms);
      g_dbus_method_invocation_return_error_literal(
          call, G_IO_ERROR, G_IO_ERROR_FAILED,
          answer.text.empty() ? "nothing to do" : answer.text.c_str());
      return;
    }
    // Any other method name is answered with the standard D-Bus unknown-method error.
    g_dbus_method_invocation_return_error_literal(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "unknown method");
  }
};

// An explicit bus address wins; otherwise the session bus named in the environment is used. The
// call blocks until the bus thread reports whether the object was registered.
std::unique_ptr<DesktopSearch> DesktopSearch::start(std::string_view app_id,
                                                    std::string bus_address) {
  if (bus_address.empty()) {
    // Only a session bus that is named: no autolaunching one for a program that never had it.
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!env || !*env) return nullptr;
    bus_address = env;
  }
  auto impl = std::make_unique<Impl>();
  impl->names = names_for(app_id);
  impl->address = std::move(bus_address);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::promise<bool> started;
  auto ok = started.get_future();
  impl->thread =
      std::thread([raw = impl.get(), p = std::move(started)]() mutable { raw->run(std::move(p)); });
  if (!ok.get()) {
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->context);
    return nullptr;
  }
  return std::unique_ptr<DesktopSearch>(new DesktopSearch(std::move(impl)));
}

DesktopSearch::DesktopSearch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Queued calls are cancelled before the loop stops, so no caller is left waiting on a call nobody
// will answer.
DesktopSearch::~DesktopSearch() {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto* call : impl_->calls)
      g_dbus_method_invocation_return_error_literal(call, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                    "the program is closing");
    impl_->calls.clear();
  }
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

const Names& DesktopSearch::names() const {
  return impl_->names;
}

// The predicate returns at once if ownership is already known and ignores spurious wakeups.
// Refusal and timeout both give false.
bool DesktopSearch::wait_for_name(int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  impl_->name_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return impl_->name_state != 0; });
  return impl_->name_state == 1;
}

// The queue is swapped out under the lock, so answers run without the mutex, and calls arriving
// meanwhile wait for the next pump.
void DesktopSearch::pump(widget::Widget& app, state::State& state, palette::Palette& palette) {
  std::deque<GDBusMethodInvocation*> calls;
  {
    std::lock_guard lock(impl_->mutex);
    calls.swap(impl_->calls);
  }
  for (auto* call : calls) impl_->answer(call, app, state, palette);
}

}  // namespace vesk_ui::desktop_search
