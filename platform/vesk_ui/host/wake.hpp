// Waking the UI thread from other threads, so an idle window sleeps until there is work.
#pragma once

namespace vesk_ui::host {

// Wakes the window's event wait for a whole turn and frame (a no-op when no window runs). Safe
// from any thread.
void wake_ui();
// Wakes the event wait without asking for a frame: the loop serves its bridges and sleeps
// again. Safe from any thread.
void nudge_ui();

// Wakes the window's event wait for the widget's pump only (Widget::pump): work that keeps its own
// pace, such as call media, runs without painting a frame unless the pump says the window would
// now look different. Wakes that pile up while the UI thread is busy count once. Safe from any
// thread; a no-op when no window runs.
void wake_pump();

}  // namespace vesk_ui::host
