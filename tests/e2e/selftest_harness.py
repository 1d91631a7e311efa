"""Checks the end-to-end harness itself against a small stand-in tray program (fixtures/tray_fixture.cpp), so
the program's scenarios can trust what it reports."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

import processes
from dev_daemon import DevDaemon
from harness import E2ETestCase, Session, wait_equal, wait_until

FIXTURE_MENU = ["Say hello", "Keep awake", "-", "Not now", "Open site", "Ask…", "-", "Quit"]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def alive(pid):
    return processes.is_alive(pid)


class TrayFixture(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not self.session.fixture:
            self.skipTest("TESSEL_E2E_FIXTURE is not set")
        self.record = self.session.path("record", "fixture.txt")
        self.program = self.session.launch(self.session.fixture, ["--record", self.record])
        self.item = self.session.tray_of(self.program)

    def recorded(self):
        try:
            return read(self.record).splitlines()
        except FileNotFoundError:
            return []

    def wait_recorded(self, line):
        wait_until(lambda: line in self.recorded(), 5, what=f"the fixture to record {line!r}")

    def test_tooltip_menu_and_item_properties_are_read(self):
        self.assertEqual(self.item.tooltip(), "Fixture tray · ready")
        self.assertEqual(self.item.status(), "Active")
        self.assertEqual(self.item.item_id(), "e2e_tray_fixture")
        self.assertEqual(self.item.labels(), FIXTURE_MENU)
        entries = {e.label: e for e in self.item.menu() if not e.is_separator}
        self.assertTrue(entries["Say hello"].has_icon)
        self.assertFalse(entries["Open site"].has_icon)
        self.assertEqual((entries["Keep awake"].toggle_type, entries["Keep awake"].checked), ("checkmark", True))
        self.assertFalse(entries["Not now"].enabled)
        self.assertTrue(all(e.enabled for label, e in entries.items() if label != "Not now"))
        self.assertEqual(len({e.id for e in self.item.menu_entries()}), len(FIXTURE_MENU))
        width, height, argb = self.item.icon_pixmaps()[0]
        self.assertEqual(len(argb), width * height * 4)

        seconds = self.session.seconds_to_tray(self.program)
        pss = self.session.pss_bytes(self.program)
        print(f"\nfixture: {seconds * 1000:.0f} ms to tray registration, PSS {pss / 2**20:.1f} MiB",
              file=sys.stderr)
        self.assertGreater(seconds, 0)
        self.assertGreater(pss, 1 << 20)

    def test_clicks_reach_the_program_and_quit_ends_it_with_0(self):
        self.item.click("Say hello")
        self.wait_recorded("hello")
        self.item.click("Keep awake")
        self.wait_recorded("awake=off")
        wait_equal(lambda: self.item.entry("Keep awake").checked, False, 5, "the check mark to clear")
        with self.assertRaisesRegex(AssertionError, "disabled"):
            self.item.click("Not now")
        with self.assertRaisesRegex(LookupError, "Say hello"):
            self.item.click("Nothing like this")
        self.item.activate(5, 5)
        self.wait_recorded("activated=trigger")

        self.item.click("Quit")
        self.assertEqual(self.program.wait(10), 0)
        self.assertEqual(self.recorded()[-1], "quit")
        self.assertNotIn("hello", self.recorded()[-2:])  # nothing recorded twice or late
        wait_until(lambda: any(r["event"] == "unregistered" for r in self.session.tray_registrations()), 5,
                   what="the watcher to see the item leave")
        self.assertEqual(self.session.tray.registered(), [])

    def test_url_opener_records_what_the_program_opens(self):
        self.item.click("Open site")
        self.assertEqual(self.session.wait_for_opened_url(), "https://example.org/fixture?from=tray")
        self.assertEqual(self.session.opened_urls(), ["https://example.org/fixture?from=tray"])

    def test_message_box_is_answered_with_keys(self):
        for keys, answer in ((["Return"], "answer=proceed"), (["Escape"], "answer=cancel"),
                             (["Tab", "space"], "answer=cancel")):
            with self.subTest(keys=keys):
                self.item.click("Ask…")
                self.session.desktop.answer_message_box("Fixture question", keys)
                self.wait_recorded(answer)
                os.remove(self.record)
        self.assertTrue(self.program.running)
        shot = self.session.screenshot("selftest")
        self.assertIsNotNone(shot)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class Notifications(E2ETestCase):
    def test_notify_calls_are_recorded_with_increasing_ids(self):
        env = self.session.env
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
             "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "--",
             "Corvane Tessel",
             "0", "", "Corvane Tessel 9.9.9 is ready", "Restart from the tray.", "[]",
             "{'urgency': <byte 1>}", "-1"],
            env=env, capture_output=True, text=True, timeout=10, check=True).stdout
        self.assertEqual(out.strip(), "(uint32 1,)")

        from gi.repository import Gio, GLib
        from tray_driver import connect
        bus = connect(env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(bus.close_sync, None)

        def call(method, args, reply):
            return bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", method, args, GLib.VariantType(reply),
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()

        args = GLib.Variant("(susssasa{sv}i)", ("other", 0, "", "Second", "", [], {}, 5000))
        second = call("Notify", args, "(u)")
        self.assertEqual(second, (2,))
        self.assertIn("body", call("GetCapabilities", None, "(as)")[0])
        self.assertEqual(len(call("GetServerInformation", None, "(ssss)")), 4)

        got = [(n["id"], n["app_name"], n["summary"], n["body"]) for n in self.session.notifications()]
        self.assertEqual(got, [(1, "Corvane Tessel", "Corvane Tessel 9.9.9 is ready", "Restart from the tray."),
                               (2, "other", "Second", "")])
        self.assertEqual(self.session.notifications()[0]["hints"], {"urgency": 1})


class Cleanup(unittest.TestCase):
    def test_every_process_is_ended_also_when_the_test_fails(self):
        pids = {}

        class Boom(Exception):
            pass

        with self.assertRaises(Boom):
            with Session("selftest_harness.cleanup") as s:
                pids_file = s.path("record", "pids")
                # A program that leaves a child in its own session behind and then ignores SIGTERM.
                program = s.launch("/bin/sh", ["-c", f"setsid sleep 300 & echo $! > {pids_file}; "
                                                      "trap '' TERM; while :; do sleep 1; done"])
                pids = {p.name: p.pid for p in s.processes()}
                pids["orphan"] = int(wait_until(lambda: read(pids_file).strip(), 5, what="the child's pid"))
                self.assertTrue(all(alive(pid) for pid in pids.values()))
                self.assertTrue(program.running)
                raise Boom()
        self.assertEqual(set(pids), {"xvfb", "dbus-daemon", "fake-services", "sh", "orphan"})
        self.assertEqual({name: alive(pid) for name, pid in pids.items()}, dict.fromkeys(pids, False))
        self.assertTrue(os.path.isdir(s.dir), "a failed session keeps its logs and home")
        shutil.rmtree(s.dir)

    def test_an_exit_code_and_output_are_captured(self):
        with Session("selftest_harness.exit_code") as s:
            done = s.run("/bin/sh", ["-c", "echo out; echo err >&2; exit 3"], timeout=10)
            self.assertEqual((done.returncode, done.stdout_text(), done.stderr_text()), (3, "out\n", "err\n"))
            slow = s.launch("/bin/sh", ["-c", "exec sleep 300"])
            with self.assertRaisesRegex(AssertionError, "still running"):
                slow.wait(0.2)
        self.assertFalse(os.path.exists(s.dir), "a session that ends well leaves nothing behind")


class DevDaemonClient(unittest.TestCase):
    """The client against a stand-in HTTP server that publishes daemon.json and token as the daemon does."""

    def test_reads_home_files_and_calls_test_endpoints_with_the_token(self):
        seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.answer()

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length)) if length else None
                seen.append((self.command, self.path, self.headers.get("Authorization"), body))
                status, reply = (403, {"error": "refused"}) if self.path == "/test/refuse" else (200, {"ok": True})
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        home = os.path.join(os.environ.get("TESSEL_E2E_ARTIFACTS", "/tmp/tessel-e2e"), "selftest_harness.daemon")
        os.makedirs(home, exist_ok=True)
        self.addCleanup(shutil.rmtree, home, True)
        with open(os.path.join(home, "daemon.json"), "w") as f:
            json.dump({"pid": os.getpid(), "url": f"http://127.0.0.1:{server.server_address[1]}"}, f)
        with open(os.path.join(home, "token"), "w") as f:
            f.write("s3cret\r\n")

        daemon = DevDaemon(home).wait_ready(5)
        self.assertEqual(daemon.pid, os.getpid())
        daemon.set_state({"tray": []})
        daemon.set_config({"shutdown": "refuse"})
        self.assertEqual(daemon.received(), {"ok": True})
        with self.assertRaisesRegex(AssertionError, "HTTP 403.*refused"):
            daemon.test("POST", "refuse", {})
        self.assertEqual(seen, [
            ("GET", "/api/health", None, None),
            ("POST", "/test/state", "Bearer s3cret", {"tray": []}),
            ("POST", "/test/config", "Bearer s3cret", {"shutdown": "refuse"}),
            ("GET", "/test/received", "Bearer s3cret", None),
            ("POST", "/test/refuse", "Bearer s3cret", {}),
        ])


if __name__ == "__main__":
    unittest.main()
