// The chat program: installs the blob store and hands the launch record to the host, which runs
// the window or renders a screenshot and ends the process itself when start-up fails.
#include "app/startup.hpp"

int main() {
  chat::install_blob_store();
  vesk_ui::launch::run_or_exit(chat::launch_record());
  return 0;
}
