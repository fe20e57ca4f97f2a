#!/usr/bin/python3
"""A small Wayland client for the tests: one full-screen window that logs what reaches it.

Each line of the log (argv[1]) is one event, flushed at once:
  size WIDTH HEIGHT          the drawing area's size, at each change
  ready                      after the first size
  motion X Y                 window coordinates, rounded
  button N press|release X Y
  scroll DX DY               smooth deltas, or -1/1 for wheel steps
  key KEYVALNAME press|release
  char TEXT                  the character a key press typed, when printable
  clipboard TEXT             the answer to a "paste" command (text with newlines escaped)
  armed TEXT                 the next F5 press copies TEXT
  copied TEXT                the window offered TEXT as the clipboard (the compositor may not take it)
Commands come one per line from the fifo argv[2]: "copy TEXT" puts TEXT on the clipboard,
"copy-on-f5 TEXT" does so at the next F5 key press, "paste" reads the clipboard into the log.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

log_path, command_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", buffering=1)


def write(line):
    log.write(line.replace("\\", "\\\\").replace("\n", "\\n") + "\n")
    log.flush()


# A plain light picture: the capture tests look for the desktop, not for black.
style = Gtk.CssProvider()
style.load_from_data(b"window, drawingarea { background-color: #e69933; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window = Gtk.Window(title="velto input log")
window.set_default_size(400, 300)
area = Gtk.DrawingArea()
area.set_can_focus(True)
area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
                Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK |
                Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.KEY_PRESS_MASK |
                Gdk.EventMask.KEY_RELEASE_MASK)
window.add(area)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
announced = [False]
pending_copy = [None]


def on_configure(widget, event):
    write("size %d %d" % (event.width, event.height))
    if not announced[0]:
        announced[0] = True
        write("ready")
    return False


def on_motion(widget, event):
    write("motion %d %d" % (round(event.x), round(event.y)))
    return True


def on_button(widget, event):
    kind = "press" if event.type == Gdk.EventType.BUTTON_PRESS else "release"
    if event.type in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
        write("button %d %s %d %d" % (event.button, kind, round(event.x), round(event.y)))
    area.grab_focus()
    return True


def on_scroll(widget, event):
    if event.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = event.get_scroll_deltas()
        write("scroll %g %g" % (dx, dy))
    else:
        steps = {Gdk.ScrollDirection.UP: (0, -1), Gdk.ScrollDirection.DOWN: (0, 1),
                 Gdk.ScrollDirection.LEFT: (-1, 0), Gdk.ScrollDirection.RIGHT: (1, 0)}
        dx, dy = steps.get(event.direction, (0, 0))
        write("scroll %g %g" % (dx, dy))
    return True


def on_key(widget, event):
    kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
    write("key %s %s" % (Gdk.keyval_name(event.keyval), kind))
    if kind == "press" and event.keyval == Gdk.KEY_F5 and pending_copy[0] is not None:
        copy(pending_copy[0])
        pending_copy[0] = None
    if kind == "press":
        code = Gdk.keyval_to_unicode(event.keyval)
        if code >= 0x20 and code != 0x7F:
            write("char %s" % chr(code))
    return True


class LineReader:
    """Whole lines from a non-blocking descriptor."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def lines(self):
        try:
            self.pending += os.read(self.fd, 4096)
        except BlockingIOError:
            pass
        *whole, self.pending = self.pending.split(b"\n")
        return [line.decode("utf-8", "replace") for line in whole]


def copy(text):
    clipboard.set_text(text, -1)
    write("copied %s" % text)


def on_command(reader):
    for line in reader.lines():
        if line.startswith("copy "):
            copy(line[5:])
        elif line.startswith("copy-on-f5 "):
            # The compositor takes a selection only from the client it last gave input to, so
            # some copies wait for a key press.
            pending_copy[0] = line[len("copy-on-f5 "):]
            write("armed %s" % pending_copy[0])
        elif line == "paste":
            clipboard.request_text(lambda cb, text: write("clipboard %s" % (text if text is not None else "")))
    return True


area.connect("configure-event", on_configure)
area.connect("motion-notify-event", on_motion)
area.connect("button-press-event", on_button)
area.connect("button-release-event", on_button)
area.connect("scroll-event", on_scroll)
window.connect("key-press-event", on_key)
window.connect("key-release-event", on_key)
window.connect("destroy", Gtk.main_quit)

# Opened read-write so that the fifo never reports end of file between writers.
reader = LineReader(os.open(command_path, os.O_RDWR | os.O_NONBLOCK))
GLib.io_add_watch(GLib.IOChannel.unix_new(reader.fd), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN,
                  lambda channel, condition: on_command(reader))
window.fullscreen()
window.show_all()
area.grab_focus()
Gtk.main()
