// The fake portal as a service that the test's bus starts on demand (D-Bus activation): it serves
// the bus that started it, granting every request, and ends when that bus goes away.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_portal.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n";
}

int main() {
  const char* address = std::getenv("DBUS_STARTER_ADDRESS");
  if (address == nullptr) return 1;
  chat::testing::FakePortal portal(address, {});
  if (!portal.ready()) return 1;
  // A bus that is killed rather than closed may leave the connection open: two minutes at most.
  for (int i = 0; i < 1200 && !portal.closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
