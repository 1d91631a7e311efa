"""The tray as a desktop's tray host reads it over D-Bus: every label and tooltip shown exactly as the daemon wrote
it and with no access key, check marks that only the daemon's states change, the item's id, the menu's root read
like any entry, each change signalled as exactly what changed, only the entries of the menu on show starting
actions, a tray host that appears after the program, a built-in image that does not decode, and quitting in the
middle of a run of changes. Without a StatusNotifierItem host, the icon in a real XEmbed system tray (trayer):
moving there when the host leaves and back when it returns, a menu that stays open through a change, and a log
line that says why no tray shows the icon."""

import json
import os
import re
import shutil
import subprocess

from gi.repository import Gio, GLib
import processes
from harness import E2ETestCase, WaitTimeout, wait_equal, wait_until
from tray_driver import ITEM_INTERFACE, MENU_INTERFACE, TrayItem, connect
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
        wait_equal(lambda: self.tray.tooltip(), text, timeout, "the tray tooltip as a host shows it")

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
        self.assertEqual(self.tray.tooltip(), "Tooltip_1 & <i>two</i>")
        # What a host that asks for single properties reads is the same.
        by_id = self.tray.group_properties([e.id for e in entries], ["label"])
        self.assertEqual([by_id[e.id]["label"] for e in entries], [e.raw_label for e in entries])

        # A label clicked reaches the daemon as its action.
        self.tray.click("Host render_01")
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the action")

    def test_every_tooltip_shows_exactly_the_daemons_text(self):
        # Hosts read the tooltip as markup: "&" and "<" must not start any, and what parses must not format.
        tooltips = ["Sessions & editors: 2", "<b>bold</b>", "a < b > c", "&amp; as written", "say \"hi\", it's",
                    "line one\nline two", "Ünïcode · ✓ 🚀", "]]> <![CDATA[x]]>", ""]
        quit_only = [normal("Quit", "quit")]
        self.start(state("Tessel · first", quit_only))
        for tooltip in tooltips:
            with self.subTest(tooltip=tooltip):
                self.daemon.set_state(state(tooltip, quit_only))
                # An empty text leaves the heading alone.
                wait_equal(self.tray.tooltip, tooltip or "Corvane Tessel", 10, "the tooltip as a host shows it")
                # The heading reads the same to hosts that take it as markup and to those that take it as text.
                self.assertEqual(self.tray.tooltip_parts()[0], "Corvane Tessel")
                self.assertEqual(self.tray.tooltip_heading(), None if tooltip == "" else "Corvane Tessel")

    def test_the_menus_root_reads_like_any_entry(self):
        self.start(state("Tessel · root", [normal("Open Tessel", "openTessel"), SEPARATOR, normal("Quit", "quit")]))
        ids = [e.id for e in self.tray.menu_entries()]
        # Hosts read the root's properties after every change, all of them or by its id.
        every = self.tray.group_properties()
        self.assertEqual(sorted(every), sorted([0] + ids))
        self.assertEqual(every[0], {"children-display": "submenu"})
        self.assertEqual(self.tray.group_properties([0, ids[0]], ["children-display"]),
                         {0: {"children-display": "submenu"}, ids[0]: {}})
        self.assertEqual(self.tray.menu_property(0, "children-display"), "submenu")
        with self.assertRaisesRegex(Exception, "no such property"):
            self.tray.menu_property(0, "label")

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

    def test_each_change_signals_exactly_what_changed_and_an_unchanged_view_nothing(self):
        items = [normal("Open Tessel", "openTessel"), SEPARATOR, normal("Quit", "quit")]
        relabelled = [normal("Open Tessel now", "openTessel"), SEPARATOR, normal("Quit", "quit")]
        self.start(state("Tessel · signals", items))
        # A host's own connection: what it reads there comes after every signal sent before the answer.
        host = connect(self.session.env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(host.close_sync, None)
        reader = TrayItem(host, self.tray.service, self.tray.path)
        heard = []
        for interface in (ITEM_INTERFACE, MENU_INTERFACE):
            host.signal_subscribe(None, interface, None, None, None, Gio.DBusSignalFlags.NONE,
                                  lambda _bus, _sender, _path, _interface, name, args: heard.append(
                                      (name, args.unpack())))
        context = GLib.MainContext.default()
        revision = reader.menu_revision_and_layout()[0]
        icon = reader.property("IconPixmap")

        def tone_shown():
            return reader.property("IconPixmap") != icon

        cases = [
            # name, states posted one after the other, what shows the last one, the signals heard
            ("a new tooltip", [state("Tessel · tooltip", items)], lambda: reader.tooltip() == "Tessel · tooltip",
             ["NewToolTip"]),
            ("a new label", [state("Tessel · tooltip", relabelled)],
             lambda: reader.labels()[0] == "Open Tessel now", ["LayoutUpdated"]),
            ("the same view again, then a new tooltip",
             [state("Tessel · tooltip", relabelled), state("Tessel · again", relabelled)],
             lambda: reader.tooltip() == "Tessel · again", ["NewToolTip"]),
            ("another part of the state, then a new tooltip",
             [state("Tessel · again", relabelled, sessionsRunning=3), state("Tessel · parts", relabelled)],
             lambda: reader.tooltip() == "Tessel · parts", ["NewToolTip"]),
            ("a new tone", [state("Tessel · parts", relabelled, tone="attention")], tone_shown, ["NewIcon"]),
            ("all three", [state("Tessel · all", items)], lambda: reader.tooltip() == "Tessel · all" and tone_shown(),
             ["NewIcon", "NewToolTip", "LayoutUpdated"]),
        ]
        for name, states, shown, expected in cases:
            with self.subTest(name):
                for posted in states:
                    self.daemon.set_state(posted)
                wait_until(shown, 10, what=f"the tray to show {name}")
                while context.iteration(False):
                    pass
                self.assertEqual([signal for signal, _ in heard], expected)
                for signal, args in heard:
                    if signal == "LayoutUpdated":
                        revision += 1
                        self.assertEqual(args, (revision, 0))
                heard.clear()
                icon = reader.property("IconPixmap")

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
        wait_until(lambda: self.tray.tooltip().startswith("Tessel · view"), 10, what="the run to begin")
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
        self.assertEqual(tray.tooltip(), "Corvane Tessel · not answering")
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


class XEmbedTray(E2ETestCase):
    """A desktop whose only tray, at first, is an XEmbed system tray on the X display (trayer), with a
    StatusNotifierItem host (the fake watcher) that comes and goes."""

    watcher = False
    TRAYER = ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32", "--expand", "false",
              "--transparent", "false", "--tint", "0xffffff", "--SetDockType", "false"]

    def setUp(self):
        super().setUp()
        if not shutil.which("trayer"):
            self.skipTest("trayer is not installed")
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)

    def start_program(self, first_state, env=None):
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": first_state}, f)
        program = self.session.launch(self.session.program, ["--hidden"],
                                      env={**self.session.daemon_env(self.home), **(env or {})})
        self.daemon = self.session.dev_daemon(self.home).wait_ready()
        return program

    def web_view_processes(self, program):
        return [pid for pid in processes.process_tree_without(program.pid, [self.daemon.pid])
                if "--tessel-web-view-process" in processes.command_line(pid).split()]

    def start_trayer(self):
        return self.session.launch(shutil.which("trayer"), self.TRAYER, name="trayer")

    def windows_of(self, program, kind):
        """The program's visible windows that are its icon, embedded in the tray ("icon"), or else top-level
        ("menu": with the main window hidden, only the icon's menu)."""
        found = []
        for window in self.session.desktop.xdotool("search", "--onlyvisible", "--pid", program.pid,
                                                   check=False).split():
            tree = subprocess.run(["xwininfo", "-tree", "-id", window], env=self.session.env, capture_output=True,
                                  text=True, timeout=15).stdout
            embedded = re.search(r"Parent window id: \S+ \(the root window\)", tree) is None
            if embedded == (kind == "icon"):
                found.append(int(window))
        return found

    def wait_icon(self, program):
        return wait_until(lambda: (self.windows_of(program, "icon") or [None])[0], 15, what="the XEmbed icon")

    def open_menu(self, program):
        """Right-clicks the XEmbed icon until its menu shows (a click before the tray has embedded it is lost)."""

        def menu():
            self.session.desktop.click(self.wait_icon(program), 5, 5, button=3)
            try:
                return wait_until(lambda: (self.windows_of(program, "menu") or [None])[0], 1, what="the menu")
            except WaitTimeout:
                return None

        return wait_until(menu, 15, what="the icon's menu")

    def click_entry(self, menu, index, count):
        """Clicks the middle of entry `index` of a menu of `count` text entries of one height."""
        size = self.session.desktop.geometry(menu)
        self.session.desktop.click(menu, size["width"] // 2, size["height"] * (2 * index + 1) // (2 * count))

    def test_the_icon_moves_to_the_x_tray_when_the_host_leaves_and_back_when_it_returns(self):
        self.start_trayer()
        watcher = self.session.start_watcher()
        menu = [normal("Open Tessel", "openTessel"), normal("Pause", "togglePause"), normal("Quit", "quit")]
        program = self.start_program(state("Tessel · hosted", menu))
        tray = self.session.tray_of(program)
        wait_equal(tray.labels, ["Open Tessel", "Pause", "Quit"], 10, "the menu on the host")
        self.assertEqual(self.windows_of(program, "icon"), [])

        watcher.stop()
        self.wait_icon(program)
        self.session.wait_for_log(self.home, "[app] tray icon shown in the X display's system tray (XEmbed)")

        second = self.session.start_watcher()
        tray = self.session.tray_of(program)
        wait_equal(tray.labels, ["Open Tessel", "Pause", "Quit"], 10, "the menu on the host again")
        self.assertEqual(tray.tooltip(), "Tessel · hosted")
        wait_equal(lambda: self.windows_of(program, "icon"), [], 10, "the XEmbed icon to go")
        self.session.wait_for_log(self.home, "[app] tray icon shown by the desktop's StatusNotifierItem host")

        # Gone again: Quit is reached through the XEmbed icon's menu.
        second.stop()
        self.click_entry(self.open_menu(program), 2, 3)
        self.assertEqual(program.wait(15), 0)

    def test_an_open_menu_stays_open_through_a_change_and_a_click_then_reaches_the_new_entry(self):
        self.start_trayer()
        first = [normal("Open Tessel", "openTessel"), normal("Pause", "togglePause"), normal("Quit", "quit")]
        program = self.start_program(state("Tessel · three", first))
        # Attached and its state read, so the menu offers a window that can open.
        self.session.wait_for_log(self.home, "[app] following Tessel at")
        wait_until(lambda: self.daemon.received()["eventsConnections"] >= 1, 10, what="the event stream")
        menu = self.open_menu(program)
        # The menu's opening readied the window it offers, in a web-view process that shows nothing.
        wait_until(lambda: self.web_view_processes(program), 15, what="a web-view process started for the menu")
        self.assertEqual(self.session.desktop.windows("Corvane Tessel"), [])
        height = self.session.desktop.geometry(menu)["height"]
        self.session.screenshot("menu-open")

        self.daemon.set_state(state("Tessel · four", first[:2] + [normal("Update host", "updateHost"), first[2]]))
        wait_until(lambda: self.session.desktop.geometry(menu)["height"] > height, 10, what="the menu to grow")
        self.assertEqual(self.windows_of(program, "menu"), [menu])
        self.session.screenshot("menu-changed")
        self.click_entry(menu, 2, 4)
        wait_equal(lambda: self.daemon.received()["actions"], ["updateHost"], 10, "the new entry's action")

    def test_with_no_tray_at_all_the_log_says_why_until_a_tray_starts(self):
        program = self.start_program(state("Tessel · nowhere", [normal("Quit", "quit")]))
        self.session.wait_for_log(self.home, "[app] no tray host: no StatusNotifierItem host answers on the session "
                                  "bus and the X display has no system tray; the tray icon shows once a panel with a "
                                  "tray starts")
        self.start_trayer()
        self.wait_icon(program)
        self.session.wait_for_log(self.home, "[app] tray icon shown in the X display's system tray (XEmbed)")

    def test_away_from_x11_with_no_tray_host_the_log_says_why_and_qt_warns_nothing(self):
        # Qt's offscreen platform stands in for a Wayland session: no X display, no XEmbed.
        program = self.start_program(state("Tessel · offscreen", [normal("Quit", "quit")]),
                                     env={"QT_QPA_PLATFORM": "offscreen"})
        self.session.wait_for_log(self.home, "[app] no tray host: no StatusNotifierItem host answers on the session "
                                  "bus (away from X11 that is the only kind of tray); the tray icon shows once a "
                                  "panel with a tray starts")
        self.session.start_watcher()
        tray = self.session.tray_of(program)
        wait_equal(tray.labels, ["Quit"], 10, "the menu on the host")
        self.session.wait_for_log(self.home, "[app] tray icon shown by the desktop's StatusNotifierItem host")
        with open(self.session.path("logs", f"{os.path.basename(self.session.program)}.err"), encoding="utf-8") as f:
            self.assertNotIn("QObject::connect", f.read())
