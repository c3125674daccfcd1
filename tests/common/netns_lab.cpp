/*
 * Builds a network lab of three namespaces. Peers a and b each reach a relay namespace over their
 * own veth subnet, and a direct veth link between a and b stays closed by blackhole routes until
 * open_direct. A coturn TURN server runs in the relay namespace, listening on both relay-side
 * addresses. create sets everything up and reports in why when it cannot; in runs code inside a
 * namespace; relay_bytes reads the relay's traffic counters; the destructor stops coturn and
 * deletes the namespaces.
 */
#include "common/netns_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// Passed to posix_spawnp so coturn gets the test process's own environment.
extern char** environ;

namespace test {
namespace {

// Output is discarded and the raw system() status is returned, so any nonzero value, including a
// shell that failed to start, counts as failure.
int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Reads all of the command's standard output, ignoring its exit status; if popen fails the result
// is empty.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace

std::unique_ptr<NetnsLab> NetnsLab::create(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return nullptr;
  }
  if (run("command -v ip") != 0 || run("command -v turnserver") != 0) {
    why = "iproute2 or coturn is not installed (scripts/setup test)";
    return nullptr;
  }
  std::unique_ptr<NetnsLab> lab(new NetnsLab);
  // Tagging names with the pid keeps concurrent test processes from colliding, and the names are
  // set before anything is made so the destructor can delete whatever exists.
  lab->tag_ = std::to_string(::getpid());
  lab->a_ = "vka" + lab->tag_;
  lab->b_ = "vkb" + lab->tag_;
  lab->relay_ = "vkr" + lab->tag_;
  // The relay namespace is made first, so a host that cannot make namespaces at all is reported as
  // such rather than as a failed setup step.
  if (run("ip netns add " + lab->relay_) != 0) {
    why = "cannot make network namespaces here";
    return nullptr;
  }
  const std::string& t = lab->tag_;
  const std::string a = lab->a_, b = lab->b_, r = lab->relay_;
  std::vector<std::string> steps = {
      "ip netns add " + a,
      "ip netns add " + b,
      "ip link add va" + t + " netns " + a + " type veth peer name ra" + t + " netns " + r,
      "ip link add vb" + t + " netns " + b + " type veth peer name rb" + t + " netns " + r,
      "ip link add xa" + t + " netns " + a + " type veth peer name xb" + t + " netns " + b,
      "ip -n " + a + " addr add 10.77.1.2/24 dev va" + t,
      "ip -n " + r + " addr add 10.77.1.1/24 dev ra" + t,
      "ip -n " + b + " addr add 10.77.2.2/24 dev vb" + t,
      "ip -n " + r + " addr add 10.77.2.1/24 dev rb" + t,
      "ip -n " + a + " addr add 10.77.3.1/24 dev xa" + t,
      "ip -n " + b + " addr add 10.77.3.2/24 dev xb" + t,
      "ip -n " + a + " link set va" + t + " up",
      "ip -n " + a + " link set xa" + t + " up",
      "ip -n " + b + " link set vb" + t + " up",
      "ip -n " + b + " link set xb" + t + " up",
      "ip -n " + r + " link set ra" + t + " up",
      "ip -n " + r + " link set rb" + t + " up",
      "ip -n " + r + " link set lo up",  // coturn relays between its own addresses through lo
      "ip -n " + a + " route add blackhole 10.77.3.2/32",
      "ip -n " + b + " route add blackhole 10.77.3.1/32",
  };
  for (const auto& step : steps) {
    if (run(step) != 0) {
      why = "network namespace setup failed: " + step;
      return nullptr;  // the destructor removes what was made
    }
  }
  lab->log_ = "/tmp/" + r + "-coturn.log";
  // Reading the configuration from /dev/null leaves only these flags in force; the relay ports
  // 49152 to 49407 give 256 ports.
  std::vector<std::string> args = {"ip",
                                   "netns",
                                   "exec",
                                   r,
                                   "turnserver",
                                   "-c",
                                   "/dev/null",
                                   "--listening-ip=10.77.1.1",
                                   "--listening-ip=10.77.2.1",
                                   "--relay-ip=10.77.1.1",
                                   "--listening-port=3478",
                                   "--min-port=49152",
                                   "--max-port=49407",
                                   "--lt-cred-mech",
                                   std::string("--user=") + kUser + ":" + kPassword,
                                   "--realm=lab.test",
                                   "--fingerprint",
                                   "--no-cli",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-tcp-relay",
                                   "--no-software-attribute",
                                   "--pidfile=/tmp/" + r + "-coturn.pid",
                                   "--simple-log",
                                   "--log-file=" + lab->log_};
  // The pointers point into the strings held by args, which must stay alive until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Its own chatter (probing for transports this machine lacks) goes to /dev/null, not the test's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp looks up ip on the PATH, and coturn_ receives the pid of that ip process.
  int spawned = ::posix_spawnp(&lab->coturn_, "ip", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    // Reset so the destructor does not signal a process that was never started.
    lab->coturn_ = -1;
    why = "cannot start coturn";
    return nullptr;
  }
  // Ready once it listens on both addresses.
  for (int i = 0; i < 300; ++i) {
    // /proc/net/udp lists local addresses as hex: 10.77.1.1:3478 and 10.77.2.1:3478.
    auto listening = output_of("ip netns exec " + r + " cat /proc/net/udp");
    // Both listening addresses must appear, because each peer reaches the server only on its own
    // side's address.
    if (listening.find("01014D0A:0D96") != std::string::npos &&
        listening.find("01024D0A:0D96") != std::string::npos)
      return lab;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "coturn did not start listening (see " + lab->log_ + ")";
  return nullptr;
}

// SIGTERM is sent first, and the process is polled up to 100 times 10 ms apart before a SIGKILL
// and a blocking wait; the pid file is removed, but the log is kept.
NetnsLab::~NetnsLab() {
  if (coturn_ > 0) {
    ::kill(coturn_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(coturn_, nullptr, WNOHANG) == coturn_) {
        coturn_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (coturn_ > 0) {
      ::kill(coturn_, SIGKILL);
      ::waitpid(coturn_, nullptr, 0);
    }
  }
  // Deleting a namespace deletes its veth ends, and with them the peers.
  for (const auto& ns : {a_, b_, relay_})
    if (!ns.empty()) run("ip netns delete " + ns);
  std::remove(("/tmp/" + relay_ + "-coturn.pid").c_str());
}

// setns moves only the calling thread, so the thread's own namespace is opened from
// /proc/thread-self to switch back to afterwards; the target is a namespace name that ip netns
// created under /var/run/netns.
void NetnsLab::in(const std::string& ns, const std::function<void()>& fn) const {
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    std::abort();  // a test that ran in the wrong namespace would prove nothing
  }
  fn();
  ::setns(self, CLONE_NEWNET);
  ::close(self);
  ::close(target);
}

// Deleting the two blackhole routes lets a and b reach each other over the direct link.
void NetnsLab::open_direct() {
  run("ip -n " + a_ + " route del blackhole 10.77.3.2/32");
  run("ip -n " + b_ + " route del blackhole 10.77.3.1/32");
}

// Sums received and sent bytes on both relay-side veth ends, so a packet relayed in on one end and
// out by the other is counted twice; an unreadable counter adds 0.
uint64_t NetnsLab::relay_bytes() const {
  uint64_t total = 0;
  for (const char* side : {"ra", "rb"})
    for (const char* dir : {"rx_bytes", "tx_bytes"})
      total += std::strtoull(output_of("ip netns exec " + relay_ + " cat /sys/class/net/" + side +
                                       tag_ + "/statistics/" + dir)
                                 .c_str(),
                             nullptr, 10);
  return total;
}

}  // namespace test
