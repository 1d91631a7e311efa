"""The program on Wayland, as the compositor sees it: weston's headless backend with its desktop shell (a panel
at the top of the output), the program on Qt's Wayland platform. The window's app id names the desktop entry
the install puts in place, and a window as high as the output less the panel still fits: Wayland tells clients
no work area, so the program leaves room for panels itself."""

import json
import os
import re
import shutil
import subprocess

from harness import E2ETestCase, wait_until
from window_scenarios import PAIRING, STATUS, TITLE, state

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
# Less the panel (32 px), this output is lower than the pairing window (760 px): weston then puts the window
# right below the panel, and its bottom off the output unless the program fitted it.
OUTPUT = (1280, 780)
SOCKET = "tessel-wayland"

_VIEW = re.compile(r"View \d+ \(role (?P<role>[^,]*), PID (?P<pid>\d+), surface ID \d+, (?P<label>.*?), 0x[0-9a-f]+\):\n"
                   r"\s*position: \((?P<x>-?\d+), (?P<y>-?\d+)\) -> \((?P<x2>-?\d+), (?P<y2>-?\d+)\)")
_TOPLEVEL = re.compile(r"top-level window '(?P<title>.*)' of (?P<app_id>.*)")


class Wayland(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("weston") or not shutil.which("weston-debug"):
            self.skipTest("weston is not installed")
        self.wayland_env = {"WAYLAND_DISPLAY": SOCKET, "DISPLAY": None, "QT_QPA_PLATFORM": "wayland"}
        # --debug: the scene graph, the compositor's own view of every surface, can be read with weston-debug.
        self.session.launch("/usr/bin/weston", ["--backend=headless-backend.so", f"--width={OUTPUT[0]}",
                                                f"--height={OUTPUT[1]}", f"--socket={SOCKET}", "--idle-time=0",
                                                "--debug"], env={"DISPLAY": None}, name="weston")
        wait_until(lambda: self.panel(), 20, what="weston's desktop shell and its panel")

    def scene(self):
        """The views of weston's scene graph: dicts with "role", "pid", "label" and the corners x, y, x2, y2."""
        env = {**self.session.env, **{k: v for k, v in self.wayland_env.items() if v is not None}}
        env.pop("DISPLAY", None)
        done = subprocess.run(["weston-debug", "scene-graph"], env=env, capture_output=True, text=True, timeout=10)
        views = []
        for m in _VIEW.finditer(done.stdout):
            view = m.groupdict()
            for key in ("pid", "x", "y", "x2", "y2"):
                view[key] = int(view[key])
            views.append(view)
        return views

    def panel(self):
        return next((v for v in self.scene() if v["label"].startswith("panel for output")), None)

    def main_window(self):
        for view in self.scene():
            found = _TOPLEVEL.fullmatch(view["label"])
            if view["role"] == "xdg_toplevel" and found and found["title"] == TITLE:
                return {**view, "app_id": found["app_id"]}
        return None

    def test_the_window_fits_below_the_panel_and_names_the_installed_entry(self):
        home = self.session.path("home", "tessel")
        os.makedirs(home)
        with open(os.path.join(home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": state("Tessel · pairing", PAIRING)}, f)
        program = self.session.launch(self.session.program, [],
                                      env={**self.session.daemon_env(home), **self.wayland_env})
        daemon = self.session.dev_daemon(home).wait_ready()

        # Pairing shows the window at start, as high as the output less room for panels.
        window = wait_until(lambda: (w := self.main_window()) and w["y2"] - w["y"] > 0 and w, 60,
                            what="the compositor to show the main window")
        panel = self.panel()
        height = OUTPUT[1] - 64
        wait_until(lambda: (w := self.main_window()) and (w["x2"] - w["x"], w["y2"] - w["y"]) == (640, height), 20,
                   what=f"the window at 640x{height}")
        window = self.main_window()
        self.assertGreaterEqual(window["y"], panel["y2"], "the window lies under the panel")
        self.assertLessEqual(window["y2"], OUTPUT[1], "the window's bottom is off the output")
        # Compositors and docks find the window's name and icon by its app id: the installed desktop entry's.
        self.assertEqual(window["app_id"], "app.corvane.tessel")
        self.assertTrue(os.path.exists(os.path.join(SOURCE, "assets", window["app_id"] + ".desktop.in")))

        # Another layout is fitted the same way: its width as asked, its height to the room left.
        daemon.set_state(state("Tessel · ready", STATUS))
        wait_until(lambda: (w := self.main_window()) and (w["x2"] - w["x"], w["y2"] - w["y"]) == (1100, height), 20,
                   what="the window at the status size")
        self.assertLessEqual(self.main_window()["y2"], OUTPUT[1])
        self.assertTrue(program.running)
