"""The main window lives in a web-view process of its own: the program file started again, ended with the
window, so the program itself never loads the web engine and goes back to its tray's footprint; a web-view
process that is killed, or stops answering, takes only the window with it; and none outlives the program."""

import os
import signal
import sys
import time

import processes
from harness import wait_equal, wait_until
from window_scenarios import PAIRING, STATUS, TITLE, WindowCase, state

MIB = 2**20
ENGINE = "libQt6WebEngineCore"
CYCLES = 10


def maps(pid):
    with open(f"/proc/{pid}/maps") as f:
        return f.read()


def thread_names(pid):
    """The comm of each of the process's threads, the main thread first."""
    names = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=lambda t: (int(t) != pid, int(t))):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().rstrip("\n"))
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return names


class WebViewProcess(WindowCase):
    def open_window(self, tooltip="Tessel · ready", spec=STATUS, loads=1):
        """Opens the main window through a state with a window part; (its X window, its web-view process)."""
        self.daemon.set_state(state(tooltip, spec))
        return self.wait_window(loads)

    def wait_window(self, loads):
        window = self.session.desktop.wait_for_window(TITLE, 30)
        wait_equal(self.page_loads, loads, 30, "the window to ask for the daemon's page")
        (helper,) = wait_until(self.web_view_processes, 10, what="the web-view process")
        return window, helper

    def close_window(self, window, helper):
        """Closes the window as its close button would; waits until it and every process that showed it ended."""
        window_processes = [helper, *processes.descendants(helper)]
        self.session.desktop.close(window)
        self.session.desktop.wait_window_gone(TITLE, 20)
        self.wait_ended(window_processes)

    def wait_ended(self, pids):
        for pid in pids:
            wait_until(lambda: not processes.is_alive(pid), 15, what=f"the window's process {pid} to end")

    def assert_program_without_engine(self, when):
        self.assertNotIn(ENGINE, maps(self.program.pid), f"the program mapped the web engine {when}")

    def window_lost_lines(self):
        return [line for line in self.session.log_lines(self.home) if "[app] the window closed: " in line]

    def reopen_at_pairing_size(self, lost):
        """Opens the window again from the tray after the web-view process `lost` was lost: a new web-view
        process, a window at the current (pairing) spec, and still the one log line of the loss."""
        self.tray.click("Open Tessel")
        window, again = self.wait_window(2)
        self.assertNotEqual(again, lost)
        wait_equal(lambda: self.session.desktop.geometry(window), self.expected_geometry(640, 760), 10,
                   "the pairing size")
        self.assertEqual(len(self.window_lost_lines()), 1)

    def test_the_window_comes_and_goes_with_its_own_process_and_the_program_keeps_its_footprint(self):
        self.start(state("Tessel · starting"))
        # Started to show its window, the program got one ready; with none asked for, that ends again.
        wait_until(lambda: self.web_view_processes() == [], 30, what="the web-view process started ahead to end")
        self.assert_program_without_engine("with the tray only")
        footprint_tray = self.program_pss()

        window, helper = self.open_window()
        self.assertEqual(processes.parent_of(helper), self.program.pid)
        self.assertEqual(os.readlink(f"/proc/{helper}/exe"), os.readlink(f"/proc/{self.program.pid}/exe"))
        self.assertEqual(self.session.desktop.property(window, "_NET_WM_PID")[1], [helper])
        self.assertIn(ENGINE, maps(helper))
        self.assert_program_without_engine("with the window open")
        # The web-view process neither claims the single instance nor writes a start-up line.
        second = self.session.launch(self.session.program, env=self.session.daemon_env(self.home))
        self.assertEqual(second.wait(15), 0)
        self.assertEqual(len(self.session.desktop.windows(TITLE)), 1)
        self.assertEqual(sum("corvane tessel app" in line for line in self.session.log_lines(self.home)), 1)
        footprint_open = self.program_pss()

        footprints = []
        helpers = {helper}
        for cycle in range(1, CYCLES + 1):
            self.close_window(window, helper)
            # The ended web-view process stays a zombie until the program's reader has reaped it.
            wait_equal(lambda: processes.process_tree_without(self.program.pid, [self.daemon.pid]),
                       [self.program.pid], 10, "the program alone")
            footprints.append(self.program_pss())
            self.assert_program_without_engine(f"after close {cycle}")
            self.tray.click("Open Tessel")
            window, helper = self.wait_window(cycle + 1)
            helpers.add(helper)
        self.close_window(window, helper)
        self.assertEqual(len(helpers), CYCLES + 1, "a new web-view process for every window")
        self.assertEqual(self.window_lost_lines(), [], "a closed window is no news")
        self.assertTrue(self.program.running)
        print(f"\nmeasure: PSS without the daemon: tray only {footprint_tray / MIB:.1f} MiB, window open "
              f"{footprint_open / MIB:.1f} MiB, after each close: "
              + ", ".join(f"{f / MIB:.1f}" for f in footprints) + " MiB", file=sys.stderr)

    def test_every_thread_is_named_and_the_web_view_process_shows_as_the_program(self):
        self.start(state("Tessel · ready", STATUS))
        _, helper = self.wait_window(1)
        name = os.path.basename(os.readlink(f"/proc/{self.program.pid}/exe"))[:15]
        self.assertEqual(name, "corvane-tessel")
        # The web-view process, started through /proc/self/exe, shows as the program and not as "exe". Its
        # other threads are the engine's, Qt's and the graphics driver's: a thread they leave unnamed keeps
        # the main thread's name.
        self.assertEqual(thread_names(helper)[0], name)
        # In the program every thread but the main one is named, those that run by now among them.
        main, *others = thread_names(self.program.pid)
        self.assertEqual(main, name)
        self.assertNotIn(name, others, f"an unnamed thread in the program: {others}")
        self.assertLessEqual({"supervision", "update loop", "instance", "event-stream", "wv-reader", "wv-ping"},
                             set(others))

    def test_a_killed_web_view_process_takes_only_the_window(self):
        self.start(state("Tessel · starting"))
        _, helper = self.open_window()
        engine = processes.descendants(helper)
        self.assertTrue(engine, "the web engine's own processes")
        os.kill(helper, signal.SIGKILL)
        self.session.desktop.wait_window_gone(TITLE, 20)
        self.session.wait_for_log(self.home, "[app] the window closed: the web view's process ended unexpectedly "
                                             "(signal 9)")
        self.wait_ended(engine)

        # The tray and the supervision go on.
        self.daemon.set_state(state("Tessel · still here", PAIRING))
        self.wait_tooltip("Tessel · still here")
        self.assertTrue(self.program.running)
        self.assertEqual(len(self.window_lost_lines()), 1)

        self.reopen_at_pairing_size(helper)

    def test_a_web_view_process_that_stops_answering_is_ended_and_the_window_opens_again(self):
        self.start(state("Tessel · starting"))
        _, helper = self.open_window()
        os.kill(helper, signal.SIGSTOP)
        # A new layout: the program asks the window to resize, and gets no answer.
        self.daemon.set_state(state("Tessel · pairing", PAIRING))
        self.wait_tooltip("Tessel · pairing")
        self.session.wait_for_log(self.home, "[app] the window closed: the web view's process stopped answering", 30)
        wait_until(lambda: not processes.is_alive(helper), 15, what="the stopped web-view process to be ended")
        self.session.desktop.wait_window_gone(TITLE, 20)
        self.assertTrue(self.program.running)
        self.reopen_at_pairing_size(helper)

    def show_menu(self):
        """Opens the tray's menu as a host does, choosing nothing."""
        self.tray.about_to_show(0)
        self.tray.event(0, "opened")

    def wait_prepared(self, loads=0):
        """The web-view process started ahead once its web engine runs (the engine's own processes are there),
        having shown nothing and loaded nothing."""
        (helper,) = wait_until(self.web_view_processes, 10, what="a web-view process started ahead")
        wait_until(lambda: processes.descendants(helper), 30, what="the web engine started ahead")
        # Once its engine runs, the process comes to rest: it waits for the window.
        def resting():
            before = processes.cpu_seconds(helper)
            time.sleep(0.5)  # a span to see that its CPU time stays put
            return processes.cpu_seconds(helper) == before
        wait_until(resting, 30, what="the web-view process started ahead to come to rest")
        shown = self.session.desktop.xdotool("search", "--onlyvisible", "--pid", helper, check=False).split()
        self.assertEqual(shown, [], "a window nobody asked for")
        self.assertEqual(self.page_loads(), loads, "a page nobody asked for")
        return helper

    def test_a_shown_menu_starts_the_window_process_ahead_which_the_open_takes_or_which_ends_unused(self):
        self.start(state("Tessel · ready"), "--hidden")
        self.assertEqual(self.web_view_processes(), [])
        self.show_menu()
        prepared = self.wait_prepared()
        self.assertEqual(self.session.desktop.windows(TITLE), [])
        self.tray.click("Open Tessel")
        window, helper = self.wait_window(1)
        self.assertEqual(helper, prepared, "the open took the process started ahead")
        self.assertEqual(self.session.desktop.property(window, "_NET_WM_PID")[1], [prepared])
        self.close_window(window, helper)

        # A menu closed without a choice: what was started ahead ends again, and nothing was shown.
        self.show_menu()
        unused = self.wait_prepared(loads=1)
        started = time.monotonic()
        self.tray.event(0, "closed")
        wait_until(lambda: not processes.is_alive(unused), 20, what="the unused web-view process to end")
        print(f"\nmeasure: a web-view process started for a menu without a choice ended after "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
        self.assertEqual(self.page_loads(), 1)
        self.assertEqual(self.window_lost_lines(), [], "its end is no news")
        self.assertTrue(self.program.running)

    def test_a_process_started_ahead_that_stops_answering_holds_up_neither_the_tray_nor_the_open(self):
        self.start(state("Tessel · ready"), "--hidden")
        self.show_menu()
        stopped = self.wait_prepared()
        os.kill(stopped, signal.SIGSTOP)
        clicked = time.monotonic()
        self.tray.click("Open Tessel")
        self.daemon.set_state(state("Tessel · still here"))
        self.wait_tooltip("Tessel · still here")
        window, helper = self.wait_window(1)
        opened = time.monotonic() - clicked
        print(f"\nmeasure: Open Tessel with the process started ahead stopped: a window in {opened:.1f} s",
              file=sys.stderr)
        self.assertNotEqual(helper, stopped)
        self.assertLess(opened, 15)
        wait_until(lambda: not processes.is_alive(stopped), 15, what="the stopped web-view process to be ended")
        lines = self.session.log_lines(self.home)
        self.assertEqual([line for line in lines if "[app] couldn't open the window" in line], [])
        self.assertEqual(self.window_lost_lines(), [], "no window was lost")
        self.close_window(window, helper)

    def end_program_with_the_window_open(self, end):
        """Opens the window, ends the program with `end`, and waits for every process of the window to end."""
        self.start(state("Tessel · starting"))
        _, helper = self.open_window()
        window_processes = [helper, *processes.descendants(helper)]
        end()
        self.wait_ended(window_processes)

    def test_quitting_ends_the_web_view_process(self):
        def quit_from_the_tray():
            self.tray.click("Quit")
            self.assertEqual(self.program.wait(20), 0)
        self.end_program_with_the_window_open(quit_from_the_tray)

    def test_a_killed_program_takes_its_web_view_process_with_it(self):
        def kill():
            os.kill(self.program.pid, signal.SIGKILL)
            self.program.wait(10)
        self.end_program_with_the_window_open(kill)
