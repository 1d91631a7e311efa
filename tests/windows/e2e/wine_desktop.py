"""The Windows program under wine, seen from the Linux side: the wine session's X display (wine-session starts
it), the program started with `wine`, wine's notification area (the "Wine System Tray" X window, where the
program's icon is drawn), its popup menus and its boxes, driven with xdotool and read as pixels.

Wine's own ways, not Windows': with no XEMBED tray on the display, wine draws the notification area in a
window of its own; its tooltips are not X windows anybody names, so the icon is read by its image; popup
menus and boxes take the keyboard only once their X window has been given the focus.

Environment (from ctest): WINEPREFIX (the session's prefix, beside which wine-session leaves "display"),
TESSEL_WIN_PROGRAM (corvane-tessel.exe), TESSEL_WIN_NODE and TESSEL_WIN_DEV_DAEMON (the development daemon),
TESSEL_WIN_ARTIFACTS (screenshots and logs).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))

from waiting import wait_until  # noqa: E402  (the Linux harness's waiting, which needs no display)

import x_screen  # noqa: E402

# The tone a tray image shows, read from the program's images: the only colour in each is its tone's.
_ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "icons")


def _tone_colours():
    colours = {}
    for tone in ("online", "attention", "offline"):
        counts = {}
        for row in x_screen.read_png(os.path.join(_ICONS, f"tray-{tone}.png")):
            for pixel in row:
                if pixel[3] > 200 and x_screen.colourful(pixel):
                    counts[pixel[:3]] = counts.get(pixel[:3], 0) + 1
        colours[tone] = max(counts, key=counts.get) if counts else None
    return colours


TONE_COLOURS = _tone_colours()


def wine_path(path):
    """A Linux path as the program sees it under wine (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineProgram:
    """One start of the program under wine; its output goes to a file (wine's helper processes inherit it)."""

    def __init__(self, session, args, env, name):
        self.log_path = os.path.join(session.dir, f"{name}.out")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(["wine", session.program, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT)

    def wait(self, timeout):
        """The exit code, waiting at most `timeout` seconds for it."""
        try:
            return self.process.wait(timeout)
        finally:
            if self.process.returncode is not None:
                self._log.close()

    @property
    def running(self):
        return self.process.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def end(self):
        if self.running:
            self.process.kill()
            self.process.wait(10)
        self._log.close()


class WineSession:
    """The session's display and the programs and daemons one test starts."""

    def __init__(self, name):
        self.prefix = os.environ["WINEPREFIX"]
        self.program = os.environ["TESSEL_WIN_PROGRAM"]
        self.node = os.environ["TESSEL_WIN_NODE"]
        self.dev_daemon_script = os.environ["TESSEL_WIN_DEV_DAEMON"]
        with open(os.path.join(os.path.dirname(self.prefix), "display"), encoding="utf-8") as f:
            self.display = f.read().strip()
        self.dir = os.path.join(os.environ["TESSEL_WIN_ARTIFACTS"], name)
        subprocess.run(["rm", "-rf", self.dir], check=True)
        os.makedirs(self.dir)
        self.env = {**os.environ, "DISPLAY": self.display}
        for name_ in ("WAYLAND_DISPLAY", "CORVANE_TESSEL_HOME", "CORVANE_TESSEL_NODE", "CORVANE_TESSEL_ENTRY",
                      "CORVANE_DESKTOP_UPDATE_URL"):
            self.env.pop(name_, None)
        self._programs = []
        self._daemons = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start_daemon(self, home, launched_by="desktop"):
        """The development daemon on the Linux side with `home` as its home folder, once it answers."""
        from dev_daemon import DevDaemon
        log = open(os.path.join(self.dir, f"daemon-{len(self._daemons)}.out"), "wb")
        process = subprocess.Popen([self.node, self.dev_daemon_script, "daemon", "--home", home,
                                    "--launched-by", launched_by], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self._daemons.append(process)
        return DevDaemon(home).wait_ready()

    def daemon_output(self, index=0):
        """What the `index`th daemon started wrote (its requests, its end)."""
        with open(os.path.join(self.dir, f"daemon-{index}.out"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def daemon_ended(self, index=0):
        return self._daemons[index].poll() is not None

    def launch(self, args=(), env=None, name="program"):
        program = WineProgram(self, list(args), {**self.env, **(env or {})}, f"{name}-{len(self._programs)}")
        self._programs.append(program)
        return program

    def close(self):
        for program in self._programs:
            program.end()
        for daemon in self._daemons:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait(10)

    # ---- the display ----

    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                              timeout=20)
        return done.stdout.strip()

    def windows(self, name=None, classname=None):
        """Visible X windows (larger than wine's 1x1 placeholders) by title or class: {id: (x, y, w, h)}."""
        query = ["search", "--onlyvisible"] + (["--name", name] if name else ["--classname", classname])
        found = {}
        for window in self.xdotool(*query).split():
            geometry = self.geometry(window)
            if geometry and geometry[2] > 1 and geometry[3] > 1:
                found[window] = geometry
        return found

    def geometry(self, window):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value) if value.isdigit() else value
        if not {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
            return None
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def wait_for_window(self, name=None, classname=None, timeout=15.0):
        """(id, geometry) of the first visible window by title or class."""
        found = wait_until(lambda: self.windows(name, classname), timeout,
                           what=f"a window {'titled ' + repr(name) if name else 'of class ' + classname}")
        window = next(iter(found))
        return window, found[window]

    def wait_window_gone(self, name, timeout=15.0):
        wait_until(lambda: not self.windows(name), timeout, what=f"the window {name!r} to go")

    def screenshot(self, label, geometry=None):
        path = self.path(f"screenshot-{label}.png")
        if geometry:
            x_screen.screenshot(self.display, path, *geometry)
        else:
            x_screen.screenshot(self.display, path)
        print(f"e2e: screenshot {path}", file=sys.stderr)
        return path

    def press(self, window, *keys):
        """Keys into `window`, once it has the focus (wine's unmanaged windows only then take them)."""
        self.xdotool("windowfocus", "--sync", window)
        for key in keys:
            self.xdotool("key", key)

    # ---- the notification area ----

    def tray_area(self, timeout=30.0):
        """The geometry of wine's notification area, once a program has an icon in it."""
        window = wait_until(lambda: self.xdotool("search", "--name", "^Wine System Tray$").split(), timeout,
                            what="wine's notification area")[0]
        return self.geometry(window)

    def icon_centre(self):
        """The first icon sits at the left edge of the area's client part, below wine's caption."""
        x, y, _, height = self.tray_area()
        return x + 13, y + height - 13

    def tray_tone(self):
        """The tone the first icon's image shows, or None when the area shows no icon of ours."""
        x, y, _, height = self.tray_area()
        counts = {}
        for row in x_screen.pixels(self.display, x, y + height - 26, 30, 24):
            for pixel in row:
                if x_screen.colourful(pixel):
                    counts[pixel] = counts.get(pixel, 0) + 1
        if not counts:
            dark = any(sum(p) < 150 for row in x_screen.pixels(self.display, x, y + height - 26, 30, 24) for p in row)
            return "offline" if dark else None
        colour = max(counts, key=counts.get)
        return next((tone for tone, c in TONE_COLOURS.items() if c and _close(c, colour)), None)

    def wait_tray_tone(self, tone, timeout=20.0):
        wait_until(lambda: self.tray_tone() == tone, timeout, what=f"the tray icon to show the {tone} image")

    def open_tray_menu(self):
        """Right-clicks the icon; answers the menu's (id, geometry) once it shows (an X window of the program's
        class, named after its file)."""
        x, y = self.icon_centre()
        self.xdotool("mousemove", x, y, "click", "3")
        return self.wait_for_window(classname=os.path.basename(self.program), timeout=10)

    def hover_tooltip(self):
        """Rests the pointer on the icon; answers the geometry of the tooltip wine's notification area then
        shows (a window of its own, below the area, which carries no name: its text is read by looking)."""
        x, y = self.icon_centre()
        _, area_y, _, area_height = self.tray_area()
        self.xdotool("mousemove", x, y)
        self.xdotool("mousemove", x + 1, y)  # a move within the icon, which starts the tooltip's timer
        found = wait_until(lambda: [g for g in self.windows(classname="explorer.exe").values()
                                    if g[1] >= area_y + area_height], 10, what="the icon's tooltip")
        return found[0]

    def left_click_icon(self):
        x, y = self.icon_centre()
        self.xdotool("mousemove", x, y, "click", "1")


def _close(a, b, tolerance=24):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))
