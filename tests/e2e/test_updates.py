"""The self-update from start to finish: the program finds a signed release on an HTTPS feed at start, tells
the user and its daemon, and "Restart to update" from the tray replaces the program file and starts the new
program from it. A program file renamed while the program runs is updated under its new name; one replaced
(as a package manager does) is left as it is. The check and the download each run in a short-lived start of the
program file (the transfer flag), the only process that maps the transfer module and curl.

The program under test is a copy built to trust a test signing key (TESSEL_E2E_UPDATABLE_PROGRAM), run from a
folder of the test, in a private mount namespace where the system's CA bundle also holds a test CA
(with_test_ca.sh): the program itself trusts only the system store.
"""

import base64
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import threading
import unittest

import processes
from harness import HERE, E2ETestCase, wait_until

VERSION = "0.1.7"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
WRAPPER = os.path.join(HERE, "with_test_ca.sh")
TRANSFER_FLAG = "--tessel-update-transfer"  # a start of the program file for one check or download
PACKAGE_MARK = b"\n# e2e release package " + VERSION.encode() + b"\n"  # after the ELF image, which ignores it


def maps_of(pid):
    with open(f"/proc/{pid}/maps") as f:
        return f.read()


def needed_libraries(program_file):
    """The program file's own DT_NEEDED entries (not those of the modules it carries)."""
    return subprocess.run(["readelf", "-d", program_file], check=True, capture_output=True, text=True).stdout


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder):
    """A test CA and a server certificate for 127.0.0.1 signed by it; returns (ca.pem, server.pem, server.key)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
        "/CN=Tessel E2E Test CA", cwd=folder)
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext", cwd=folder)
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))


class Feed:
    """An HTTPS server on 127.0.0.1 serving fixed bodies by path, in a thread of the test."""

    def __init__(self, cert, key):
        self.routes = {}
        self.requests = []
        self.held = {}  # path -> threading.Event: its answer waits until the event is set
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 30  # a client that goes silent ends its handler instead of holding the test

            def do_GET(self):  # noqa: N802 - the base class's name
                feed.requests.append(self.path)
                gate = feed.held.get(self.path)
                if gate is not None:
                    gate.wait(60)
                body = feed.routes.get(self.path)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # The handshake runs in each connection's own thread, under its time-out: in the accepting thread, one
        # silent client would hold every other connection and the server's shutdown.
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        for gate in self.held.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()


class Updates(E2ETestCase):
    def setUp(self):
        self.program_build = os.environ.get("TESSEL_E2E_UPDATABLE_PROGRAM")
        self.signing_key = os.environ.get("TESSEL_E2E_UPDATE_KEY")
        self.minisign = os.environ.get("TESSEL_E2E_MINISIGN")
        if not (self.program_build and self.signing_key and self.minisign):
            raise unittest.SkipTest("the program built with the test signing key was not built (needs minisign)")
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        super().setUp()
        self.work = self.session.path("update")
        os.makedirs(self.work)
        ca, cert, key = make_certificates(self.work)
        self.bundle = os.path.join(self.work, "ca-bundle.crt")
        with open(self.bundle, "wb") as out:
            for part in (SYSTEM_BUNDLE, ca):
                with open(part, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
        probe = subprocess.run([WRAPPER, self.bundle, "/bin/true"], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"no private mount namespace for the test CA here: {probe.stderr.strip()}")
        self.feed = Feed(cert, key)
        self.addCleanup(self.feed.close)

    def install_folder(self):
        """The installed program: a copy of the test build (one file: its web-view part is inside)."""
        folder = os.path.join(self.work, "install")
        os.makedirs(folder)
        program = os.path.join(folder, "corvane-tessel")
        shutil.copy2(self.program_build, program)
        return program

    def publish(self, version, package):
        """The release document at /feed/latest.json and its package, signed by the test key."""
        path = os.path.join(self.work, f"corvane-tessel-{version}")
        with open(path, "wb") as f:
            f.write(package)
        run(self.minisign, "-S", "-s", self.signing_key, "-m", path, "-t", f"version:{version}")
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.feed.routes[f"/feed/corvane-tessel-{version}"] = package
        release = {"version": version, "platforms": {"linux-x86_64": {
            "url": f"{self.feed.url}/feed/corvane-tessel-{version}", "signature": signature}}}
        self.feed.routes["/feed/latest.json"] = json.dumps(release).encode()

    def end_later(self, pid):
        """Ends a process the test did not start itself (and what it started) when the test is over."""

        def end():
            for each in processes.process_tree(pid):
                try:
                    os.kill(each, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            wait_until(lambda: not processes.is_alive(pid), 10, what=f"process {pid} to end")

        self.addCleanup(end)

    def start_with_update_ready(self):
        """The installed program, started hidden beside its daemon, once it holds a downloaded update; returns
        (installed program file, package, program, tray, daemon, home)."""
        installed = self.install_folder()
        with open(self.program_build, "rb") as f:
            package = f.read() + PACKAGE_MARK
        self.publish(VERSION, package)
        # A download that ends before the first attach is reported to no one (the daemon learns of it from a
        # later report): the package is held back until the program follows its daemon.
        package_path = f"/feed/corvane-tessel-{VERSION}"
        self.feed.held[package_path] = threading.Event()
        home = self.session.path("home", "tessel")
        os.makedirs(home)
        env = {**self.session.daemon_env(home), "CORVANE_DESKTOP_UPDATE_URL": self.feed.url + "/feed"}
        program = self.session.launch(WRAPPER, [self.bundle, installed, "--hidden"], env=env,
                                      name="corvane-tessel")
        tray = self.session.tray_of(program)
        daemon = self.session.dev_daemon(home).wait_ready()
        self.session.wait_for_log(home, "following Tessel at ", timeout=30)
        self.check_the_download_runs_in_a_process_of_its_own(program.pid, installed, package_path)
        self.feed.held[package_path].set()

        note = self.session.wait_for_notification(lambda n: n["summary"] == f"Corvane Tessel {VERSION} is ready",
                                                  timeout=30)
        self.assertEqual(note["body"], "Restart from the tray when no one is streaming, or it installs when you quit.")
        self.assertIn(f"/feed/corvane-tessel-{VERSION}", self.feed.requests)
        wait_until(lambda: any(r.get("appUpdate") == VERSION for r in daemon.received()["reports"]), 10,
                   what=f"the daemon to get a report with appUpdate {VERSION}")
        self.session.wait_for_log(home, f"app updates: {VERSION} downloaded, installs on restart")
        wait_until(lambda: not self.transfer_processes(program.pid), 10, what="the transfer's process to end")
        with open(installed, "rb") as f:
            self.assertNotEqual(f.read(), package, "installed before anyone asked")
        return installed, package, program, tray, daemon, home

    def check_the_download_runs_in_a_process_of_its_own(self, pid, program_file, package_path):
        """While the package is held back: its download runs in a start of the program file with the transfer
        flag, shown under the program's name, which alone maps the transfer module and curl; it ends once it
        has answered."""
        wait_until(lambda: package_path in self.feed.requests, 30, what="the package to be asked for")
        transfers = self.transfer_processes(pid)
        self.assertEqual(len(transfers), 1, "no process of its own downloads the package")
        transfer = transfers[0]
        self.assertEqual(os.readlink(f"/proc/{transfer}/exe"), program_file)
        with open(f"/proc/{transfer}/comm") as f:
            self.assertEqual(f.read().strip(), "corvane-tessel")
        self.assertIn("memfd:tessel-update", maps_of(transfer))
        self.assertIn("libcurl", maps_of(transfer))
        tray_maps = maps_of(pid)
        self.assertNotIn("memfd:tessel-update", tray_maps)
        # The local API client may still link curl into the program file; once it does not, nothing maps it.
        if "libcurl" not in needed_libraries(program_file):
            self.assertNotIn("libcurl", tray_maps)

    def transfer_processes(self, pid):
        return [each for each in processes.descendants(pid) if TRANSFER_FLAG in processes.command_line(each)]

    def restart_to_update(self, program, tray, daemon, home, program_file, package):
        """Restart to update from the tray: the package becomes `program_file`, and the new program starts from
        it with the run's arguments."""
        daemon.set_state({"launchedBy": "desktop", "desktop": {"sessionsRunning": 0, "tray": {
            "tone": "online", "tooltip": "Tessel · update ready", "items": [
                {"type": "normal", "label": "Restart to update", "enabled": True, "action": "restartToUpdate"},
                {"type": "separator"},
                {"type": "normal", "label": "Quit", "enabled": True, "action": "quit"}]}}})
        wait_until(lambda: "Restart to update" in tray.labels(), 10, what="the tray to offer Restart to update")
        old_pid = program.pid
        tray.click("Restart to update")
        self.assertEqual(program.wait(20), 0)
        with open(program_file, "rb") as f:
            self.assertEqual(f.read(), package, "the program file was not replaced by the package")

        new = wait_until(lambda: next((r for r in self.session.tray_registrations()
                                       if r["event"] == "registered" and r["pid"] not in (None, old_pid)), None),
                         30, what="the new program to register a tray item")
        self.end_later(new["pid"])
        self.assertEqual(os.readlink(f"/proc/{new['pid']}/exe"), program_file)
        started_from, now_installed = os.stat(f"/proc/{new['pid']}/exe"), os.stat(program_file)
        self.assertEqual((started_from.st_dev, started_from.st_ino), (now_installed.st_dev, now_installed.st_ino))
        self.assertEqual(processes.command_line(new["pid"]), f"{program_file} --hidden")
        self.assertIn("app updates: installing", "\n".join(self.session.log_lines(home)))

    def test_an_update_found_at_start_installs_from_the_tray_and_the_new_program_starts(self):
        installed, package, program, tray, daemon, home = self.start_with_update_ready()
        self.restart_to_update(program, tray, daemon, home, installed, package)

    def test_a_program_file_renamed_while_it_runs_is_updated_and_started_again_under_its_new_name(self):
        installed, package, program, tray, daemon, home = self.start_with_update_ready()
        renamed = os.path.join(os.path.dirname(installed), "corvane-tessel-renamed")
        os.rename(installed, renamed)
        self.restart_to_update(program, tray, daemon, home, renamed, package)
        self.assertEqual(os.listdir(os.path.dirname(installed)), ["corvane-tessel-renamed"])

    def test_a_program_file_replaced_while_it_runs_is_not_overwritten_by_the_update_on_quit(self):
        installed, package, program, tray, daemon, home = self.start_with_update_ready()
        # What a package manager does: the new program is written beside the old one and renamed over it.
        replacement = os.path.join(os.path.dirname(installed), "corvane-tessel.new")
        shutil.copy2(self.program_build, replacement)
        with open(replacement, "ab") as f:
            f.write(b"\n# replaced by a package manager\n")
        with open(replacement, "rb") as f:
            replaced = f.read()
        os.rename(replacement, installed)

        daemon.set_state({"launchedBy": "cli", "desktop": {"sessionsRunning": 0, "tray": {
            "tone": "online", "tooltip": "Tessel · update ready", "items": [
                {"type": "normal", "label": "Quit", "enabled": True, "action": "quit"}]}}})
        wait_until(lambda: tray.labels() == ["Quit"], 10, what="the tray to show the daemon's menu")
        tray.click("Quit")
        self.assertEqual(program.wait(20), 0)

        # Nothing written beside it under another name, and the file that is there now is left as it is.
        self.assertEqual(os.listdir(os.path.dirname(installed)), ["corvane-tessel"])
        with open(installed, "rb") as f:
            self.assertEqual(f.read(), replaced, "the update was written over the file that replaced the program")
        log = "\n".join(self.session.log_lines(home))
        self.assertIn(f"app updates: installing {VERSION} on quit", log)
        self.assertIn("couldn't install the update: couldn't find the program file: "
                      f"{installed} was replaced or removed while the program ran", log)
