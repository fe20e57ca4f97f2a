#!/usr/bin/python3
"""Changing content for the capture benchmark on a Wayland desktop.

One full-screen window on the monitor of the given size (argv[1] WIDTH, argv[2] HEIGHT) shows, at
each frame of the compositor: a number as 8 blocks of 32 pixels at the top left (white for a
one), a text region that scrolls by a line, and a striped square that moves across the right
half. After each painted frame it writes "MARKER NANOSECONDS" to standard output (the monotonic
clock, as the benchmark reads it).
"""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

width, height = int(sys.argv[1]), int(sys.argv[2])
bits, block = 8, 32

style = Gtk.CssProvider()
style.load_from_data(b"""
window { background-color: #202830; }
.one { background-color: #ffffff; }
.zero { background-color: #000000; }
.text { background-color: #f0f0f0; color: #101010; font-family: monospace; font-size: 12px; }
.stripe0 { background-color: #3060c0; }
.stripe1 { background-color: #c06030; }
""")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def box(x, y, w, h, *classes):
    widget = Gtk.Box()
    widget.set_size_request(w, h)
    for name in classes:
        widget.get_style_context().add_class(name)
    canvas.put(widget, x, y)
    return widget


window = Gtk.Window(title="velto marker drawer")
canvas = Gtk.Fixed()
window.add(canvas)
markers = [box(bit * block, 0, block, block, "zero") for bit in range(bits)]
text_lines = max(1, (height // 2) // 16)
text = Gtk.Label(xalign=0, yalign=0)
text.get_style_context().add_class("text")
text.set_size_request(width // 3, height // 2)
canvas.put(text, width // 10, height // 4)
picture_size = height // 5
stripes = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for stripe in range(0, picture_size, 8):
    part = Gtk.Box()
    part.set_size_request(picture_size, 8)
    part.get_style_context().add_class("stripe%d" % ((stripe // 8) % 2))
    stripes.pack_start(part, False, False, 0)
canvas.put(stripes, width // 2, height // 3)

count = [0]
lines = []
shown = [None]


def on_tick(widget, clock):
    i = count[0]
    count[0] += 1
    marker = i % (1 << bits)
    for bit, widget_ in enumerate(markers):
        context = widget_.get_style_context()
        one = (marker >> bit) & 1
        context.remove_class("zero" if one else "one")
        context.add_class("one" if one else "zero")
    lines.append("line %d: the quick brown fox jumps over the lazy dog" % i)
    del lines[:-text_lines]
    text.set_text("\n".join(lines))
    canvas.move(stripes, width // 2 + (i * 7) % max(1, width // 2 - picture_size), height // 3)
    shown[0] = marker
    return GLib.SOURCE_CONTINUE


def on_after_paint(clock):
    if shown[0] is not None:
        sys.stdout.write("%d %d\n" % (shown[0], time.monotonic_ns()))
        sys.stdout.flush()
        shown[0] = None


def place(*_):
    display = Gdk.Display.get_default()
    for index in range(display.get_n_monitors()):
        geometry = display.get_monitor(index).get_geometry()
        if geometry.width == width and geometry.height == height:
            window.fullscreen_on_monitor(window.get_screen(), index)
            return
    sys.stderr.write("no monitor of %dx%d\n" % (width, height))
    sys.exit(1)


window.connect("destroy", Gtk.main_quit)
window.connect("realize", lambda w: w.get_frame_clock().connect("after-paint", on_after_paint))
place()
window.show_all()
window.add_tick_callback(on_tick)
Gtk.main()
