"""Whether the main window opens at start: a hidden start opens it for pairing only; later it opens from the
tray and from a second launch."""

import time

from harness import wait_equal
from window_scenarios import PAIRING, STATUS, TITLE, WindowCase, state

# How long a window that should not open is given to show up anyway. Opening one takes well under a second
# here, so a window the program wrongly opens at start is seen.
NOT_OPENING_SECONDS = 3.0


class HiddenStart(WindowCase):
    def assert_no_window_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual((self.session.desktop.windows(TITLE), self.page_loads()), ([], 0))
            time.sleep(0.1)

    def test_pairing_opens_the_window_although_hidden(self):
        self.start(state("Tessel · pairing", PAIRING), "--hidden")
        desktop = self.session.desktop
        window = desktop.wait_for_window(TITLE, 30)
        wait_equal(lambda: desktop.geometry(window), self.expected_geometry(640, 760), 10, "the pairing size")
        self.assertEqual(desktop.size_hints(window), {"min": (640, 760), "max": (640, 760)})
        wait_equal(self.page_loads, 1, 20, "the window to load the daemon's page")

    def test_status_keeps_it_closed_until_the_tray_or_a_second_launch_opens_it(self):
        self.start(state("Tessel · ready", STATUS), "--hidden")
        desktop = self.session.desktop
        self.assert_no_window_for(NOT_OPENING_SECONDS)

        # A second launch, hidden or not, shows the running program's window once a daemon is attached.
        second = self.session.launch(self.session.program, ["--hidden"], env=self.session.daemon_env(self.home))
        self.assertEqual(second.wait(15), 0)
        window = desktop.wait_for_window(TITLE, 30)
        wait_equal(lambda: desktop.geometry(window), self.expected_geometry(1100, 720), 10, "the status size")
        wait_equal(self.page_loads, 1, 20, "the window to load the daemon's page")

        desktop.close(window)
        desktop.wait_window_gone(TITLE)
        self.tray.click("Open Tessel")
        window = desktop.wait_for_window(TITLE, 30)
        wait_equal(lambda: desktop.geometry(window), self.expected_geometry(1100, 720), 10, "the status size")
        wait_equal(self.page_loads, 2, 20, "the new window to load the page")
        self.assertEqual(len(desktop.windows(TITLE)), 1)
        self.assertTrue(self.program.running)
