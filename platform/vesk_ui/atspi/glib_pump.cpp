/*
 * Lets GLib's context run on the UI thread: watch() prepares and queries it and arms the helper
 * thread, which polls without the lock and nudges the UI when a descriptor or timeout fires, then
 * end_watch() collects the results and checks and dispatches. Each watch() is ended before the
 * next prepare, which watching_ tracks.
 */
#include "vesk_ui/atspi/glib_pump.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "vesk_ui/host/wake.hpp"

namespace vesk_ui::atspi {

GlibPump::GlibPump(GMainContext* context) : context_(g_main_context_ref(context)) {
  // Acquiring makes this thread the context's owner, so prepare, query, check and dispatch may run
  // here; the destructor releases it.
  g_main_context_acquire(context_);
  cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { helper(); });
}

GlibPump::~GlibPump() {
  end_watch();
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
  g_main_context_release(context_);
  g_main_context_unref(context_);
}

void GlibPump::watch() {
  if (watching_) return;
  g_main_context_prepare(context_, &max_priority_);
  gint timeout = -1;
  // Query returns how many descriptors there are; when the buffer was too small it grows to that
  // count and asks again.
  for (;;) {
    const gint n = g_main_context_query(context_, max_priority_, &timeout, fds_.data(),
                                        gint(fds_.size()));
    if (std::size_t(n) <= fds_.size()) {
      fds_.resize(std::size_t(n));
      break;
    }
    fds_.resize(std::size_t(n));
  }
  watching_ = true;
  std::lock_guard lock(mutex_);
  poll_fds_.clear();
  for (const GPollFD& f : fds_) poll_fds_.push_back({f.fd, short(f.events), 0});
  // The eventfd goes last, so the helper reads cancellation from the final entry alone.
  poll_fds_.push_back({cancel_fd_, POLLIN, 0});
  timeout_ = timeout;
  armed_ = true;
  cv_.notify_all();
}

void GlibPump::end_watch() {
  if (!watching_) return;
  watching_ = false;
  {
    std::unique_lock lock(mutex_);
    if (armed_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(cancel_fd_, &one, sizeof one);
      // The write ends a running poll at once; waiting for armed_ to fall means poll_fds_ holds
      // the helper's revents before they are copied.
      cv_.wait(lock, [this] { return !armed_; });
    }
    std::uint64_t drained = 0;
    // The non-blocking read clears any count the write left, so the next poll does not wake at
    // once.
    [[maybe_unused]] auto r = ::read(cancel_fd_, &drained, sizeof drained);
    for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i].revents = gushort(poll_fds_[i].revents);
  }
  if (g_main_context_check(context_, max_priority_, fds_.data(), gint(fds_.size())))
    g_main_context_dispatch(context_);
}

void GlibPump::dispatch() {
  end_watch();
  // Bounded, so a busy bus cannot starve the window.
  for (int i = 0; i < 64 && g_main_context_iteration(context_, FALSE); ++i) {
  }
}

void GlibPump::helper() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || armed_; });
    if (quit_) return;
    std::vector<pollfd> fds = poll_fds_;
    const int timeout = timeout_;
    lock.unlock();
    const int n = ::poll(fds.data(), nfds_t(fds.size()), timeout);
    // When the eventfd fired, the UI thread already waits in end_watch and needs no nudge.
    const bool cancelled = n > 0 && fds.back().revents != 0;
    lock.lock();
    for (std::size_t i = 0; i + 1 < fds.size() && i < poll_fds_.size(); ++i)
      poll_fds_[i].revents = fds[i].revents;
    armed_ = false;
    cv_.notify_all();
    if (!cancelled) host::nudge_ui();
  }
}

}  // namespace vesk_ui::atspi
