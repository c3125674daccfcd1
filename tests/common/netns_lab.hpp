#pragma once
// Network namespaces for tests and benchmarks of the relay (needs root, iproute2 and coturn):
//
//   member A  a0 10.77.1.2 ---- 10.77.1.1 ra0 ] relay namespace, coturn on 3478, relaying from
//   member B  b0 10.77.2.2 ---- 10.77.2.1 rb0 ] 10.77.1.1; it does not forward between the two
//   A ab 10.77.3.1 -------------------- 10.77.3.2 ab B   a direct link whose answers are dropped
//                                                        (blackhole routes) until open_direct()
//
// A and B have no route to each other except the direct link, and it starts unusable in a way a
// dialler cannot see at once (packets leave, nothing comes back), as behind two NATs.
// Every name carries the process id, so parallel tests do not meet; the destructor stops coturn
// and deletes the namespaces, whatever happened in between.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace test {

class NetnsLab {
 public:
  // Null with `why` set when the machine cannot host the lab (not root, no namespaces, no coturn):
  // the caller skips with that reason.
  static std::unique_ptr<NetnsLab> create(std::string& why);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const std::string& ns_a() const { return a_; }
  const std::string& ns_b() const { return b_; }
  const std::string& ns_relay() const { return relay_; }

  // Runs `fn` with the calling thread in namespace `ns`; sockets and threads it makes stay there.
  void in(const std::string& ns, const std::function<void()>& fn) const;

  // The relay as members set it, and the credentials coturn knows.
  std::string relay_url() const { return "turn:10.77.1.1:3478"; }
  std::string relay_url_b() const { return "turn:10.77.2.1:3478"; }
  static constexpr const char* kUser = "member";
  static constexpr const char* kPassword = "lab-secret";

  // Lets the direct link carry traffic both ways.
  void open_direct();
  // Bytes that crossed the relay namespace's two links so far (both directions).
  uint64_t relay_bytes() const;
  // The relay server's process (for benchmarks that watch its CPU).
  pid_t relay_pid() const { return coturn_; }

 private:
  NetnsLab() = default;
  std::string a_, b_, relay_, tag_;
  pid_t coturn_ = -1;
  std::string log_;
};

}  // namespace test
