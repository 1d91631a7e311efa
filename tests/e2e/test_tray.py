"""The tray as a desktop's tray host reads it over D-Bus: every label shown exactly as the daemon wrote it and with
no access key, check marks that only the daemon's states change, the item's id, only the entries of the menu on
show starting actions, a tray host that appears after the program, a built-in image that does not decode, and
quitting in the middle of a run of changes."""

import json
import os
import re

from harness import E2ETestCase, wait_equal, wait_until
from tray_views import SEPARATOR, checkbox, normal, state

NEVER_ANSWER = {"DEV_DAEMON_SCENARIO": json.dumps({"neverAnswer": True})}


# Labels that mean something to a menu facility: dbusmenu's access-key mark "_" (and "__"), Qt's "&", a tab
# (a shortcut column in Qt's menus), markup, text beyond ASCII, and the empty label.
LABELS = ["Host render_01", "Save & quit", "A__B", "_", "__init__", "trailing_", "&Open", "x&&y", "Tab\there",
          "<b>bold</b> &amp;", "Ünïcode · ✓ 🚀", ""]


class TrayLayer(E2ETestCase):
    def start(self, first_state, cli_daemon=False):
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": first_state}, f)
        if cli_daemon:
            self.session.launch(self.session.node, [self.session.dev_daemon_script, "daemon", "--home", self.home,
                                                    "--launched-by", "cli"], name="cli-daemon")
            self.session.dev_daemon(self.home).wait_ready()
        self.program = self.session.launch(self.session.program, ["--hidden"], env=self.session.daemon_env(self.home))
        self.tray = self.session.tray_of(self.program)
        self.daemon = self.session.dev_daemon(self.home).wait_ready()
        self.wait_view(first_state)

    def wait_tooltip(self, text, timeout=10.0):
        wait_equal(lambda: self.tray.tooltip()[0], text, timeout, "the tray tooltip")

    def wait_view(self, view):
        """Waits until the tray shows `view`'s tooltip and the menu its entries (drawn after the tooltip)."""
        tray = view["desktop"]["tray"]
        self.wait_tooltip(tray["tooltip"])
        wait_equal(lambda: len(self.tray.menu()), len(tray["items"]), 10, "the menu's entries")

    def answer_error_box(self):
        self.session.desktop.answer_message_box("Corvane Tessel", ["Return"])

    def test_every_label_shows_exactly_the_daemons_text_with_no_access_key(self):
        items = [normal(label, "updateHost") for label in LABELS]
        items += [normal("With a dot_1", icon="online", enabled=False), checkbox("Check_me & co", "togglePause", True),
                  SEPARATOR, normal("NUL\u0000inside")]
        self.start(state("Tooltip_1 & <i>two</i>", items))

        entries = [e for e in self.tray.menu() if not e.is_separator]
        shown = [(e.label, e.access_key) for e in entries]
        expected = [(label, None) for label in LABELS + ["With a dot_1", "Check_me & co"]]
        # D-Bus texts cannot hold NUL: it shows as the replacement character.
        self.assertEqual(shown, expected + [("NUL\ufffdinside", None)])
        self.assertTrue(all("shortcut" not in e.properties for e in entries), "no entry has a keyboard shortcut")
        self.assertEqual(self.tray.tooltip(), ("Tooltip_1 & <i>two</i>", ""))
        # What a host that asks for single properties reads is the same.
        by_id = self.tray.group_properties([e.id for e in entries], ["label"])
        self.assertEqual([by_id[e.id]["label"] for e in entries], [e.raw_label for e in entries])

        # A label clicked reaches the daemon as its action.
        self.tray.click("Host render_01")
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the action")

    def test_a_check_entry_shows_the_daemons_state_whatever_the_click_did(self):
        items = [checkbox("Pause hosting", "togglePause", False), normal("Quit", "quit")]
        self.start(state("Tessel · check", items))

        def mark():
            """The mark as the layout and as the entry's own properties give it."""
            entry = self.tray.entry("Pause hosting")
            single = self.tray.group_properties([entry.id])[entry.id]["toggle-state"]
            return entry.toggle_type, entry.toggle_state, single

        self.assertEqual(mark(), ("checkmark", 0, 0))
        # The daemon refuses the action: the mark stays as the daemon drew it.
        self.daemon.set_config({"actionFailure": {"status": 409, "body": '{"error":"Tessel is busy"}'}})
        self.tray.click("Pause hosting")
        self.session.wait_for_log(self.home, "[app] tray: Tessel is busy")
        self.answer_error_box()
        self.assertEqual(mark(), ("checkmark", 0, 0))
        # Accepted, but the daemon sends no new state, or the same view again: still the daemon's mark.
        self.daemon.set_config({"actionFailure": None})
        self.tray.click("Pause hosting")
        wait_equal(lambda: len(self.daemon.received()["actions"]), 2, 10, "the second action")
        self.daemon.set_state(state("Tessel · check", items))
        self.daemon.set_state(state("Tessel · check again", items))
        self.wait_tooltip("Tessel · check again")
        self.assertEqual(mark(), ("checkmark", 0, 0))
        # Only a state with another mark changes it, both ways.
        checked = [checkbox("Pause hosting", "togglePause", True), normal("Quit", "quit")]
        self.daemon.set_state(state("Tessel · checked", checked))
        wait_equal(mark, ("checkmark", 1, 1), 10, "the daemon's new mark")
        self.tray.click("Pause hosting")
        wait_equal(lambda: len(self.daemon.received()["actions"]), 3, 10, "the third action")
        self.assertEqual(mark(), ("checkmark", 1, 1))
        self.assertEqual(self.daemon.received()["actions"], ["togglePause"] * 3)

    def test_the_item_is_tessel_titled_with_the_product_name(self):
        self.start(state("Tessel · id", [normal("Quit", "quit")]))
        props = self.tray.properties()
        self.assertEqual((props["Id"], props["Title"], props["Category"], props["Status"], props["ItemIsMenu"]),
                         ("tessel", "Corvane Tessel", "ApplicationStatus", "Active", False))
        self.assertEqual(self.tray.menu_path(), "/MenuBar")

    def test_only_enabled_entries_of_the_menu_on_show_start_actions(self):
        menu = [normal("Update host", "updateHost"), normal("Pair a new editor", "pair", enabled=False),
                normal("Quit", "quit")]
        self.start(state("Tessel · v1", menu))
        stale = self.tray.entry("Update host")
        disabled = self.tray.entry("Pair a new editor")
        # A host that sends the click anyway: a disabled entry cannot be chosen.
        self.tray.event(disabled.id, "clicked")
        # The menu is replaced while a host still shows the old one: its entries start nothing any more.
        self.daemon.set_state(state("Tessel · v2", [normal("Quit", "quit"), normal("Update host", "updateHost")]))
        wait_equal(lambda: self.tray.labels(), ["Quit", "Update host"], 10, "the new menu")
        self.assertNotIn(stale.id, [e.id for e in self.tray.menu_entries()])
        with self.assertRaisesRegex(Exception, "no menu item has the id"):
            self.tray.event(stale.id, "clicked")
        self.tray.click("Update host")
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the one action")
        self.assertTrue(self.program.running)

    def test_quitting_in_a_run_of_changes_draws_and_logs_nothing_after_the_end(self):
        self.start(state("Tessel · before the run", [normal("Quit", "quit")], launched_by="cli"), cli_daemon=True)
        # Tone and tooltip change with every view, the menu with every 50th, so a click can land on "Quit".
        quit_item = normal("Quit", "quit")
        views = [state(f"Tessel · view {i}", [normal(f"Editor {i // 50}_{k}") for k in range(8)] + [quit_item],
                       tone=("online", "attention")[i % 2], launched_by="cli") for i in range(20000)]
        self.daemon.test("POST", "states", {"states": views})
        wait_until(lambda: self.tray.tooltip()[0].startswith("Tessel · view"), 10, what="the run to begin")
        wait_until(lambda: self.tray.click("Quit"), 10, what="a click on Quit in the changing menu")
        self.assertEqual(self.program.wait(15), 0)
        lines = "\n".join(self.session.log_lines(self.home))
        self.assertNotIn("couldn't draw the tray", lines)
        self.assertNotIn("event loop has ended", lines)


class TrayHostLater(E2ETestCase):
    """A desktop whose panel (the StatusNotifierWatcher and its host) starts after the program, and restarts."""

    watcher = False

    def test_the_item_reaches_a_tray_host_that_appears_later_and_one_that_restarts(self):
        home = self.session.path("home", "tessel")
        program = self.session.launch(self.session.program, ["--hidden"],
                                      env={**self.session.daemon_env(home), **NEVER_ANSWER})
        # The daemon is started after the tray was made.
        self.session.wait_for_log(home, "[daemon] scenario: never answering", timeout=15)
        self.assertEqual(self.session.tray_registrations(), [])

        first = self.session.start_watcher()
        tray = self.session.tray_of(program)
        self.assertEqual(tray.item_id(), "tessel")
        self.assertEqual(tray.tooltip(), ("Corvane Tessel · not answering", ""))
        self.assertEqual(tray.labels(), ["Corvane Tessel not answering", "Reconnecting\u2026", "-", "Quit"])

        first.stop()
        self.session.start_watcher()
        tray = self.session.tray_of(program)
        self.assertEqual(tray.labels(), ["Corvane Tessel not answering", "Reconnecting\u2026", "-", "Quit"])
        registrations = [r for r in self.session.tray_registrations() if r["event"] == "registered"]
        self.assertEqual([r["pid"] for r in registrations], [program.pid, program.pid])
        tray.click("Quit")
        self.assertEqual(program.wait(10), 0)


class BrokenImages(E2ETestCase):
    """A build of the program whose online status dot and attention tray image are not PNG images."""

    def test_a_built_in_image_that_does_not_decode_ends_the_program(self):
        program_file = os.environ.get("TESSEL_E2E_BROKEN_IMAGES_PROGRAM")
        if not program_file:
            self.skipTest("TESSEL_E2E_BROKEN_IMAGES_PROGRAM is not set")
        cases = [
            ("status dot", state("Tessel · dot", [normal("Hosting", icon="online")]),
             "panic: a status dot (online) doesn't decode: "),
            ("tray image", state("Tessel · attention", [], tone="attention"),
             "panic: a tray icon (attention) doesn't decode: "),
        ]
        for name, first_state, panic in cases:
            with self.subTest(name):
                home = self.session.path("home", name)
                os.makedirs(home)
                with open(os.path.join(home, "dev-daemon.json"), "w") as f:
                    json.dump({"initialState": first_state}, f)
                program = self.session.launch(program_file, ["--hidden"], env=self.session.daemon_env(home))
                self.assertEqual(program.wait(30), 101)
                lines = self.session.log_lines(home)
                app_lines = [line.split(" ", 1)[1] for line in lines if "[app]" in line]
                self.assertRegex(app_lines[-1], "^" + re.escape("[app] " + panic) + ".+")
                self.assertFalse(any("couldn't draw the tray" in line for line in lines))
