"""The X display side of a test: windows found and answered with xdotool, and screenshots."""

import os
import re
import subprocess

from waiting import wait_until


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
