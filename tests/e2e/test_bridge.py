"""The page bridge with the real program: the development daemon's self-test page calls every member of
window.corvaneDesktop (and, on request, the entry point itself) in the main window and posts each outcome to
the daemon, where the test reads it. A window manager runs on the display so that minimizing, maximizing and
moving the window have effects that can be seen from outside.

Two situations of the bridge's own checks cannot be reached with the real program, because the main window
only ever shows pages of the daemon's origin: a page of another port of 127.0.0.1 and the program's own
placeholder page in the main window. Both are covered by the unit tests of the permission check and of the
commands.
"""

import json
import os
import subprocess
import unittest

from harness import E2ETestCase, wait_until

TITLE = "^Corvane Tessel"
WINDOW_COMMANDS = ["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]
PAGE_COMMANDS = ["check_for_updates", "get_start_with_windows", "restart_to_update", "set_start_with_windows",
                 "update_status", "window_close", "window_minimize", "window_toggle_maximize"]


def state(open_page=None):
    """A desktop state that opens the main window; `open_page` makes the dashboard go on to that page."""
    items = [{"type": "normal", "label": "Open Tessel", "enabled": True, "action": "openTessel"},
             {"type": "separator"},
             {"type": "normal", "label": "Quit", "enabled": True, "action": "quit"}]
    value = {"launchedBy": "desktop",
             "desktop": {"tray": {"tone": "online", "tooltip": "Corvane Tessel · ready", "items": items},
                         "sessionsRunning": 0,
                         "window": {"layout": "status", "width": 1100, "height": 720, "minWidth": 960,
                                    "minHeight": 600, "resizable": True},
                         "dashboardUrl": "http://127.0.0.1:1/dashboard"}}
    if open_page:
        value["openPage"] = open_page
    return value


class BridgeTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.home = self.session.path("tessel-home")
        os.makedirs(self.home)
        self.daemon = self.session.dev_daemon(self.home)
        self.session.start_window_manager()

    # -- helpers

    def xprop(self, *args):
        return subprocess.run(["xprop", *map(str, args)], env=self.session.env, capture_output=True, text=True,
                              timeout=15).stdout

    def main_window(self, timeout=20.0):
        def find():
            out = self.session.desktop.xdotool("search", "--onlyvisible", "--name", TITLE, check=False)
            return int(out.split()[0]) if out.split() else None
        return wait_until(find, timeout, what="the main window")

    def daemon_log(self):
        with open(os.path.join(self.home, "daemon.log"), encoding="utf-8") as f:
            return f.read()

    def net_state(self, window):
        return self.xprop("-id", window, "_NET_WM_STATE")

    def launch(self, page=None, env=None):
        with open(os.path.join(self.home, "dev-daemon.json"), "w", encoding="utf-8") as f:
            json.dump({"initialState": state(page)}, f)
        return self.session.launch(self.session.program, env={**self.session.daemon_env(self.home), **(env or {})})

    def results(self, timeout=30.0):
        """The page's results by member, once it posted "done"."""
        def finished():
            posted = self.daemon.received()["pageResults"]
            return posted if any(r["member"] == "done" for r in posted) else None
        return {r["member"]: r for r in wait_until(finished, timeout, what="the self-test page to finish")}

    def assert_answered(self, results, member, value):
        self.assertTrue(results[member]["ok"], results[member])
        self.assertEqual(results[member]["value"], value)

    # -- the daemon's own page

    def test_daemon_page_reads_and_sets_start_with_the_desktop_and_update_status(self):
        program = self.launch("/selftest-page?also=startWithWindows.set")
        results = self.results()
        self.assert_answered(results, "startWithWindows.get", False)
        self.assert_answered(results, "startWithWindows.set", True)
        autostart = os.path.join(self.session.path("config"), "autostart")
        self.assertTrue(os.listdir(autostart), "no autostart entry was written")
        self.assertTrue(results["updates.status"]["ok"], results["updates.status"])
        self.assertIn(results["updates.status"]["value"], [{"state": "unavailable"}, {"state": "idle"}])
        # The check is the updates work's; here it only must have passed both checks of the bridge.
        check = results["updates.check"]
        self.assertNotIn(check.get("error"), ["Not Tessel's page", "Command check_for_updates not allowed by ACL"])
        self.assertIsNone(program.returncode)

    def test_daemon_page_maximizes_the_window(self):
        self.launch("/selftest-page?also=window.toggleMaximize")
        window = self.main_window()
        self.assert_answered(self.results(), "window.toggleMaximize", None)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self.net_state(window), 10, what="a maximized window")
        geometry = self.session.desktop.geometry(window)
        self.assertEqual(geometry["width"], 1920)
        self.assertGreater(geometry["height"], 1000)

    def test_daemon_page_minimizes_the_window(self):
        self.launch("/selftest-page?also=window.minimize")
        window = self.main_window()
        self.assert_answered(self.results(), "window.minimize", None)
        wait_until(lambda: "Iconic" in self.xprop("-id", window, "WM_STATE"), 10, what="a minimized window")

    def test_daemon_page_closes_the_window_and_the_program_stays_in_the_tray(self):
        program = self.launch("/selftest-page?also=window.close")
        self.main_window()
        # The page goes with the window, so the answer to the close call may never be posted.
        wait_until(lambda: not self.session.desktop.xdotool("search", "--onlyvisible", "--name", TITLE,
                                                            check=False).split(), 10, what="no main window")
        self.session.tray_of(program)
        self.assertIsNone(program.returncode)

    def test_daemon_page_entry_point_checks_every_call(self):
        # No argument object for set_start_with_windows: the argument error; names without a grant: refused.
        self.launch("/selftest-page?invoke=set_start_with_windows,plugin:event|listen,not_a_command,"
                    "plugin:window|internal_toggle_maximize")
        window = self.main_window()
        results = self.results()
        self.assertFalse(results["invoke:set_start_with_windows"]["ok"])
        self.assertIn("enabled", results["invoke:set_start_with_windows"]["error"])
        for name in ["plugin:event|listen", "not_a_command"]:
            self.assertEqual(results["invoke:" + name], {"member": "invoke:" + name, "ok": False, "page": results[
                "invoke:" + name]["page"], "error": f"Command {name} not allowed by ACL"})
        # The framework's maximise toggle is handled by the layer itself, without the page commands' guard.
        self.assert_answered(results, "invoke:plugin:window|internal_toggle_maximize", None)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self.net_state(window), 10, what="a maximized window")

    # -- drag regions

    def test_drag_region_moves_the_window_and_a_double_press_toggles_maximize(self):
        self.launch()
        window = self.main_window()
        desktop = self.session.desktop
        wait_until(lambda: "GET /favicon.ico" in self.daemon_log(), 20, what="the dashboard to load")
        before = desktop.geometry(window)
        # Dragged as a hand would: the move starts with the first motion, and the pointer keeps
        # moving while the window manager takes it over.
        desktop.xdotool("mousemove", "--window", window, 200, 18, "mousedown", 1)
        for _ in range(6):
            desktop.xdotool("mousemove_relative", "--sync", 15, 10, "sleep", "0.1")
        desktop.xdotool("mouseup", 1)
        wait_until(lambda: desktop.geometry(window)["x"] != before["x"], 10, what="the window to move")
        desktop.xdotool("mousemove", "--window", window, 200, 18, "click", "--repeat", 2, "--delay", 80, 1)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in self.net_state(window), 10, what="a maximized window")
        # Presses that follow within the double-click time count on as a third and fourth click; a
        # hand would pause before the next double press.
        desktop.xdotool("sleep", "0.8", "mousemove", "--window", window, 200, 18, "click", "--repeat", 2, "--delay",
                        80, 1)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in self.net_state(window), 10,
                   what="the window back to its size")

    # -- a page of the daemon reached through "localhost"

    def test_page_reached_through_localhost_gets_no_object_and_every_call_is_refused(self):
        with open(os.path.join(self.home, "dev-daemon.json"), "w", encoding="utf-8") as f:
            json.dump({"initialState": state("/selftest-page?invoke=" + ",".join(PAGE_COMMANDS + WINDOW_COMMANDS))},
                      f)
        node = self.session.launch(self.session.node, [self.session.dev_daemon_script, "daemon", "--home", self.home,
                                                       "--launched-by", "cli"], name="dev-daemon")
        self.daemon.wait_ready()
        # The same daemon, named by the host name localhost in its address file.
        info = self.daemon.info()
        info["url"] = info["url"].replace("127.0.0.1", "localhost")
        with open(os.path.join(self.home, "daemon.json"), "w", encoding="utf-8") as f:
            json.dump(info, f)
        program = self.session.launch(self.session.program, env={"CORVANE_TESSEL_HOME": self.home})
        results = self.results()
        self.assertEqual(results["corvaneDesktop"]["ok"], False)
        self.assertTrue(results["corvaneDesktop"]["page"].startswith("http://localhost:"), results["corvaneDesktop"])
        for name in PAGE_COMMANDS + WINDOW_COMMANDS:
            self.assertEqual(results["invoke:" + name].get("error"), f"Command {name} not allowed by ACL")
        self.assertIsNone(program.returncode)
        self.assertIsNone(node.returncode)


if __name__ == "__main__":
    unittest.main()
