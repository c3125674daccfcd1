// A forked child that works until it is killed, reporting each step it has finished (made
// durable, say) through a pipe, so that a crash test knows what the killed process acknowledged.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace chat::testing {

// From the child: one report. A parent that has stopped reading ends the child.
template <class T>
void report(int fd, const T& value) {
  if (::write(fd, &value, sizeof value) != ssize_t(sizeof value)) ::_exit(6);
}

class KilledChild {
 public:
  // Forks; the child runs `work(report_fd)`, which never returns (it ends with _exit when a
  // step fails, or is killed).
  template <class Work>
  explicit KilledChild(Work&& work) {
    if (::pipe(fds_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds_[0]);
      std::forward<Work>(work)(fds_[1]);
      ::_exit(7);
    }
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  ~KilledChild() {
    kill();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;

  // Whether the pipe and the child were made.
  bool started() const { return pid_ > 0; }

  // The next report; false once the child has ended and every report it wrote has been read.
  template <class T>
  bool read(T& out) {
    return ::read(fds_[0], &out, sizeof out) == ssize_t(sizeof out);
  }

  // Sends `sig` (SIGSTOP, SIGCONT, SIGTERM, ...) to the child without reaping it.
  void signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  // Kills the child with SIGKILL and reaps it; its wait status. What it reported before it died
  // can still be read.
  int kill() {
    if (pid_ <= 0 || reaped_) return 0;  // never kill(-1, ...)
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace chat::testing
