// A stand-in for the desktop's org.freedesktop.portal.Desktop with the ScreenCast interface, on
// a bus of the test's own. It runs on its own thread and main context, answers every request
// through the Response signal of the request object, and records what the client asked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace chat::testing {

struct FakePortalBehaviour {
  enum class Answer {
    Grant,        // every request succeeds; Start grants `streams`
    Cancel,       // the request at `fail_at` answers 1 (the user cancelled)
    MethodError,  // the method at `fail_at` fails with a D-Bus error
    Silent,       // the request at `fail_at` never answers (the dialog stays open)
    Unreadable,   // Start answers success with streams of the wrong type
  };
  Answer answer = Answer::Grant;
  std::string fail_at = "Start";
  std::vector<std::uint32_t> streams = {57};
};

// What the client sent, as the portal saw it.
struct FakePortalRecord {
  std::vector<std::string> methods;
  std::map<std::string, std::string> select_options;  // option name -> printed value
  std::string start_parent_window = "<none>";
  bool session_matched = true;  // SelectSources and Start named the session CreateSession made
};

class FakePortal {
 public:
  FakePortal(const std::string& bus_address, FakePortalBehaviour behaviour);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool ready() const { return ready_; }
  // The bus connection ended (the bus went away).
  bool closed() const { return connection_ == nullptr || g_dbus_connection_is_closed(connection_); }
  FakePortalRecord record() const;

 private:
  void run(std::string address);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer);
  void handle(const gchar* sender, const std::string& method, GVariant* parameters,
              GDBusMethodInvocation* invocation);

  FakePortalBehaviour behaviour_;
  mutable std::mutex mutex_;
  FakePortalRecord record_;
  std::string session_path_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
  std::thread thread_;
};

}  // namespace chat::testing
