"""What the desktop shows of the main window, read from the X server as the window manager (openbox) sees it:
no native frame or title bar (the page draws its own) at creation and after every change the program makes to
the window, its exact title and the size limits it asks for; and on a screen scaled by 1.5, a window that fits
the work area. Screenshots of the window are kept in the test's artifacts."""

import devtools
from harness import wait_equal, wait_until
from window_scenarios import PAIRING, STATUS, TITLE, WindowCase, state

# The frame the window manager draws: none.
NO_FRAME = {"left": 0, "right": 0, "top": 0, "bottom": 0}
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


class Frameless(WindowCase):
    def setUp(self):
        super().setUp()
        self.port = devtools.free_port()
        self.desktop = self.session.desktop

    def open_window(self, first_state):
        self.start(first_state, env=devtools.devtools_env(self.port))
        window = self.desktop.wait_for_window(TITLE, 30)
        self.page = devtools.wait_for_page(self.port)
        devtools.wait_for_document(self.page, self.daemon.url + "/")
        return window

    def assert_frameless(self, window, when):
        """The window asks for no decorations, the window manager drew no frame, and the title is exact."""
        with self.subTest(when=when):
            self.assertEqual(self.desktop.decorations_asked(window), 0, f"_MOTIF_WM_HINTS decorations {when}")
            wait_equal(lambda: self.desktop.frame_extents(window), NO_FRAME, 5, f"_NET_FRAME_EXTENTS {when}")
            self.assertEqual(self.desktop.title(window), TITLE, f"_NET_WM_NAME {when}")

    def apply(self, spec, tooltip):
        self.daemon.set_state(state(tooltip, spec))
        self.wait_tooltip(tooltip)

    def toggle_maximize(self):
        """Presses the page's own maximise button, as the user would, and waits for the program's answer."""
        devtools.evaluate(self.page, "document.getElementById('result').textContent = '';"
                                     "document.querySelector('header [data-member=\"window.toggleMaximize\"]').click()")
        wait_equal(lambda: devtools.value(self.page, "document.getElementById('result').textContent"),
                   "window.toggleMaximize \u2192 null", 10, "the answer to the maximise button")

    def wait_size(self, window, width, height, what):
        wait_equal(lambda: self.desktop.geometry(window), self.expected_geometry(width, height), 10, what)

    def screenshot(self, label, window):
        """A screenshot of the window once its page has the window's size and is drawn."""
        g = self.desktop.geometry(window)
        wait_equal(lambda: devtools.value(self.page, "innerWidth + 'x' + innerHeight"), f"{g['width']}x{g['height']}",
                   10, "the page to take the window's size")
        self.session.screenshot(label, window, settled=True)

    def test_the_window_has_no_native_frame_after_any_change(self):
        window = self.open_window(state("Tessel · ready", STATUS))
        self.wait_size(window, 1100, 720, "the status size")
        self.assert_frameless(window, "at creation")
        self.assertEqual(self.desktop.size_hints(window), {"min": (960, 600)})
        self.screenshot("window-status", window)

        # A new layout that also turns resizing off.
        self.apply(PAIRING, "Tessel · pairing")
        self.wait_size(window, 640, 760, "the pairing size")
        self.assert_frameless(window, "after a layout change that made it fixed in size")
        self.assertEqual(self.desktop.size_hints(window), {"min": (640, 760), "max": (640, 760)})
        self.screenshot("window-pairing", window)

        # Resizing on again: a fixed-size window's maximise button does nothing.
        self.toggle_maximize()
        self.apply(STATUS, "Tessel · ready again")
        self.wait_size(window, 1100, 720, "the status size again")
        self.assertEqual(self.desktop.states(window) & MAXIMIZED, set())
        self.assert_frameless(window, "after resizing was turned on again")
        self.assertEqual(self.desktop.size_hints(window), {"min": (960, 600)})

        self.toggle_maximize()
        wait_until(lambda: self.desktop.states(window) >= MAXIMIZED, 10, what="a maximized window")
        wait_equal(lambda: self.desktop.geometry(window), {"x": 0, "y": 0, "width": 1920, "height": 1080}, 10,
                   "the whole screen")
        self.assert_frameless(window, "maximized")
        self.screenshot("window-maximized", window)

        self.toggle_maximize()
        wait_until(lambda: not self.desktop.states(window) & MAXIMIZED, 10, what="the window restored")
        self.wait_size(window, 1100, 720, "the restored size")
        self.assert_frameless(window, "restored")

        # A new layout while maximized: restored first, then sized and centred.
        self.toggle_maximize()
        wait_until(lambda: self.desktop.states(window) >= MAXIMIZED, 10, what="a maximized window")
        self.apply(PAIRING, "Tessel · pairing again")
        self.wait_size(window, 640, 760, "the pairing size after maximized")
        self.assertEqual(self.desktop.states(window) & MAXIMIZED, set())
        self.assert_frameless(window, "after a layout change while maximized")

    def test_a_window_opened_again_from_the_tray_has_no_native_frame(self):
        window = self.open_window(state("Tessel · pairing", PAIRING))
        self.assert_frameless(window, "at creation, fixed in size")
        self.desktop.close(window)
        self.desktop.wait_window_gone(TITLE)
        self.apply(STATUS, "Tessel · ready")
        self.tray.click("Open Tessel")
        window = self.desktop.wait_for_window(TITLE, 30)
        self.wait_size(window, 1100, 720, "the status size")
        self.assert_frameless(window, "opened again")


class ScaledScreen(WindowCase):
    """A 1366 × 728 work area at scale factor 1.5: 910.67 × 485.33 logical pixels, less than the WindowSpec asks."""

    screen = "1366x728x24"

    def test_the_window_and_its_minimum_fit_the_work_area(self):
        big = {"layout": "status", "width": 1280, "height": 800, "minWidth": 960, "minHeight": 600,
               "resizable": True}
        self.start(state("Tessel · scaled", big), env={"QT_SCALE_FACTOR": "1.5"})
        desktop = self.session.desktop
        window = desktop.wait_for_window(TITLE, 30)
        geometry = desktop.geometry(window)
        wait_until(self.page_loads, 30, what="the window to load the daemon's page")
        self.session.screenshot("window-scaled", window, settled=True)
        # Qt sizes windows in whole logical pixels, so 910.67 logical pixels can only be 910 (1365 physical):
        # no pixel may lie off the screen, and at most one logical pixel (1.5 physical) may go unused.
        minimum = desktop.size_hints(window)["min"]
        for what, (width, height) in (("size", (geometry["width"], geometry["height"])), ("minimum", minimum)):
            with self.subTest(what):
                self.assertTrue(1365 <= width <= 1366 and 727 <= height <= 728, (width, height))
        self.assertGreaterEqual(geometry["x"], 0)
        self.assertGreaterEqual(geometry["y"], 0)
        self.assertLessEqual(geometry["x"] + geometry["width"], 1366)
        self.assertLessEqual(geometry["y"] + geometry["height"], 728)
        self.assertEqual(desktop.frame_extents(window), NO_FRAME)
