// Runs a GLib main context on the UI thread without owning the thread's sleep: the window's loop
// sleeps in SDL's event wait, and a helper thread polls the context's descriptors meanwhile and
// nudges the loop when one is ready or a GLib timeout falls due.
#pragma once

#include <glib.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk_ui::atspi {

class GlibPump {
 public:
  // Acquires `context` for the calling thread, which makes every later call.
  explicit GlibPump(GMainContext* context);
  ~GlibPump();
  GlibPump(const GlibPump&) = delete;
  GlibPump& operator=(const GlibPump&) = delete;

  // Ends a watch (dispatching what it saw), then dispatches whatever else is ready, without
  // blocking.
  void dispatch();
  // Before the thread sleeps: hands the context's descriptors and timeout to the helper, which
  // calls host::nudge_ui() once one is ready.
  void watch();

 private:
  void helper();
  void end_watch();

  GMainContext* context_;
  int cancel_fd_ = -1;  // an eventfd that ends the helper's poll early
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool armed_ = false;   // the helper has a poll to run (or runs it)
  bool watching_ = false;  // a prepare awaits its check
  gint max_priority_ = 0;
  std::vector<GPollFD> fds_;
  std::vector<pollfd> poll_fds_;
  gint timeout_ = -1;
  std::thread thread_;
};

}  // namespace vesk_ui::atspi
