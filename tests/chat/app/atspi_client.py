#!/usr/bin/python3
"""Reads and drives the chat window the way a screen reader does: through pyatspi, the standard
AT-SPI client library, on the accessibility bus of the session in DBUS_SESSION_BUS_ADDRESS.

    atspi_client.py PID read             the tree's main parts, as JSON on standard output
    atspi_client.py PID send TEXT        types TEXT into the composer, then presses Send
    atspi_client.py PID open CHANNEL     activates the channel's row and waits until it is open

Exits 0 on success; otherwise prints what went wrong on standard error and exits 1.
"""
import json
import sys
import time

import pyatspi

LIMIT = 60.0


class Failed(Exception):
    pass


def until(what, probe, limit=LIMIT):
    """The first true value of probe(), polled until `limit` seconds have passed."""
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the tree may change under a walk: look again
            last = e
        time.sleep(0.1)
    raise Failed(f"timed out waiting for {what}" + (f" ({last})" if last else ""))


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def find(root, role, name=None, prefix=None):
    for node in walk(root):
        if node.getRole() != role:
            continue
        if name is not None and node.name != name:
            continue
        if prefix is not None and not node.name.startswith(prefix):
            continue
        return node
    return None


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [e.x, e.y, e.width, e.height]


def inside(inner, outer):
    x, y, w, h = inner
    ox, oy, ow, oh = outer
    return w > 0 and h > 0 and x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def frame_of(app):
    frame = find(app, pyatspi.ROLE_FRAME)
    if frame is None or frame.childCount == 0:
        return None
    return frame


def read(pid):
    app = until("the application on the bus", lambda: application(pid))
    frame = until("the window and its tree", lambda: frame_of(app))
    window = extents(frame)
    root = frame[0]
    channels = [n for n in walk(root) if n.getRole() == pyatspi.ROLE_TREE_ITEM]
    messages = until("the message list", lambda: find(root, pyatspi.ROLE_LIST, "Messages"))
    send = find(root, pyatspi.ROLE_PUSH_BUTTON, "Send message")
    composer = find(root, pyatspi.ROLE_ENTRY, "Message composer")
    heading = find(root, pyatspi.ROLE_HEADING)
    checked = channels + [messages, send, composer, heading] + list(messages)
    outside = [n.name for n in checked if n is not None and not inside(extents(n), window)]
    out = {
        "application": app.name,
        "toolkit": app.get_toolkit_name(),
        "window": frame.name,
        "window_extents": window,
        "root": root.name,
        "channels": [n.name for n in channels],
        "selected_channels": [n.name for n in channels
                              if n.getState().contains(pyatspi.STATE_SELECTED)],
        "messages": [n.name for n in messages],
        "send": send is not None and send.queryAction().getName(0),
        "composer": composer is not None and composer.getState().contains(pyatspi.STATE_EDITABLE),
        "heading": heading.name if heading is not None else None,
        "outside_window": outside,
    }
    print(json.dumps(out))


def node_named(pid, role, name):
    def probe():
        app = application(pid)
        frame = app and frame_of(app)
        return frame and find(frame[0], role, name)
    return until(f"{name!r}", probe)


def send(pid, text):
    composer = node_named(pid, pyatspi.ROLE_ENTRY, "Message composer")
    composer.queryEditableText().setTextContents(text)
    until("the composer to read back the text",
          lambda: node_named(pid, pyatspi.ROLE_ENTRY, "Message composer")
          .queryText().getText(0, -1) == text)
    caret = node_named(pid, pyatspi.ROLE_ENTRY, "Message composer").queryText().caretOffset
    button = node_named(pid, pyatspi.ROLE_PUSH_BUTTON, "Send message")
    if not button.queryAction().doAction(0):
        raise Failed("the Send button refused its action")
    until("the composer to empty",
          lambda: node_named(pid, pyatspi.ROLE_ENTRY, "Message composer")
          .queryText().characterCount == 0)
    print(json.dumps({"caret_after_typing": caret}))


def open_channel(pid, name):
    row = node_named(pid, pyatspi.ROLE_TREE_ITEM, name)
    if not row.queryAction().doAction(0):
        raise Failed(f"the row {name!r} refused its action")

    def opened():
        app = application(pid)
        frame = app and frame_of(app)
        heading = frame and find(frame[0], pyatspi.ROLE_HEADING)
        row = frame and find(frame[0], pyatspi.ROLE_TREE_ITEM, name)
        return (heading is not None and heading.name == name and row is not None
                and row.getState().contains(pyatspi.STATE_SELECTED))
    until(f"{name!r} to open", opened)
    print(json.dumps({"opened": name}))


def main(argv):
    pid = int(argv[1])
    command = argv[2]
    if command == "read":
        read(pid)
    elif command == "send":
        send(pid, argv[3])
    elif command == "open":
        open_channel(pid, argv[3])
    else:
        raise Failed(f"unknown command {command!r}")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Failed as e:
        print(e, file=sys.stderr)
        sys.exit(1)
