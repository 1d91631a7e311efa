"""What a busy or stopped web-view process does to the rest of the program, seen from where the user stands:
the tray is read over D-Bus (as a tray host reads it) while the daemon's page floods the program with calls,
and while the web-view process is stopped (SIGSTOP) with calls in flight; and the first Open Tessel after the
process stopped brings a working window. The page is driven through the web engine's debugging port."""

import os
import signal
import sys
import threading
import time

from gi.repository import GLib

import devtools
import processes
from harness import wait_until
from window_scenarios import STATUS, TITLE, WindowCase, state

BURST = 50000
IN_FLIGHT = 200
# A tray host gives up on a read after 5 s; a tray that answers within this is not held up.
READ_LIMIT = 2.0

# Starts `count` calls of updates.status at once; window.burst counts the answers.
START_BURST = """(() => {
  const b = window.burst = {answered: 0, statuses: 0};
  for (let i = 0; i < %d; i++) {
    window.corvaneDesktop.updates.status().then(
      (v) => { b.answered++; if (v && typeof v.state === 'string') b.statuses++; },
      () => { b.answered++; });
  }
  return true;
})()"""

# Keeps `count` calls in flight: each answer starts the next one.
KEEP_IN_FLIGHT = """(() => {
  const f = window.flight = {answered: 0};
  const one = () => window.corvaneDesktop.updates.status().finally(() => { f.answered++; one(); });
  for (let i = 0; i < %d; i++) one();
  return true;
})()"""


class WebViewStalls(WindowCase):
    def setUp(self):
        super().setUp()
        self.start_with_page(state("Tessel · ready", STATUS))
        (self.helper,) = wait_until(self.web_view_processes, 10, what="the web-view process")

    def read_tray(self):
        """Seconds one read of the tray's tooltip took; a read the tray never answered counts as 5 s."""
        started = time.monotonic()
        try:
            self.tray.tooltip()
        except GLib.Error:
            return 5.0
        return time.monotonic() - started

    def lost_lines(self):
        return [line for line in self.session.log_lines(self.home) if "[app] the window closed: " in line]

    def test_a_burst_of_page_calls_leaves_the_tray_answering(self):
        reads = []
        done = threading.Event()

        def read_all_along():
            while not done.is_set():
                reads.append(self.read_tray())
        reader = threading.Thread(target=read_all_along)
        reader.start()
        try:
            started = time.monotonic()
            devtools.evaluate(self.page, START_BURST % BURST, timeout=60)
            wait_until(lambda: devtools.value(self.page, "window.burst.answered") == BURST, 120,
                       what="every call of the burst to be answered")
            took = time.monotonic() - started
        finally:
            done.set()
            reader.join()
        self.assertEqual(devtools.value(self.page, "window.burst.statuses"), BURST, "every call had its status")
        reads.sort()
        print(f"\nmeasure: {BURST} page calls answered in {took:.1f} s; {len(reads)} tray reads meanwhile: "
              f"median {reads[len(reads) // 2] * 1000:.0f} ms, slowest {reads[-1] * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(reads[-1], READ_LIMIT)
        self.assertTrue(self.program.running)

    def test_a_stopped_web_view_process_with_calls_in_flight_leaves_the_tray_answering_and_is_ended(self):
        devtools.evaluate(self.page, KEEP_IN_FLIGHT % IN_FLIGHT)
        wait_until(lambda: devtools.value(self.page, "window.flight.answered") > 5 * IN_FLIGHT, 30,
                   what="the calls to flow")
        engine = processes.descendants(self.helper)
        os.kill(self.helper, signal.SIGSTOP)
        stopped = time.monotonic()
        reads = []
        # Noticed while nothing is asked of the window: by the pings, within their interval and bound.
        while not self.lost_lines():
            self.assertLess(time.monotonic() - stopped, 30, "the stopped web-view process went unnoticed")
            reads.append(self.read_tray())
        noticed = time.monotonic() - stopped
        for _ in range(10):
            reads.append(self.read_tray())
        wait_until(lambda: not processes.is_alive(self.helper), 15, what="the stopped web-view process to be ended")
        for pid in engine:
            wait_until(lambda: not processes.is_alive(pid), 15, what=f"the web engine's process {pid} to end")
        self.session.desktop.wait_window_gone(TITLE, 20)
        print(f"\nmeasure: web-view process stopped with {IN_FLIGHT} calls in flight: noticed after {noticed:.1f} s; "
              f"slowest of {len(reads)} tray reads meanwhile {max(reads) * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(max(reads), READ_LIMIT)
        self.assertEqual(self.lost_lines()[0].split(" ", 1)[1],
                         "[app] the window closed: the web view's process stopped answering")
        self.assertEqual(len(self.lost_lines()), 1)
        self.assertTrue(self.program.running)

    def test_the_first_open_after_the_web_view_process_stopped_brings_a_working_window(self):
        os.kill(self.helper, signal.SIGSTOP)
        clicked = time.monotonic()
        self.tray.click("Open Tessel")

        def new_window():
            helpers = [pid for pid in self.web_view_processes() if pid != self.helper]
            windows = self.session.desktop.windows(TITLE)
            return helpers and any(self.session.desktop.property(w, "_NET_WM_PID")[1] == helpers for w in windows)
        wait_until(new_window, 30, what="a window of a new web-view process")
        wait_until(lambda: self.page_loads() == 2, 30, what="the new window to ask for the daemon's page")
        opened = time.monotonic() - clicked
        print(f"\nmeasure: first Open Tessel after the web-view process stopped: a new window in {opened:.1f} s",
              file=sys.stderr)
        self.assertLess(opened, 15)
        # It works: its page is the daemon's and answers through the bridge.
        page = devtools.wait_for_page(self.port)
        devtools.wait_for_document(page, self.info["url"] + "/")
        self.assertEqual(devtools.value(page, "typeof window.corvaneDesktop"), "object")
        wait_until(lambda: not processes.is_alive(self.helper), 15, what="the stopped web-view process to be ended")
        lines = self.session.log_lines(self.home)
        self.assertEqual([line.split(" ", 1)[1] for line in lines if "[app] the window closed: " in line
                          or "[app] couldn't open the window" in line],
                         ["[app] the window closed: the web view's process stopped answering"])
        self.assertEqual(len(self.session.desktop.windows(TITLE)), 1)
