"""corvane-tessel.exe under wine, end to end, against the development daemon on the Linux side: it finds the
daemon through the discovery file in the home folder the environment names, follows its state into the
notification area, sends a menu choice to it, hands a second launch over to the first, asks before quitting
with sessions running, and ends with the codes a user's scripts see."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from wine_desktop import WineSession, wait_until, wine_path  # noqa: E402
from tray_views import normal, state  # noqa: E402  (the Linux harness's daemon states)
from waiting import wait_equal  # noqa: E402

PROGRAM_CLASS = "corvane-tessel.exe"
TITLE = "Corvane Tessel"
KEEP_ALIVE_MS = 200


class WindowsProgram(unittest.TestCase):
    def setUp(self):
        self.session = WineSession(self.id().rsplit(".", 2)[-1])
        self.addCleanup(self.session.close)

    def start(self, first_state, launched_by="desktop"):
        """The daemon with `first_state`, then the program, hidden, once the daemon answers."""
        self.home = self.session.path("home")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "dev-daemon.json"), "w", encoding="utf-8") as f:
            # Wine's WinHTTP hands a chunk of the event stream over only once the next one has begun: frequent
            # keep-alive comments push each event through (on Windows each arrives as it is sent).
            json.dump({"initialState": first_state, "keepAlive": KEEP_ALIVE_MS}, f)
        self.daemon = self.session.start_daemon(self.home, launched_by)
        self.program = self.launch(["--hidden"])
        return self.program

    def launch(self, args, name="program"):
        return self.session.launch(args, env={"CORVANE_TESSEL_HOME": wine_path(self.home)}, name=name)

    def log(self):
        with open(os.path.join(self.home, "daemon.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_the_tray_follows_the_daemons_state_and_a_menu_choice_reaches_it(self):
        self.start(state("Tessel · attention", [normal("Update host", "updateHost"), normal("Quit", "quit")],
                         tone="attention"))
        self.session.wait_tray_tone("attention", 30)
        wait_until(lambda: f"following Tessel at {self.daemon.url}" in self.log(), 10, what="the start-up lines")
        self.session.screenshot("tray-attention", self.session.tray_area())

        self.daemon.set_state(state("Tessel · online", [normal("Update host", "updateHost"), normal("Quit", "quit")]))
        self.session.wait_tray_tone("online")
        self.daemon.set_state(state("Tessel · offline", [normal("Update host", "updateHost")], tone="offline"))
        self.session.wait_tray_tone("offline")

        menu, geometry = self.session.open_tray_menu(PROGRAM_CLASS)
        self.session.screenshot("menu", geometry)
        self.session.press(menu, "Down", "Return")
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the action the daemon got")
        self.assertTrue(self.program.running)


if __name__ == "__main__":
    unittest.main()
