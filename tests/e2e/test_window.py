"""The main window on the daemon's page: opened by the first state with a window part, sized and centred,
fitted to a small screen, closed to the tray and opened again; with the measurements of its cost."""

import os
import sys
import time
import unittest

import processes
from harness import wait_equal, wait_until
from window_scenarios import PAIRING, STATUS, TITLE, WindowCase, state

MIB = 2**20


class MainWindow(WindowCase):
    def renderers(self):
        return self.processes_with("--type=renderer")

    def test_a_status_state_opens_the_window_on_the_page_and_closing_it_keeps_the_program(self):
        self.start(state("Tessel · starting"))  # no window part yet: the start-up task keeps waiting
        desktop = self.session.desktop
        pss_tray = self.program_pss()
        self.assertEqual((desktop.windows(TITLE), self.page_loads()), ([], 0))

        self.daemon.set_state(state("Tessel · ready", STATUS))
        asked = time.monotonic()
        wait_until(self.page_loads, 30, what="the window to load the daemon's page")
        loaded = time.monotonic()
        window = desktop.wait_for_window(TITLE)
        self.assertEqual(desktop.geometry(window), self.expected_geometry(1100, 720))
        self.assertEqual(desktop.size_hints(window).get("min"), (960, 600))
        # The web engine's start-up report is no message for the user's terminal.
        self.assertNotIn("qt.webenginecontext", self.program.stderr_text())
        # Docks find the window's name and icon by its class: the installed desktop entry's StartupWMClass.
        self.assertEqual(desktop.property(window, "WM_CLASS")[1].split(b"\0")[1], b"app.corvane.tessel")
        pss_window = self.program_pss()

        # The same layout with other sizes leaves the window alone; a new layout resizes and centres it.
        self.daemon.set_state(state("Tessel · other sizes", {**STATUS, "width": 1200, "height": 800}))
        self.wait_tooltip("Tessel · other sizes")
        self.daemon.set_state(state("Tessel · pairing", PAIRING))
        wait_equal(lambda: desktop.geometry(window), self.expected_geometry(640, 760), 10, "the pairing size")
        self.assertEqual(desktop.size_hints(window), {"min": (640, 760), "max": (640, 760)})
        self.assertEqual(self.page_loads(), 1)  # a new state does not reload the page
        self.assertEqual(len(self.renderers()), 1)

        desktop.close(window)
        desktop.wait_window_gone(TITLE)
        # The renderer goes with the window, and the web-view process that hosted it with it.
        wait_until(lambda: self.renderers() == [], 15, what="the renderer process to end")
        wait_until(lambda: self.web_view_processes() == [], 15, what="the web-view process to end")
        pss_closed = self.program_pss()
        self.assertTrue(self.program.running)

        # Opened again from the tray, at the current spec (pairing), on the daemon's page.
        self.tray.click("Open Tessel")
        window = desktop.wait_for_window(TITLE, 20)
        wait_equal(lambda: desktop.geometry(window), self.expected_geometry(640, 760), 10, "the reopened size")
        wait_equal(self.page_loads, 2, 20, "the reopened window to load the page")

        seconds_to_tray = self.session.seconds_to_tray(self.program)
        print(f"\nmeasure: {seconds_to_tray * 1000:.0f} ms from process start to tray registration (attached)"
              f"\nmeasure: {(loaded - asked) * 1000:.0f} ms from the first state with a window part to GET / "
              f"(first window, web engine cold)"
              f"\nmeasure: PSS without the daemon: tray only {pss_tray / MIB:.1f} MiB, window open "
              f"{pss_window / MIB:.1f} MiB, window closed {pss_closed / MIB:.1f} MiB", file=sys.stderr)


class SmallScreen(WindowCase):
    screen = "1280x720x24"

    def test_a_window_larger_than_the_screen_is_fitted_to_it(self):
        big = {"layout": "status", "width": 1600, "height": 1000, "minWidth": 1400, "minHeight": 600,
               "resizable": True}
        self.start(state("Tessel · big", big))
        window = self.session.desktop.wait_for_window(TITLE, 30)
        wait_equal(lambda: self.session.desktop.geometry(window), self.expected_geometry(1280, 720), 10,
                   "the fitted size")
        self.assertEqual(self.session.desktop.size_hints(window).get("min"), (1280, 600))


@unittest.skipUnless(os.getuid() == 0, "runs only as root")
class RootWithoutSandbox(WindowCase):
    def test_the_window_is_refused_with_a_logged_reason_and_the_program_goes_on(self):
        # Without the web engine's sandbox switch, which every other test sets.
        self.start(state("Tessel · ready", STATUS), env={"QTWEBENGINE_DISABLE_SANDBOX": None})
        refused = ("[app] couldn't open the window: runtime error: the web view does not run as root with its "
                   "sandbox on; set QTWEBENGINE_DISABLE_SANDBOX=1 to run it without")
        self.session.wait_for_log(self.home, refused, 30)
        self.tray.click("Open Tessel")
        wait_until(lambda: sum(line.endswith(refused) for line in self.session.log_lines(self.home)) == 2, 10,
                   what="the second refusal")
        self.assertEqual((self.session.desktop.windows(TITLE), self.page_loads()), ([], 0))
        daemon_pid = self.daemon.pid
        self.tray.click("Quit")
        self.assertEqual(self.program.wait(20), 0)
        wait_until(lambda: not processes.is_alive(daemon_pid), 10, what="the daemon to end")
