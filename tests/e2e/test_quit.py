"""Quitting from the tray while attached: the confirmation for the program's own daemon with running sessions,
and a daemon started from the command line left running."""

import json
import os

import processes
from harness import E2ETestCase, wait_equal, wait_until

CONFIRMATION = "Corvane Tessel"  # the title of the confirmation box


def state(tooltip, sessions, launched_by):
    return {"launchedBy": launched_by,
            "desktop": {"tray": {"tone": "online", "tooltip": tooltip,
                                 "items": [{"type": "normal", "label": "Quit", "enabled": True, "action": "quit"}]},
                        "sessionsRunning": sessions}}


class Quit(E2ETestCase):
    def start(self, first_state, cli_daemon=False):
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": first_state}, f)
        env = self.session.daemon_env(self.home)
        if cli_daemon:
            self.cli = self.session.launch(self.session.node, [self.session.dev_daemon_script, "daemon", "--home",
                                                               self.home, "--launched-by", "cli"], name="cli-daemon")
            self.session.dev_daemon(self.home).wait_ready()
        # --hidden: the only window titled like the confirmation box is the box itself.
        self.program = self.session.launch(self.session.program, ["--hidden"], env=env)
        self.tray = self.session.tray_of(self.program)
        self.daemon = self.session.dev_daemon(self.home).wait_ready()
        wait_equal(lambda: self.tray.tooltip(), first_state["desktop"]["tray"]["tooltip"], 10, "the tray tooltip")

    def test_quit_with_running_sessions_asks_first_and_cancel_keeps_everything(self):
        self.start(state("Tessel · 2 editors", 2, "desktop"))
        daemon_pid = self.daemon.pid
        desktop = self.session.desktop

        self.tray.click("Quit")
        desktop.answer_message_box(CONFIRMATION, ["Escape"])  # Cancel
        self.assertTrue(self.program.running)
        self.assertEqual(self.daemon.received()["shutdowns"], 0)
        self.assertTrue(processes.is_alive(daemon_pid))
        self.tray.click("Quit")  # the tray still works, and asks again
        box = desktop.wait_for_window(CONFIRMATION)
        desktop.close(box)  # closing the box counts as Cancel
        desktop.wait_window_gone(CONFIRMATION)
        self.assertEqual(self.daemon.received()["shutdowns"], 0)
        self.assertTrue(self.program.running)

        self.tray.click("Quit")
        desktop.answer_message_box(CONFIRMATION, ["Return"])  # the "Quit" button
        self.assertEqual(self.program.wait(20), 0)
        wait_until(lambda: not processes.is_alive(daemon_pid), 10, what="the daemon to end")
        lines = self.session.log_lines(self.home)
        self.assertIn("[daemon] POST /api/shutdown 204", "\n".join(lines))
        self.assertIn("[app] stopping Corvane Tessel", "\n".join(lines))

    def test_quit_leaves_a_daemon_started_from_the_command_line_running(self):
        self.start(state("Tessel · from the CLI", 3, "cli"), cli_daemon=True)
        self.tray.click("Quit")
        self.assertEqual(self.program.wait(10), 0)
        self.assertEqual(self.session.desktop.windows(CONFIRMATION), [])
        self.assertTrue(self.cli.running)
        self.assertEqual(self.daemon.received()["shutdowns"], 0)
