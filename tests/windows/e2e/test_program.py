"""corvane-tessel.exe under wine, end to end, against the development daemon on the Linux side: it finds the
daemon through the discovery file in the home folder the environment names, follows its state into the
notification area, sends a menu choice to it, hands a second launch over to the first, asks before quitting
with sessions running, and ends with the codes a user's scripts see."""

import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from wine_desktop import WineSession, wait_until, wine_path  # noqa: E402
from tray_views import normal, state  # noqa: E402  (the Linux harness's daemon states)
from waiting import wait_equal  # noqa: E402

TITLE = "Corvane Tessel"
KEEP_ALIVE_MS = 200


class ProgramCase(unittest.TestCase):
    """A test's wine session, the daemon it starts and the program started beside it."""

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



class WindowsProgram(ProgramCase):
    def test_the_tray_follows_the_daemons_state_and_a_menu_choice_reaches_it(self):
        self.start(state("Tessel · attention", [normal("Update host", "updateHost"), normal("Quit", "quit")],
                         tone="attention"))
        self.session.wait_tray_tone("attention", 30)
        wait_until(lambda: f"following Tessel at {self.daemon.url}" in self.log(), 10, what="the start-up lines")
        self.session.screenshot("tray-attention", self.session.tray_area())
        self.session.screenshot("tooltip", self.session.hover_tooltip())

        self.daemon.set_state(state("Tessel · online", [normal("Update host", "updateHost"), normal("Quit", "quit")]))
        self.session.wait_tray_tone("online")
        self.daemon.set_state(state("Tessel · offline", [normal("Update host", "updateHost")], tone="offline"))
        self.session.wait_tray_tone("offline")

        menu, geometry = self.session.open_tray_menu()
        self.session.screenshot("menu", geometry)
        self.session.press(menu, "Down", "Return")
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the action the daemon got")
        self.assertTrue(self.program.running)

    def test_a_second_launch_hands_over_to_the_first_and_ends_with_0(self):
        self.start(state("Tessel · online", [normal("Quit", "quit")]))
        self.session.wait_tray_tone("online", 30)
        second = self.launch([], name="second")
        self.assertEqual(second.wait(30), 0)
        self.assertTrue(self.program.running)
        # The first program was asked to show its window; here, with no system web view, it says why it can't.
        wait_until(lambda: "couldn't open the window: couldn't build the window \"main\": the system web view "
                   "(WebView2) is not available on this system" in self.log(), 10, what="the first program's answer")

    def test_quitting_with_sessions_running_asks_first_and_ends_with_0(self):
        sessions = state("Tessel · 2 editors", [normal("Quit", "quit")])
        sessions["desktop"]["sessionsRunning"] = 2
        self.start(sessions)
        self.session.wait_tray_tone("online", 30)

        menu, _ = self.session.open_tray_menu()
        self.session.press(menu, "Down", "Return")
        box, geometry = self.session.wait_for_window(TITLE)
        self.session.screenshot("quit-confirmation", geometry)
        # Cancel is the default button. (Escape would be too on Windows; wine's task dialog ignores it.)
        self.session.press(box, "Return")
        self.session.wait_window_gone(TITLE)
        self.assertTrue(self.program.running)
        self.assertEqual(self.daemon.received()["shutdowns"], 0)

        menu, _ = self.session.open_tray_menu()
        self.session.press(menu, "Down", "Return")
        box, _ = self.session.wait_for_window(TITLE)
        self.session.press(box, "shift+Tab", "Return")  # the "Quit" button, before the default
        self.assertEqual(self.program.wait(30), 0)
        self.assertIn("[app] stopping Corvane Tessel", self.log())
        wait_until(lambda: self.session.daemon_ended(), 10, what="the daemon to end")
        self.assertIn("[daemon] POST /api/shutdown 204", self.session.daemon_output())

    def test_a_daemon_that_cannot_be_started_shows_why_and_ends_with_1(self):
        self.home = self.session.path("home")
        program = self.session.launch(["--hidden"], name="program", env={
            "CORVANE_TESSEL_HOME": wine_path(self.home),
            "CORVANE_TESSEL_NODE": wine_path(self.session.path("no-such-node.exe"))})
        box, geometry = self.session.wait_for_window("Corvane Tessel couldn't start", timeout=30)
        self.session.screenshot("start-failure", geometry)
        self.assertTrue(program.running)
        self.session.press(box, "Return")
        self.assertEqual(program.wait(30), 1)


class Feed:
    """An HTTPS update feed on the Linux side for the name "localhost", its certificate issued by the test
    authority; `routes` maps paths to bodies."""

    def __init__(self, tls):
        self.routes, self.requests = {}, []
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.routes.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls, "localhost.pem"), os.path.join(tls, "localhost.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://localhost:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WindowsUpdate(ProgramCase):
    VERSION = "0.1.7"

    def setUp(self):
        super().setUp()
        self.program_build = os.environ["TESSEL_WIN_UPDATABLE_PROGRAM"]
        tls = os.environ["TESSEL_WIN_TLS"]
        trusted = subprocess.run(["wine", os.environ["TESSEL_WIN_TRUST_CA"], wine_path(os.path.join(tls, "test-ca.der"))],
                                 env=self.session.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.feed = Feed(tls)
        self.addCleanup(self.feed.close)

    def publish(self, installer):
        """The release document at /feed/latest.json and `installer` as its package, signed by the test key."""
        path = self.session.path(f"corvane-tessel-{self.VERSION}-setup.exe")
        shutil.copyfile(installer, path)
        subprocess.run([os.environ["TESSEL_WIN_MINISIGN"], "-S", "-s", os.environ["TESSEL_WIN_UPDATE_KEY"], "-m",
                        path, "-t", f"version:{self.VERSION}"], check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)
        with open(path, "rb") as f:
            package = f.read()
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        package_path = f"/feed/corvane-tessel-{self.VERSION}-setup.exe"
        self.feed.routes[package_path] = package
        self.feed.routes["/feed/latest.json"] = json.dumps({"version": self.VERSION, "platforms": {
            "windows-x86_64": {"url": self.feed.url + package_path, "signature": signature}}}).encode()
        return package_path

    def test_a_signed_update_from_an_https_feed_is_downloaded_and_its_installer_started_on_quit(self):
        package_path = self.publish(os.environ["TESSEL_WIN_INSTALLER"])
        record = self.session.path("installer-record.txt")
        self.session.program = self.program_build
        self.session.env.update({"CORVANE_DESKTOP_UPDATE_URL": self.feed.url + "/feed",
                                 "TESSEL_TASKKILL_RECORD": wine_path(record)})
        self.start(state("Tessel · online", [normal("Quit", "quit")]))
        wait_until(lambda: f"app updates: {self.VERSION} downloaded, installs on restart" in self.log(), 60,
                   what="the update to be downloaded")
        self.assertIn(package_path, self.feed.requests)
        self.assertFalse(os.path.exists(record), "installed before anyone asked")

        menu, _ = self.session.open_tray_menu()
        self.session.press(menu, "Down", "Return")  # Quit: no session runs, so nothing to confirm
        self.assertEqual(self.program.wait(30), 0)
        self.assertIn(f"app updates: installing {self.VERSION} on quit", self.log())
        wait_until(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 30,
                   what="the installer to record its command line")
        with open(record, encoding="utf-8") as f:
            command_line = f.read().strip()
        # The package as written to the temporary folder, with the installer's flags for the default mode
        # (passive) and no restart.
        self.assertRegex(command_line, rf'^"?[A-Z]:\\.*\\corvane-tessel-{self.VERSION}-setup\.exe"? /P$')


if __name__ == "__main__":
    unittest.main()
