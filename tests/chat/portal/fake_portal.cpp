/*
 * Stands in for the desktop portal's ScreenCast interface on a given D-Bus bus, serving it from
 * its own thread, main context and loop. The constructor blocks until that thread has connected,
 * exported the object and tried to own the portal's well-known name. Only when it became primary
 * owner does the loop run, and only then does the destructor need to stop it. Each call goes
 * through on_method to handle, which records it under the mutex for record() to copy out. It then
 * answers as FakePortalBehaviour asks: with a Response signal on the request path, a cancel code,
 * silence, or a method error.
 */
#include "fake_portal.hpp"

#include <future>

namespace chat::testing {
namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Turns a unique bus name into the form used in request and session paths by dropping ':' and
// mapping '.' to '_', so ':1.42' becomes '1_42'.
std::string sender_element(const gchar* sender) {
  std::string out;
  for (const gchar* c = sender; *c != '\0'; ++c) {
    if (*c != ':') out.push_back(*c == '.' ? '_' : *c);
  }
  return out;
}

// Returns an empty string when the key is absent; otherwise the value is copied before its
// reference is dropped.
std::string option_string(GVariant* options, const char* key) {
  GVariant* value = g_variant_lookup_value(options, key, nullptr);
  if (value == nullptr) return "";
  const char* s = g_variant_get_string(value, nullptr);
  std::string out = s;
  g_variant_unref(value);
  return out;
}

}  // namespace

FakePortal::FakePortal(const std::string& bus_address, FakePortalBehaviour behaviour)
    : behaviour_(std::move(behaviour)) {
  std::promise<void> started;
  auto started_future = started.get_future();
  // Capturing started by reference holds because the constructor waits on its future before
  // returning. set_value follows run, so the waiting thread sees ready_ as run left it. The
  // connection, loop and context are released on this thread whether or not the loop ran.
  thread_ = std::thread([this, bus_address, &started] {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    run(bus_address);
    started.set_value();
    if (ready_) g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  });
  started_future.wait();
}

// Quitting is queued onto the portal's own context so it happens on its thread. Without a running
// loop, join simply waits for the cleanup.
FakePortal::~FakePortal() {
  if (ready_) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  thread_.join();
}

FakePortalRecord FakePortal::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// Connects as a bus client, exports the interface at the portal object path with this as user
// data, then asks the bus for the portal's name. Every early return leaves ready_ false.
void FakePortal::run(std::string address) {
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      &FakePortal::on_method, &FakePortal::on_get_property, nullptr, {}};
  const guint id =
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
  // Registration keeps its own reference to the interface info, so the parsed node can be released
  // here.
  g_dbus_node_info_unref(node);
  if (id == 0) return;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  ready_ = answer == 1;  // primary owner
}

GVariant* FakePortal::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "version") return g_variant_new_uint32(4);
  if (name == "AvailableSourceTypes") return g_variant_new_uint32(3);
  // Any property other than version and AvailableSourceTypes gets this value.
  return g_variant_new_uint32(7);  // AvailableCursorModes
}

void FakePortal::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
  static_cast<FakePortal*>(self)->handle(sender, method, parameters, invocation);
}

void FakePortal::handle(const gchar* sender, const std::string& method, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
  // Each method takes its options last. The request path joins the caller's name and its
  // handle_token, and a missing token leaves the path ending in '/'.
  GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
  const std::string token = option_string(options, "handle_token");
  const std::string request =
      "/org/freedesktop/portal/desktop/request/" + sender_element(sender) + "/" + token;
  {
    std::lock_guard lock(mutex_);
    record_.methods.push_back(method);
    if (method != "CreateSession") {
      const gchar* session = nullptr;
      g_variant_get_child(parameters, 0, "&o", &session);
      // Calls after CreateSession name the session first, and once one names another path
      // session_matched stays false.
      if (session_path_ != session) record_.session_matched = false;
    }
    if (method == "SelectSources") {
      GVariantIter iter;
      g_variant_iter_init(&iter, options);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // Values are printed with their types; a repeated key keeps the last value.
        gchar* printed = g_variant_print(value, TRUE);
        record_.select_options[key] = printed;
        g_free(printed);
        g_variant_unref(value);
      }
    }
    if (method == "Start") {
      const gchar* parent = nullptr;
      g_variant_get_child(parameters, 1, "&s", &parent);
      record_.start_parent_window = parent;
    }
  }

  const bool failing_here = method == behaviour_.fail_at;
  using Answer = FakePortalBehaviour::Answer;
  // The error replaces both the Response signal and the request handle.
  if (failing_here && behaviour_.answer == Answer::MethodError) {
    g_variant_unref(options);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                               "refused by the test");
    return;
  }

  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  guint32 code = 0;
  if (method == "CreateSession") {
    session_path_ = "/org/freedesktop/portal/desktop/session/" + sender_element(sender) + "/" +
                    option_string(options, "session_handle_token");
    g_variant_builder_add(&results, "{sv}", "session_handle",
                          g_variant_new_string(session_path_.c_str()));
  } else if (method == "Start") {
    // This branch depends only on the answer, not on fail_at.
    if (behaviour_.answer == Answer::Unreadable) {
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_new_string("not streams"));
    } else {
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      // Each configured node becomes one stream of 2560x1440 with source_type 1.
      for (std::uint32_t node : behaviour_.streams) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 2560, 1440));
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
        g_variant_builder_add(&streams, "(ua{sv})", node, &props);
      }
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
    }
  }
  if (failing_here && behaviour_.answer == Answer::Cancel) code = 1;
  GVariant* response = g_variant_new("(ua{sv})", code, &results);
  g_variant_unref(options);

  // The answer goes out before the method's reply: a client that subscribed only after the reply
  // would miss it.
  if (!(failing_here && behaviour_.answer == Answer::Silent)) {
    g_dbus_connection_emit_signal(connection_, sender, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response", response, nullptr);
  } else {
    // Sinking and dropping frees the floating response that no signal consumed.
    g_variant_unref(g_variant_ref_sink(response));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
}

}  // namespace chat::testing
