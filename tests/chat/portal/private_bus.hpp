// A private D-Bus session bus for one test: its own dbus-daemon, stopped by its pid when the
// object goes. It starts on demand (D-Bus activation) only the services the test names.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace chat::testing {

class PrivateBus {
 public:
  struct Service {
    std::string name;  // the bus name it owns
    std::string exec;  // the program the bus runs to start it
  };
  explicit PrivateBus(const std::vector<Service>& activatable = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool started() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace chat::testing
