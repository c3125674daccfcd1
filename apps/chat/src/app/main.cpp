// The chat program: installs the blob store and hands the launch record to the host, which runs
// the window or renders a screenshot and ends the process itself when start-up fails.
#include <cstdio>
#include <exception>

#include "app/turn/startup.hpp"

int main() {
  // Errors are values throughout; this only keeps a stray exception from ending in an abort.
  try {
    chat::install_blob_store();
    vesk_ui::launch::run_or_exit(chat::launch_record());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chat: %s\n", e.what());
    return 1;
  }
  return 0;
}
