// Waking the UI thread from other threads, so an idle window sleeps until there is work.
#pragma once

namespace vesk_ui::host {

// Wakes the window's event wait (a no-op when no window runs). Safe from any thread.
void wake_ui();

}  // namespace vesk_ui::host
