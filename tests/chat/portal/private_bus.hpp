// A private D-Bus session bus for one test: its own dbus-daemon with a configuration that
// activates no services, stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace chat::testing {

class PrivateBus {
 public:
  PrivateBus();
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
