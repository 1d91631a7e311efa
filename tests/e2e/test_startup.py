"""Start-up of the real program: the offline tray before any daemon answers, the start-up line, a single
running instance and quitting from the tray."""

import fcntl
import json
import os
import re
import socket
import subprocess
import sys
import time

from harness import E2ETestCase, wait_until

# A daemon that never writes its files: the program stays on its offline view (for 30 s, then it gives up
# with its start-failure dialog, which these tests never reach).
NEVER_ANSWER = {"DEV_DAEMON_SCENARIO": json.dumps({"neverAnswer": True})}

OFFLINE_MENU = [
    # label, enabled, has an icon, separator
    ("Corvane Tessel not answering", False, True, False),
    ("Reconnecting\u2026", False, False, False),
    ("", True, False, True),
    ("Quit", True, False, False),
]


def qt_runtime_version(program):
    """The version of the Qt core library the program loads, from its file name (libQt6Core.so.6.4.2)."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    path = next(line.split("=>")[1].split()[0] for line in out.splitlines() if "libQt6Core.so" in line)
    return re.search(r"libQt6Core\.so\.(\d+\.\d+\.\d+)$", os.path.realpath(path)).group(1)


class Startup(E2ETestCase):
    def launch(self, home, *args):
        return self.session.launch(self.session.program, args, env={**self.session.daemon_env(home), **NEVER_ANSWER})

    def test_first_start_shows_the_offline_view_and_creates_the_home_with_the_start_up_line(self):
        home = self.session.path("home", "missing", "tessel")  # neither folder exists yet
        self.assertFalse(os.path.exists(os.path.dirname(home)))
        program = self.launch(home, "--hidden")
        tray = self.session.tray_of(program)

        self.assertEqual(tray.tooltip(), "Corvane Tessel · not answering")
        self.assertEqual([(e.label, e.enabled, e.has_icon, e.is_separator) for e in tray.menu()], OFFLINE_MENU)
        self.assertEqual(tray.status(), "Active")

        lines = wait_until(lambda: self.session.log_lines(home), 5, what="daemon.log")
        version = qt_runtime_version(self.session.program)
        self.assertRegex(lines[0], r"^\d+ \[app\] corvane tessel app 0\.1\.6 \(qt " + re.escape(version) + r"\)$")
        self.assertTrue(os.path.isdir(home))
        self.assertTrue(program.running)
        # The tray's images (the offline dot in the menu) need none of Qt's image-format plugins, which would
        # stay loaded with their libraries for as long as the program runs.
        with open(f"/proc/{program.pid}/maps") as maps:
            plugins = sorted({line.split()[-1] for line in maps if "/imageformats/" in line})
        self.assertEqual(plugins, [])

        seconds = self.session.seconds_to_tray(program)
        daemon = self.session.wait_for_log(home, "[daemon] scenario: never answering")
        self.assertTrue(daemon)
        print(f"\nmeasure: {seconds * 1000:.0f} ms from process start to tray registration (offline, hidden)",
              file=sys.stderr)

    def test_a_second_launch_exits_0_and_quit_ends_the_first_with_0(self):
        home = self.session.path("home", "tessel")
        first = self.launch(home, "--hidden")
        tray = self.session.tray_of(first)
        for args in ((), ("--hidden",)):
            with self.subTest(args=args):
                second = self.launch(home, *args)
                self.assertEqual(second.wait(15), 0)
                self.assertTrue(first.running)
                self.assertEqual(self.session.tray.registered(), [tray.service + tray.path])
        # The second launches handed over and ended before their setup: one start-up line only.
        self.assertEqual(sum("corvane tessel app" in line for line in self.session.log_lines(home)), 1)
        self.assertEqual(tray.tooltip(), "Corvane Tessel · not answering")

        tray.click("Quit")
        self.assertEqual(first.wait(10), 0)
        wait_until(lambda: self.session.tray.registered() == [], 5, what="the tray item to go")

    def instance_dir(self):
        return os.path.join(self.session.env["XDG_RUNTIME_DIR"], f"app.corvane.tessel-{os.getuid()}")

    def test_a_launch_is_confirmed_at_once_while_idle_peers_hold_the_single_instance_socket(self):
        home = self.session.path("home", "tessel")
        first = self.launch(home, "--hidden")
        self.session.tray_of(first)
        peers = []
        for _ in range(5):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            peer.connect(os.path.join(self.instance_dir(), "instance.sock"))
            self.addCleanup(peer.close)
            peers.append(peer)
        started = time.monotonic()
        second = self.launch(home)
        self.assertEqual(second.wait(15), 0)
        seconds = time.monotonic() - started
        self.assertNotIn("did not confirm", second.stderr_text())
        self.assertLess(seconds, 2.0, "the launch waited behind the idle peers")
        self.assertTrue(first.running)
        print(f"\nmeasure: {seconds * 1000:.0f} ms for a launch confirmed beside 5 idle peers", file=sys.stderr)

    def test_a_launch_says_what_it_waits_for_while_another_holds_the_launch_lock(self):
        home = self.session.path("home", "tessel")
        first = self.launch(home, "--hidden")
        self.session.tray_of(first)
        lock_path = os.path.join(self.instance_dir(), "instance.lock")
        with open(lock_path, "r+b") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # a launch that stopped while it held the lock
            second = self.launch(home)
            wait_until(lambda: "waiting up to 10 s for another launch of this program, which holds "
                       f"{lock_path}\n" in second.stderr_text(), 5, what="the launch to say what it waits for")
            self.assertTrue(second.running)
        # Once the lock is free the launch goes on and is handed over.
        self.assertEqual(second.wait(10), 0)
        self.assertNotIn("did not confirm", second.stderr_text())
        self.assertTrue(first.running)

    def test_without_a_runtime_folder_a_folder_another_user_made_in_tmp_keeps_nothing_from_starting(self):
        # What any local user can make first: the name a fallback in the shared /tmp would take.
        in_tmp = f"/tmp/app.corvane.tessel-{os.getuid()}"
        if os.path.lexists(in_tmp):
            self.skipTest(f"{in_tmp} exists already")
        os.mkdir(in_tmp)
        self.addCleanup(os.rmdir, in_tmp)
        os.chmod(in_tmp, 0o777)
        if os.getuid() == 0:
            os.chown(in_tmp, 65534, 65534)
        home = self.session.path("home", "tessel")
        env = {**self.session.daemon_env(home), **NEVER_ANSWER, "XDG_RUNTIME_DIR": None}
        first = self.session.launch(self.session.program, ["--hidden"], env=env)
        self.session.tray_of(first)
        second = self.session.launch(self.session.program, [], env=env)
        self.assertEqual(second.wait(15), 0)
        self.assertNotIn("did not confirm", second.stderr_text())
        self.assertTrue(first.running)
        # The private folder lies in the user's own cache folder.
        cache = self.session.env["XDG_CACHE_HOME"]
        self.assertTrue(os.path.exists(os.path.join(cache, f"app.corvane.tessel-{os.getuid()}", "instance.sock")))
        self.assertEqual(os.listdir(in_tmp), [])

    def test_a_program_that_cannot_reach_the_desktop_logs_why_and_ends_with_101(self):
        cases = [("no display", {"DISPLAY": None}, "could not connect to display"),
                 ("no platform plugin", {"QT_QPA_PLATFORM": "no-such-platform"},
                  'Could not find the Qt platform plugin "no-such-platform"')]
        for name, env, cause in cases:
            with self.subTest(name):
                home = self.session.path("home", name.replace(" ", "-"))
                program = self.session.run(self.session.program, [], env={**self.session.daemon_env(home), **env},
                                           timeout=30, name=name.replace(" ", "-"))
                self.assertEqual(program.returncode, 101)
                log = "\n".join(self.session.log_lines(home))
                # The fatal-error hook's line, spanning the lines of the platform's description; nothing before it.
                self.assertRegex(log, r"^\d+ \[app\] panic: Corvane Tessel couldn't start: ")
                self.assertIn(cause, log)
                self.assertIn("Corvane Tessel couldn't start: ", program.stderr_text())
                self.assertNotIn("[daemon]", log)  # no setup step, no daemon
                self.assertFalse(os.path.exists(os.path.join(home, "daemon.json")))
