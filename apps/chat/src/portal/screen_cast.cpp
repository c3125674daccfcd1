#include "portal/screen_cast.hpp"

#include "portal/response.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace chat {
namespace {

constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kRequestPathPrefix = "/org/freedesktop/portal/desktop/request/";

// Option values of SelectSources.
constexpr guint32 kSourceTypes = 3;  // monitors and windows
constexpr gboolean kMultipleSources = FALSE;
constexpr guint32 kCursorEmbedded = 2;
constexpr guint32 kPersistNever = 0;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The desktop ends a screen-cast session, and with it the PipeWire stream, when the client's bus
// connection closes. So the connection outlives each conversation (as a session-bus connection
// does), while the program itself keeps no handle to the session. A new bus address (a new
// login session, or a test's private bus) gets a new connection.
class ConnectionCache {
 public:
  ConnectionPtr get(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (connection_ && address_ == address && !g_dbus_connection_is_closed(connection_.get())) {
      return ConnectionPtr(G_DBUS_CONNECTION(g_object_ref(connection_.get())));
    }
    return nullptr;
  }
  void put(const std::string& address, GDBusConnection* connection) {
    std::lock_guard lock(mutex_);
    address_ = address;
    connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
  }

 private:
  std::mutex mutex_;
  std::string address_;
  ConnectionPtr connection_;
};

ConnectionCache& connection_cache() {
  static ConnectionCache cache;
  return cache;
}

std::string fresh_token() {
  static std::atomic<unsigned> counter{0};
  return "chat" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         std::to_string(g_random_int());
}

// ":1.42" -> "1_42", as the portal names request objects after their caller.
std::string sender_path_element(const char* unique_name) {
  std::string out;
  for (const char* c = unique_name; c != nullptr && *c != '\0'; ++c) {
    if (*c == ':') continue;
    out.push_back(*c == '.' ? '_' : *c);
  }
  return out;
}

// One conversation with the portal, driven by callbacks on the calling thread's default main
// context. Every asynchronous operation counts in `pending_`, so that an abandoned conversation
// can wait for its cancelled callbacks before it goes away.
class Conversation {
 public:
  Conversation() : cancellable_(g_cancellable_new()) {}
  ~Conversation() { unsubscribe(); }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  void start() {
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_.get(), &raw));
    ErrorPtr error(raw);
    if (!address) return finish(std::nullopt);
    address_ = address.get();
    if (auto cached = connection_cache().get(address_)) {
      connection_ = std::move(cached);
      return find_portal();
    }
    ++pending_;
    g_dbus_connection_new_for_address(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_.get(), &Conversation::on_connected, this);
  }

  // Stops waiting: cancels what is under way and waits for the cancelled callbacks.
  void abandon() {
    g_cancellable_cancel(cancellable_.get());
    unsubscribe();
    GMainContext* context = g_main_context_get_thread_default();
    while (pending_ > 0) g_main_context_iteration(context, TRUE);
    done_ = true;
  }

  bool done() const { return done_; }
  std::optional<std::uint32_t> result() const { return result_; }

 private:
  enum class Step { CreateSession, SelectSources, Start };

  void finish(std::optional<std::uint32_t> result) {
    if (done_) return;
    done_ = true;
    result_ = result;
    unsubscribe();
  }

  void unsubscribe() {
    if (subscription_ != 0 && connection_) {
      g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    }
    subscription_ = 0;
  }

  // Wraps a GAsyncReadyCallback step: counts it, and drops it once the conversation is over.
  template <void (Conversation::*Method)(GObject*, GAsyncResult*)>
  static void trampoline(GObject* source, GAsyncResult* result, gpointer self) {
    auto* c = static_cast<Conversation*>(self);
    --c->pending_;
    (c->*Method)(source, result);
  }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer self) {
    trampoline<&Conversation::connected>(source, result, self);
  }

  void connected(GObject*, GAsyncResult* result) {
    GError* raw = nullptr;
    ConnectionPtr connection(g_dbus_connection_new_for_address_finish(result, &raw));
    ErrorPtr error(raw);
    if (done_ || !connection) return finish(std::nullopt);
    // A bus that goes away must not end the program.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    connection_cache().put(address_, connection.get());
    connection_ = std::move(connection);
    find_portal();
  }

  void call(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const char* reply_type, GAsyncReadyCallback callback) {
    ++pending_;
    g_dbus_connection_call(connection_.get(), destination, path, interface, method, parameters,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           cancellable_.get(), callback, this);
  }

  // Responses are accepted only from the portal's current owner, never from another client that
  // emits a look-alike signal.
  void find_portal() {
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
         g_variant_new("(s)", kPortalBusName), "(s)", &trampoline<&Conversation::portal_found>);
  }

  // On a desktop the portal is started on demand: when it is not running yet, the bus starts it
  // (D-Bus activation). A bus that cannot start it answers with an error: no portal, no share.
  void start_portal() {
    activation_asked_ = true;
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "StartServiceByName", g_variant_new("(su)", kPortalBusName, 0u), "(u)",
         &trampoline<&Conversation::portal_started>);
  }

  void portal_started(GObject*, GAsyncResult* result) {
    VariantPtr reply = finish_call(result);
    if (done_ || !reply) return finish(std::nullopt);
    find_portal();
  }

  void portal_found(GObject*, GAsyncResult* result) {
    VariantPtr reply = finish_call(result);
    if (done_) return;
    if (!reply) return activation_asked_ ? finish(std::nullopt) : start_portal();
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    portal_owner_ = owner;
    call(portal_owner_.c_str(), kPortalPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kScreenCastInterface, "version"), "(v)",
         &trampoline<&Conversation::version_read>);
  }

  void version_read(GObject*, GAsyncResult* result) {
    VariantPtr reply = finish_call(result);
    if (done_ || !reply) return finish(std::nullopt);
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr version(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(version.get(), G_VARIANT_TYPE_UINT32)) return finish(std::nullopt);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = begin_request(Step::CreateSession);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(fresh_token().c_str()));
    call_portal("CreateSession", g_variant_new("(a{sv})", &options));
  }

  // Subscribes to the Response of the request object that the next call will create, before
  // calling, so that no answer can slip past. Answers the handle token to pass.
  std::string begin_request(Step step) {
    step_ = step;
    unsubscribe();
    const std::string token = fresh_token();
    request_path_ = std::string(kRequestPathPrefix) +
                    sender_path_element(g_dbus_connection_get_unique_name(connection_.get())) +
                    "/" + token;
    subscribe(request_path_);
    return token;
  }

  // A subscription counts as pending until GDBus lets go of it, which may happen on a later
  // iteration of the context.
  void subscribe(const std::string& path) {
    ++pending_;
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), portal_owner_.c_str(), kRequestInterface, "Response", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Conversation::on_response, this,
        [](gpointer self) { --static_cast<Conversation*>(self)->pending_; });
  }

  // The reply to a portal method names its request object; it may arrive after that request's
  // Response, when the conversation has already moved on to the next request.
  struct PortalCall {
    Conversation* conversation;
    std::string predicted_path;
  };

  void call_portal(const char* method, GVariant* parameters) {
    ++pending_;
    g_dbus_connection_call(connection_.get(), portal_owner_.c_str(), kPortalPath,
                           kScreenCastInterface, method, parameters, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_.get(),
                           &Conversation::on_request_started, new PortalCall{this, request_path_});
  }

  static void on_request_started(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PortalCall> call(static_cast<PortalCall*>(data));
    Conversation* c = call->conversation;
    --c->pending_;
    c->request_started(result, call->predicted_path);
  }

  void request_started(GAsyncResult* result, const std::string& predicted_path) {
    VariantPtr reply = finish_call(result);
    if (done_) return;
    if (!reply) return finish(std::nullopt);
    if (predicted_path != request_path_) return;  // already answered
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // Older portals may name the request differently from the predicted path.
    if (request_path_ != handle) {
      unsubscribe();
      request_path_ = handle;
      subscribe(request_path_);
    }
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                          const gchar*, GVariant* parameters, gpointer self) {
    auto* c = static_cast<Conversation*>(self);
    if (c->done_ || c->request_path_ != path) return;
    c->response(parameters);
  }

  void response(GVariant* parameters) {
    unsubscribe();
    if (!portal_request_succeeded(parameters)) return finish(std::nullopt);
    switch (step_) {
      case Step::CreateSession:
        return session_created(parameters);
      case Step::SelectSources:
        return sources_selected();
      case Step::Start:
        return finish(portal_granted_node(parameters));
    }
  }

  void session_created(GVariant* parameters) {
    auto session = portal_created_session(parameters);
    if (!session) return finish(std::nullopt);
    session_ = std::move(*session);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = begin_request(Step::SelectSources);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceTypes));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(kMultipleSources));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistNever));
    call_portal("SelectSources", g_variant_new("(oa{sv})", session_.c_str(), &options));
  }

  void sources_selected() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = begin_request(Step::Start);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    call_portal("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &options));
  }

  VariantPtr finish_call(GAsyncResult* result) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(connection_.get(), result, &raw));
    ErrorPtr error(raw);
    return reply;
  }

  std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
  ConnectionPtr connection_;
  std::string address_;
  std::string portal_owner_;
  std::string request_path_;
  std::string session_;
  Step step_ = Step::CreateSession;
  guint subscription_ = 0;
  int pending_ = 0;
  bool done_ = false;
  bool activation_asked_ = false;  // the bus was asked once to start the portal
  std::optional<std::uint32_t> result_;
};

// Drives one conversation on the thread-default context until it ends or `limit` passes.
std::optional<std::uint32_t> converse(std::optional<std::chrono::milliseconds> limit) {
  GMainContext* context = g_main_context_get_thread_default();
  Conversation conversation;
  bool timed_out = false;
  GSource* timer = nullptr;
  if (limit) {
    timer = g_timeout_source_new(static_cast<guint>(limit->count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
  }
  conversation.start();
  while (!conversation.done() && !timed_out) g_main_context_iteration(context, TRUE);
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // An answer that came in the same turn as the time limit still counts.
  std::optional<std::uint32_t> result = conversation.done() ? conversation.result() : std::nullopt;
  conversation.abandon();
  return result;
}

}  // namespace

std::optional<std::uint32_t> open_screen_cast() {
  return converse(std::nullopt);
}

std::optional<std::uint32_t> screencast_with_timeout(std::chrono::milliseconds limit) {
  return converse(limit);
}

std::optional<std::uint32_t> run_screen_cast_blocking(std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  if (context == nullptr) return std::nullopt;
  g_main_context_push_thread_default(context);
  auto result = screencast_with_timeout(limit);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

std::optional<ScreenStream> PortalScreenSource::request_screen_stream() {
  auto node_id = run_screen_cast_blocking();
  if (!node_id) return std::nullopt;
  return ScreenStream{*node_id, kScreenShareWidth, kScreenShareHeight};
}

}  // namespace chat
