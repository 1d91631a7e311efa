"""The program attached to the development daemon it starts: the tray follows the daemon's states, its menu
entries post their actions, and the daemon ending on its own request ends the program."""

import json
import os
import sys
import time
import unittest

from harness import E2ETestCase, wait_equal, wait_until
from processes import is_alive
from tray_views import SEPARATOR, checkbox, normal, state

MENU = [
    normal("Hosting for 2 editors", icon="online", enabled=False),
    checkbox("Pause hosting", "togglePause", checked=True),
    SEPARATOR,
    normal("Pair a new editor", "pair", enabled=False),
    normal("Update host", "updateHost"),
    normal("A note without action"),
    normal("Dashboard", "openDashboard"),
    SEPARATOR,
    normal("Quit", "quit"),
]


def seen(entry):
    """What a user sees of a menu entry: label, enabled, check mark, status dot."""
    if entry.is_separator:
        return "-"
    mark = {"checkmark": "[x]" if entry.checked else "[ ]"}.get(entry.toggle_type, "")
    return (entry.label, entry.enabled, mark, entry.has_icon)


EXPECTED_MENU = [
    ("Hosting for 2 editors", False, "", True),
    ("Pause hosting", True, "[x]", False),
    "-",
    ("Pair a new editor", False, "", False),
    ("Update host", True, "", False),
    ("A note without action", True, "", False),
    ("Dashboard", True, "", False),
    "-",
    ("Quit", True, "", False),
]


class DaemonLink(E2ETestCase):
    def start(self, *args, scenario=None):
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)
        if scenario is not None:
            with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
                json.dump(scenario, f)
        self.program = self.session.launch(self.session.program, ["--hidden", *args],
                                           env=self.session.daemon_env(self.home))
        self.tray = self.session.tray_of(self.program)
        self.daemon = self.session.dev_daemon(self.home).wait_ready()

    def wait_tooltip(self, text, timeout=10.0):
        wait_equal(lambda: self.tray.tooltip(), text, timeout, "the tray tooltip")

    def test_tray_follows_the_daemons_states(self):
        self.start()
        self.wait_tooltip("Corvane Tessel · ready")  # the demo's first state

        self.daemon.set_state(state("Tessel · paused by a test", MENU, tone="attention"))
        self.wait_tooltip("Tessel · paused by a test")
        self.assertEqual([seen(e) for e in self.tray.menu()], EXPECTED_MENU)
        attention_icon = self.tray.icon_pixmaps()

        # Only the check mark changes: the menu is rebuilt with it, the icon stays.
        unchecked = [checkbox("Pause hosting", "togglePause", checked=False) if i == 1 else item
                     for i, item in enumerate(MENU)]
        self.daemon.set_state(state("Tessel · paused by a test", unchecked, tone="attention"))
        wait_equal(lambda: self.tray.entry("Pause hosting").checked, False, 10, "the check mark to clear")
        self.assertEqual(self.tray.icon_pixmaps(), attention_icon)

        # A state without desktop part brings back the offline view, with its grey icon.
        self.daemon.set_state({"launchedBy": "desktop", "desktop": None})
        self.wait_tooltip("Corvane Tessel · not answering")
        self.assertEqual(self.tray.labels(), ["Corvane Tessel not answering", "Reconnecting\u2026", "-", "Quit"])
        offline_icon = self.tray.icon_pixmaps()
        self.assertNotEqual(offline_icon, attention_icon)

        self.daemon.set_state(state("Tessel · empty menu", [], tone="online"))
        self.wait_tooltip("Tessel · empty menu")
        self.assertEqual(self.tray.menu(), [])
        # A malformed state is skipped and the last good one stays.
        self.daemon.set_state({"launchedBy": "desktop", "desktop": {"tray": {"tone": "Online"}}})
        self.session.wait_for_log(self.home, "couldn't read Tessel's state: ")
        self.assertEqual(self.tray.tooltip(), "Tessel · empty menu")
        online_icon = self.tray.icon_pixmaps()
        self.assertEqual(len({repr(i) for i in (online_icon, attention_icon, offline_icon)}), 3)
        self.assertTrue(self.program.running)

    def test_menu_entries_post_their_actions_and_dashboard_opens_in_the_browser(self):
        self.start()
        dashboard = self.daemon.url + "/some/dashboard?tab=hosts"
        self.daemon.set_state(state("Tessel · actions", MENU, dashboardUrl=dashboard))
        self.wait_tooltip("Tessel · actions")

        for label in ("Pause hosting", "Update host", "A note without action"):
            self.tray.click(label)
        # Each click is a task of its own: the two posts may reach the daemon in either order.
        wait_equal(lambda: sorted(self.daemon.received()["actions"]), ["togglePause", "updateHost"], 10,
                   "the daemon to record the actions")
        with self.assertRaisesRegex(AssertionError, "disabled"):
            self.tray.click("Pair a new editor")

        self.tray.click("Dashboard")
        self.assertEqual(self.session.wait_for_opened_url(), dashboard)

        # A refused action is logged and shown in an error box; the program goes on.
        self.daemon.set_config({"actionFailure": {"status": 409, "body": '{"error":"host is busy"}'}})
        self.tray.click("Update host")
        self.session.wait_for_log(self.home, "[app] tray: host is busy")
        self.session.desktop.answer_message_box("Corvane Tessel", ["Return"])
        self.assertEqual(sorted(self.daemon.received()["actions"]), ["togglePause", "updateHost", "updateHost"])
        self.assertEqual(self.session.opened_urls(), [dashboard])
        self.assertTrue(self.program.running)

    def test_the_daemon_stopping_on_its_own_request_ends_the_program_with_0(self):
        self.start()
        self.wait_tooltip("Corvane Tessel · ready")
        daemon_pid = self.daemon.pid
        self.daemon.test("POST", "exit", {"code": 0})
        self.assertEqual(self.program.wait(15), 0)
        self.assertIn("Tessel was asked to stop: quitting", "\n".join(self.session.log_lines(self.home)))
        wait_until(lambda: not is_alive(daemon_pid), 5,
                   what="the daemon to be gone")


    def test_start_with_the_desktop_stays_true_to_the_entry_across_a_daemon_restart(self):
        self.start()
        self.wait_tooltip("Corvane Tessel · ready")
        entry = os.path.join(self.session.path("config"), "autostart", "app.corvane.tessel.desktop")
        self.assertFalse(self.tray.entry("Start with the desktop").checked)
        self.tray.click("Start with the desktop")
        wait_equal(lambda: self.tray.entry("Start with the desktop").checked, True, 10, "the check mark")
        self.assertTrue(os.path.exists(entry))

        # The daemon goes away and the program starts a new one, which knows nothing of the program yet.
        old_pid = self.daemon.pid
        self.daemon.test("POST", "exit", {"code": 1})
        wait_until(lambda: self.daemon.healthy() and self.daemon.pid != old_pid, 20, what="a new daemon")
        wait_until(lambda: len(self.daemon.received()["reports"]) >= 1, 10, what="the program's report")
        wait_equal(lambda: self.tray.entry("Start with the desktop").checked, True, 10,
                   "the check mark after the restart")
        self.tray.click("Start with the desktop")
        wait_equal(lambda: self.tray.entry("Start with the desktop").checked, False, 10, "the check mark to clear")
        self.assertFalse(os.path.exists(entry))
        self.assertTrue(self.program.running)

    @unittest.skipUnless(os.environ.get("TESSEL_E2E_IDLE_CPU"), "set TESSEL_E2E_IDLE_CPU=1 to measure idle CPU (60 s)")
    def test_idle_cpu_while_the_daemon_sends_nothing(self):
        # No states, no keep-alives: the stream stays open and quiet.
        self.start(scenario={"silent": True, "keepAlive": 0})
        self.session.wait_for_log(self.home, "[daemon] event stream 1 opened")
        daemon_pid = self.daemon.pid
        cpu = lambda: self.session.cpu_seconds(self.program, exclude=[daemon_pid])  # noqa: E731
        before = cpu()
        log_before = len(self.session.log_lines(self.home))
        started = time.monotonic()
        window = float(os.environ.get("TESSEL_E2E_IDLE_SECONDS", "60"))
        # A measurement over a fixed window of time, not a wait for a condition; per 5 s slice, so that the
        # cost of the reattach after the 45 s idle limit shows apart from the quiet wait.
        slices = []
        for _ in range(max(1, round(window / 5))):
            mark = cpu()
            time.sleep(window / max(1, round(window / 5)))
            slices.append(cpu() - mark)
        used = cpu() - before
        elapsed = time.monotonic() - started
        lines = self.session.log_lines(self.home)[log_before:]
        print(f"\nmeasure: idle CPU {used:.3f} s over {elapsed:.1f} s attached to a silent daemon; per 5 s: "
              f"{' '.join(f'{s:.2f}' for s in slices)}\n(log lines meanwhile: {lines})", file=sys.stderr)
        self.assertTrue(self.program.running)
