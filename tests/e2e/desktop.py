"""The X display side of a test: windows found and answered with xdotool, and screenshots."""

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


def _send_delete_window(display_name, window):
    """Asks `window` to close as a window manager's close button does (WM_DELETE_WINDOW). xdotool of this
    Debian has no such command, and its windowkill would end the whole client."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise AssertionError(f"cannot open display {display_name}")
    try:
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise AssertionError(f"XSendEvent to window {window} failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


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

    def windows(self, title):
        """Ids of the visible windows whose title is exactly `title`."""
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{re.escape(title)}$", check=False)
        return [int(w) for w in out.split()]

    def wait_for_window(self, title, timeout=10.0):
        """The id of the visible window titled `title`, waiting for it to appear."""
        return wait_until(lambda: (self.windows(title) or [None])[0], timeout, what=f"a window titled {title!r}")

    def wait_window_gone(self, title, timeout=10.0):
        wait_until(lambda: not self.windows(title), timeout, what=f"the window {title!r} to close")

    def geometry(self, window):
        """{"x", "y", "width", "height"} of a window."""
        out = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return {k.lower(): int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def close(self, window):
        """Asks `window` to close, as its title bar's close button would."""
        _send_delete_window(self.env["DISPLAY"], window)

    def focus(self, window):
        # No window manager runs on the test display: give the window the input focus directly.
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

    def screenshot(self, path):
        """Saves the whole screen as a PNG; returns the path, or None when it could not be taken."""
        if not self.screenshot_tool:
            return None
        done = subprocess.run([self.screenshot_tool, str(path)], env=self.env, capture_output=True, timeout=30)
        return str(path) if done.returncode == 0 else None
