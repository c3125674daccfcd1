/*
 * Sets up a private dbus-daemon for one test. The constructor makes a temporary directory holding
 * one activation file per named service and a session config that listens inside that directory.
 * It then spawns the daemon with its stdout on a pipe and reads the first printed line as the bus
 * address. Any failure returns early with the address empty, so started() is false. The destructor
 * sends SIGTERM to a spawned daemon, reaps it and deletes the directory.
 */
#include "private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace chat::testing {

PrivateBus::PrivateBus(const std::vector<Service>& activatable) {
  char templ[] = "/tmp/chat-bus-XXXXXX";
  // On failure both dir_ and address_ stay empty, so the destructor has nothing to remove.
  if (mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  const std::string services = dir_ + "/services";
  std::filesystem::create_directories(services);
  // The daemon reads these files from the servicedir named in the config, and runs Exec when a
  // client first asks for Name.
  for (const Service& s : activatable)
    std::ofstream(services + "/" + s.name + ".service")
        << "[D-BUS Service]\nName=" << s.name << "\nExec=" << s.exec << "\n";
  const std::string config = dir_ + "/session.conf";
  // The socket is created inside the temporary directory, and the policy lets any client send to,
  // own or eavesdrop on any name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                           "<listen>unix:dir="
                        << dir_ << "</listen><servicedir>" << services
                        << "</servicedir><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" "
                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";

  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Joining the daemon's stdout to the pipe's write end is what lets --print-address=1 hand the
  // address back to this process.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Its one complaint here (it may not raise its fd limit) is noise.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string config_arg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
                  const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--print-address=1"), nullptr};
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent closes its copy of the write end, a daemon that exits gives read() end-of-file
  // instead of leaving the loop to wait for the poll timeout.
  close(out[1]);
  if (rc != 0) {
    // With pid_ at -1 the destructor signals nothing.
    pid_ = -1;
    close(out[0]);
    return;
  }
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // Each wait is up to 5 s; a timeout, an error or end-of-file before a newline leaves address_
  // empty.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 5000) > 0) {
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  // waitpid reaps the daemon so no zombie is left behind.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace chat::testing
