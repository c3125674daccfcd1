#!/usr/bin/python3
"""A screen reader's ear: listens to every object, window and focus event on the accessibility
bus through pyatspi. Prints "ready" once listening, and the number of events heard on SIGTERM."""
import signal

import pyatspi
from gi.repository import GLib

heard = 0


def on_event(event):
    global heard
    heard += 1


def stop():
    print(heard, flush=True)
    pyatspi.Registry.stop()
    return GLib.SOURCE_REMOVE


pyatspi.Registry.registerEventListener(on_event, "object:", "window:", "focus:")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
print("ready", flush=True)
pyatspi.Registry.start()
