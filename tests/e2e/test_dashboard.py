"""The tray's "openDashboard" with the real program: the daemon's dashboardUrl reaches the desktop's URL opener
(a recording xdg-open) exactly as the daemon wrote it, also when it is no valid URL or one a parser would
rewrite; a text the opener would misread, a missing opener, and the system's opener finding no browser give an
error box."""

import json
import os

from harness import E2ETestCase, wait_equal

ITEMS = [{"type": "normal", "label": "Dashboard", "enabled": True, "action": "openDashboard"}]

# Texts a URL parser refuses (a blank, a bad escape, no scheme) or rewrites (case, escapes, dot segments).
UNCHANGED = [
    "http://127.0.0.1:1/dash board",
    "http://127.0.0.1:1/%zz",
    "HTTP://Example.TEST/%7Euser/./a/../b?q=%41#F",
    "dashboard without scheme",
    "mailto:someone@example.test",
]


def state(tooltip, dashboard):
    return {"launchedBy": "desktop",
            "desktop": {"tray": {"tone": "online", "tooltip": tooltip, "items": ITEMS}, "sessionsRunning": 0,
                        "dashboardUrl": dashboard}}


class Dashboard(E2ETestCase):
    def start(self, env=None):
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": state("Tessel · 0", None)}, f)
        self.program = self.session.launch(self.session.program, ["--hidden"],
                                           env={**self.session.daemon_env(self.home), **(env or {})})
        self.tray = self.session.tray_of(self.program)
        self.daemon = self.session.dev_daemon(self.home).wait_ready()

    def open_dashboard(self, n, dashboard):
        self.daemon.set_state(state(f"Tessel · {n}", dashboard))
        wait_equal(lambda: self.tray.tooltip(), f"Tessel · {n}", 10, "the tray tooltip")
        self.tray.click("Dashboard")

    def test_the_dashboard_address_reaches_the_opener_unchanged(self):
        self.start()
        for n, dashboard in enumerate(UNCHANGED, 1):
            with self.subTest(dashboard):
                self.open_dashboard(n, dashboard)
                wait_equal(lambda: self.session.opened_urls()[n - 1:], [dashboard], 10, "the opener to get it")
        self.assertEqual(self.session.opened_urls(), UNCHANGED)
        self.assertFalse([line for line in self.session.log_lines(self.home) if "[app] tray: " in line])

    def test_an_option_like_address_and_a_missing_opener_give_an_error_box(self):
        # No xdg-open anywhere on the program's PATH.
        empty = self.session.path("empty-bin")
        os.makedirs(empty)
        self.start(env={"PATH": empty})
        desktop = self.session.desktop
        for n, (dashboard, error) in enumerate([
                ("--help", 'not opening --help: it begins with "-", which xdg-open would read as an option'),
                ("http://127.0.0.1:1/dashboard", "couldn't run xdg-open: No such file or directory")], 1):
            with self.subTest(dashboard):
                self.open_dashboard(n, dashboard)
                self.session.wait_for_log(self.home, "[app] tray: " + error)
                box = desktop.wait_for_window("Corvane Tessel")
                self.session.screenshot(f"error-{n}", box)
                desktop.press(box, "Return")
                desktop.wait_window_gone("Corvane Tessel")
        self.assertEqual(self.session.opened_urls(), [])
        self.assertTrue(self.program.running)

    def test_the_system_opener_finding_no_browser_gives_an_error_box(self):
        # The real xdg-open on a desktop with no browser: it prints why and exits non-zero.
        self.start(env={"PATH": "/usr/bin:/bin", "BROWSER": ""})
        self.open_dashboard(1, "http://127.0.0.1:1/dashboard")
        error = ("xdg-open failed (exit code 3): "
                 "xdg-open: no method available for opening 'http://127.0.0.1:1/dashboard'")
        self.session.wait_for_log(self.home, "[app] tray: " + error)
        box = self.session.desktop.wait_for_window("Corvane Tessel")
        self.session.screenshot("no-browser", box)
        self.session.desktop.press(box, "Return")
        self.session.desktop.wait_window_gone("Corvane Tessel")
        self.assertTrue(self.program.running)
