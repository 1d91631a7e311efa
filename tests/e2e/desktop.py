"""The X display side of a test: windows found and answered with xdotool, their properties read from the X
server, and screenshots."""

import ctypes
import os
import re
import subprocess

from waiting import wait_until


class _ClientMessage(ctypes.Structure):
    # XClientMessageEvent with 32-bit data, as Xlib lays it out on this machine.
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


ROOT = "root"  # names the root window where a window id is asked for


def _xlib():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetAtomName.restype = ctypes.c_void_p
    x11.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XTranslateCoordinates.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
    x11.XGetGeometry.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint),
        ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(ctypes.c_uint)]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class _Display:
    """An Xlib connection for one query, closed on leaving the `with`."""

    def __init__(self, name):
        self.x11 = _xlib()
        self.handle = self.x11.XOpenDisplay(name.encode())
        if not self.handle:
            raise AssertionError(f"cannot open display {name}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.x11.XCloseDisplay(self.handle)

    def atom(self, name):
        return self.x11.XInternAtom(self.handle, name.encode(), 0)

    def atom_name(self, atom):
        pointer = self.x11.XGetAtomName(self.handle, atom)
        try:
            return ctypes.string_at(pointer).decode()
        finally:
            self.x11.XFree(pointer)


def _read_property(display_name, window, name):
    """(type name, values) of a window property as the X server holds it, or None when the window has none:
    format 8 gives bytes, formats 16 and 32 a list of ints (unsigned), atoms by their names."""
    with _Display(display_name) as d:
        if window == ROOT:
            window = d.x11.XDefaultRootWindow(d.handle)
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = d.x11.XGetWindowProperty(d.handle, window, d.atom(name), 0, 1 << 20, 0, 0, ctypes.byref(kind),
                                          ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                          ctypes.byref(data))
        if status != 0:
            raise AssertionError(f"XGetWindowProperty({window}, {name}) failed with {status}")
        try:
            if kind.value == 0:
                return None
            type_name = d.atom_name(kind.value)
            if fmt.value == 8:
                return type_name, ctypes.string_at(data, count.value)
            # Xlib hands format 16 and 32 items over as C shorts and longs.
            item = ctypes.c_ushort if fmt.value == 16 else ctypes.c_ulong
            items = ctypes.cast(data, ctypes.POINTER(item))
            values = [items[i] & ((1 << fmt.value) - 1) for i in range(count.value)]
            if type_name == "ATOM":
                values = [d.atom_name(v) for v in values]
            return type_name, values
        finally:
            if data:
                d.x11.XFree(data)


def _root_rect(display_name, window):
    """(x, y, width, height) of `window` itself on the screen, without any frame around it."""
    with _Display(display_name) as d:
        root = d.x11.XDefaultRootWindow(d.handle)
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        if not d.x11.XTranslateCoordinates(d.handle, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                           ctypes.byref(child)):
            raise AssertionError(f"window {window} is not on the screen")
        r, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not d.x11.XGetGeometry(d.handle, window, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy),
                                  ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
            raise AssertionError(f"XGetGeometry({window}) failed")
        return x.value, y.value, w.value, h.value


def _send_delete_window(display_name, window):
    """Asks `window` to close as a window manager's close button does (WM_DELETE_WINDOW). xdotool of this
    Debian has no such command, and its windowkill would end the whole client."""
    with _Display(display_name) as d:
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = d.atom("WM_PROTOCOLS")
        event.client.format = 32
        event.client.data[0] = d.atom("WM_DELETE_WINDOW")
        event.client.data[1] = 0  # CurrentTime
        if not d.x11.XSendEvent(d.handle, window, 0, 0, ctypes.byref(event)):
            raise AssertionError(f"XSendEvent to window {window} failed")
        d.x11.XFlush(d.handle)


class Desktop:
    def __init__(self, env, screenshot_tool=None):
        self.env = env  # the session's environment (DISPLAY)
        self.screenshot_tool = screenshot_tool or os.environ.get("TESSEL_E2E_SCREENSHOT")

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                              timeout=15)
        if check and done.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(map(str, args))} failed: {done.stderr.strip()}")
        return done.stdout

    def windows(self, title, exact=True):
        """Ids of the visible windows whose title is exactly `title` (or begins with it)."""
        pattern = f"^{re.escape(title)}" + ("$" if exact else "")
        out = self.xdotool("search", "--onlyvisible", "--name", pattern, check=False)
        return [int(w) for w in out.split()]

    def wait_for_window(self, title, timeout=10.0, exact=True):
        """The id of the visible window titled `title` (or whose title begins with it), waiting for it to appear."""
        return wait_until(lambda: (self.windows(title, exact) or [None])[0], timeout,
                          what=f"a window titled {title!r}")

    def wait_window_gone(self, title, timeout=10.0):
        wait_until(lambda: not self.windows(title), timeout, what=f"the window {title!r} to close")

    def geometry(self, window):
        """{"x", "y", "width", "height"} of a window."""
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return {k.lower(): int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    # -- what a window asks of the window manager, and what it got, as the X server holds it

    def property(self, window, name):
        """(type name, values) of the property `name` of `window`, None when it has none (see _read_property)."""
        return _read_property(self.env["DISPLAY"], window, name)

    def title(self, window):
        """The title the window manager shows (_NET_WM_NAME), exactly; None when the window has none."""
        found = self.property(window, "_NET_WM_NAME")
        return None if found is None else found[1].decode()

    def decorations_asked(self, window):
        """What the window asks for its decorations in _MOTIF_WM_HINTS: None when it asks nothing (the window
        manager then gives it a frame and a title bar), else the decoration bits, 0 meaning none at all."""
        found = self.property(window, "_MOTIF_WM_HINTS")
        if found is None:
            return None
        flags, _functions, decorations = found[1][:3]
        return decorations if flags & 2 else None  # MWM_HINTS_DECORATIONS

    def text_width(self, family, points, weight, text):
        """The width in pixels of `text` in the font `family` at `points` (weight "bold" or "normal")."""
        done = subprocess.run([self.screenshot_tool, "--text-width", family, str(points), weight, text], env=self.env,
                              capture_output=True, timeout=30, check=True)
        return int(done.stdout)

    def frame_extents(self, window):
        """The frame the window manager drew around `window` (_NET_FRAME_EXTENTS) as {"left", "right", "top",
        "bottom"}; None while it has set none."""
        found = self.property(window, "_NET_FRAME_EXTENTS")
        return None if found is None else dict(zip(("left", "right", "top", "bottom"), found[1]))

    def size_hints(self, window):
        """The minimum and maximum size `window` asks for (WM_NORMAL_HINTS), as {"min": (w, h), "max": (w, h)},
        each present only when asked for."""
        found = self.property(window, "WM_NORMAL_HINTS")
        hints = {}
        if found is not None:
            values = found[1]
            if values[0] & 16:  # PMinSize
                hints["min"] = (values[5], values[6])
            if values[0] & 32:  # PMaxSize
                hints["max"] = (values[7], values[8])
        return hints

    def states(self, window):
        """The window manager's states of `window` (_NET_WM_STATE), e.g. {"_NET_WM_STATE_MAXIMIZED_VERT"}."""
        found = self.property(window, "_NET_WM_STATE")
        return set() if found is None else set(found[1])

    def close(self, window):
        """Asks `window` to close, as its title bar's close button would."""
        _send_delete_window(self.env["DISPLAY"], window)

    def focus(self, window):
        # Directly, as a window manager may not run on the test display.
        self.xdotool("windowfocus", "--sync", window)

    def press(self, window, *keys):
        """Focuses `window` and types `keys` (xdotool key names: "Return", "Escape", "Tab", "alt+c")."""
        self.focus(window)
        self.xdotool("key", "--clearmodifiers", *keys)

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) inside `window`."""
        self.xdotool("mousemove", "--window", window, x, y, "click", button)

    def answer_message_box(self, title, keys=("Return",), timeout=10.0):
        """Waits for the message box titled `title`, answers it with `keys` and waits until it is gone.
        "Return" presses the default button, "Escape" the Cancel (or close) button; "Tab" moves between
        buttons and "space" presses the focused one."""
        window = self.wait_for_window(title, timeout)
        self.press(window, *keys)
        self.wait_window_gone(title, timeout)

    def screenshot(self, path, window=None):
        """Saves the whole screen as a PNG, or only `window` with the frame the window manager drew around it;
        returns the path, or None when it could not be taken."""
        if not self.screenshot_tool:
            return None
        area = []
        if window is not None:
            x, y, width, height = _root_rect(self.env["DISPLAY"], window)
            frame = self.frame_extents(window) or dict.fromkeys(("left", "right", "top", "bottom"), 0)
            area = [x - frame["left"], y - frame["top"], width + frame["left"] + frame["right"],
                    height + frame["top"] + frame["bottom"]]
        done = subprocess.run([self.screenshot_tool, str(path), *map(str, area)], env=self.env, capture_output=True,
                              timeout=30)
        return str(path) if done.returncode == 0 else None
