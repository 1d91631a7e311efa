"""What the main-window scenarios share: states with a window part, and starting the program on a daemon whose
first state is given, on a display managed by a window manager as a user's is."""

import json
import os

import devtools
import processes
from harness import E2ETestCase, wait_equal

# The argument that makes a start of the program file its web-view process.
WEB_VIEW_FLAG = "--tessel-web-view-process"

TITLE = "Corvane Tessel"
STATUS = {"layout": "status", "width": 1100, "height": 720, "minWidth": 960, "minHeight": 600, "resizable": True}
PAIRING = {"layout": "pairing", "width": 640, "height": 760, "minWidth": 560, "minHeight": 640, "resizable": False}
TRAY_ITEMS = [
    {"type": "normal", "label": "Open Tessel", "enabled": True, "action": "openTessel"},
    {"type": "separator"},
    {"type": "normal", "label": "Quit", "enabled": True, "action": "quit"},
]


def state(tooltip, window=None, sessions=0, launched_by="desktop"):
    desktop = {"tray": {"tone": "online", "tooltip": tooltip, "items": TRAY_ITEMS}, "sessionsRunning": sessions}
    if window is not None:
        desktop["window"] = window
    return {"launchedBy": launched_by, "desktop": desktop}


class WindowCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.session.start_window_manager()

    def start(self, first_state, *args, env=None):
        """Starts the program (with `args`) on a daemon whose first state is `first_state`; waits until the tray
        shows it."""
        self.home = self.session.path("home", "tessel")
        os.makedirs(self.home)
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": first_state}, f)
        self.program = self.session.launch(self.session.program, args,
                                           env={**self.session.daemon_env(self.home), **(env or {})})
        self.tray = self.session.tray_of(self.program)
        self.daemon = self.session.dev_daemon(self.home).wait_ready()
        self.wait_tooltip(first_state["desktop"]["tray"]["tooltip"])

    def start_with_page(self, first_state):
        """Starts the program with the web engine's debugging port open (devtools.py), on a daemon whose first state
        opens the main window; waits until the window shows the daemon's page. Sets `port`, `info` (the daemon's
        test info) and `page` (the window's page)."""
        self.port = devtools.free_port()
        self.start(first_state, env=devtools.devtools_env(self.port))
        self.session.desktop.wait_for_window(TITLE, 30)
        self.info = self.daemon.test("GET", "info")
        self.page = devtools.wait_for_page(self.port)
        devtools.wait_for_document(self.page, self.info["url"] + "/")

    def wait_tooltip(self, text, timeout=10.0):
        wait_equal(lambda: self.tray.tooltip(), text, timeout, "the tray tooltip")

    def page_loads(self):
        """How often the window asked the daemon for its page."""
        return sum(line.endswith("[daemon] GET / 200") for line in self.session.log_lines(self.home))

    def processes_with(self, argument):
        """The program's processes (the daemon's left out) started with `argument`."""
        return [pid for pid in processes.process_tree_without(self.program.pid, [self.daemon.pid])
                if argument in processes.command_line(pid).split()]

    def web_view_processes(self):
        """The program's web-view processes, each hosting the windows."""
        return self.processes_with(WEB_VIEW_FLAG)

    def program_pss(self):
        """PSS of the program and its web engine processes, without the daemon it started."""
        return self.session.pss_bytes(self.program, exclude=[self.daemon.pid])

    def expected_geometry(self, width, height):
        screen_width, screen_height = (int(v) for v in self.screen.split("x")[:2])
        return {"x": (screen_width - width) // 2, "y": (screen_height - height) // 2, "width": width,
                "height": height}
