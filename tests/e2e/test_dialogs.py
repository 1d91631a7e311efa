"""The program's message boxes as the desktop shows them: the error box of a refused tray action, the
confirmation before quitting, and the start-failure dialog. Their titles are read from the X server (a window
manager runs, as on a user's desktop) and must be exactly the program's; their texts come from outside (the
daemon's error, a path from the environment) and must show literally, also when they look like markup. Each
box is kept as a screenshot in the test's artifacts."""

import json
import os
import re

from harness import E2ETestCase, wait_equal, wait_until

TITLE = "Corvane Tessel"
START_FAILURE_TITLE = "Corvane Tessel couldn't start"
TITLE_FONT = ("DejaVu Sans", 12)  # the window manager's, bold
# Rich text to Qt's eyes: bold and italic tags, an entity, a line break tag and a mnemonic-looking "&".
MARKUP = "<b>busy</b> &amp; pairing_now<br><i>A & B</i>"


def state(items, sessions=0):
    return {"launchedBy": "desktop",
            "desktop": {"tray": {"tone": "online", "tooltip": "Tessel · dialogs", "items": items},
                        "sessionsRunning": sessions}}


class Dialogs(E2ETestCase):
    def setUp(self):
        super().setUp()
        # Many desktops title windows in a larger bold font than openbox's own 8 points: openbox reads its
        # settings from the session's XDG_CONFIG_HOME.
        with open("/etc/xdg/openbox/rc.xml") as f:
            rc = re.sub(r"(<font place=\"(?:Active|Inactive)Window\">\s*<name>)sans(</name>\s*<size>)8(</size>)",
                        rf"\1{TITLE_FONT[0]}\g<2>{TITLE_FONT[1]}\3", f.read())
        os.makedirs(self.session.path("config", "openbox"))
        with open(self.session.path("config", "openbox", "rc.xml"), "w") as f:
            f.write(rc)
        self.session.start_window_manager()
        self.desktop = self.session.desktop
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)

    def start(self, first_state, env=None):
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": first_state}, f)
        # Hidden: every window that appears is a box.
        return self.session.launch(self.session.program, ["--hidden"],
                                   env={**self.session.daemon_env(self.home), **(env or {})})

    def start_attached(self, label, action, sessions=0):
        """Starts the program on a daemon whose menu is the one entry `label`; returns the program, its tray and
        the daemon once the tray shows the daemon's state."""
        program = self.start(state([{"type": "normal", "label": label, "enabled": True, "action": action}],
                                   sessions))
        tray = self.session.tray_of(program)
        daemon = self.session.dev_daemon(self.home).wait_ready()
        wait_equal(lambda: tray.tooltip(), "Tessel · dialogs", 10, "the tray tooltip")
        return program, tray, daemon

    def box(self, title):
        """The box whose title begins with `title`; its whole title must be `title`, and its frame wide enough to
        show it: the title bar holds the title with its padding, openbox's window icon and three buttons, each
        about as wide as the bar is high."""
        box = self.desktop.wait_for_window(title, 20, exact=False)
        self.assertEqual(self.desktop.title(box), title)
        frame = wait_until(lambda: self.desktop.frame_extents(box), 10, what="the box's frame")
        width = self.desktop.geometry(box)["width"] + frame["left"] + frame["right"]
        needed = self.desktop.text_width(*TITLE_FONT, "bold", title) + 5 * frame["top"]
        self.assertGreaterEqual(width, needed, f"the frame of {title!r} cuts its title")
        return box

    def look_and_answer(self, title, label, key):
        """The box titled exactly `title`: kept as a screenshot, answered with `key`, gone."""
        box = self.box(title)
        self.session.screenshot(label, box)
        self.desktop.press(box, key)
        self.desktop.wait_window_gone(title)

    def test_a_box_with_a_short_message_leaves_room_for_its_title(self):
        program, tray, daemon = self.start_attached("Update host", "updateHost")
        daemon.set_config({"actionFailure": {"status": 409, "body": json.dumps({"error": "no"})}})
        tray.click("Update host")
        self.look_and_answer(TITLE, "short-message", "Return")
        self.assertTrue(program.running)

    def test_a_refused_action_shows_the_daemons_error_literally(self):
        program, tray, daemon = self.start_attached("Update host", "updateHost")
        daemon.set_config({"actionFailure": {"status": 409, "body": json.dumps({"error": MARKUP})}})
        tray.click("Update host")
        self.session.wait_for_log(self.home, "[app] tray: " + MARKUP)
        self.look_and_answer(TITLE, "error-box", "Return")
        self.assertTrue(program.running)

    def test_the_confirmation_before_quitting(self):
        program, tray, _ = self.start_attached("Quit", "quit", sessions=2)
        tray.click("Quit")
        self.look_and_answer(TITLE, "confirmation", "Escape")  # Cancel
        self.assertTrue(program.running)

    def test_the_start_failure_dialog_shows_the_error_literally_and_ends_with_1(self):
        node = f"/nonexistent/{MARKUP}/node"
        program = self.start(state([]), env={"CORVANE_TESSEL_NODE": node})
        self.look_and_answer(START_FAILURE_TITLE, "start-failure", "Return")
        self.assertEqual(program.wait(10), 1)
        self.assertIn(f"[app] couldn't start Tessel's daemon ({node}): ", "\n".join(self.session.log_lines(self.home)))
