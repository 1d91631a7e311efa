"""End-to-end test harness: a private desktop for one test.

    with Session("quit") as s:
        program = s.launch(s.program, ["--hidden"])
        tray = s.tray_of(program)
        tray.click("Quit")
        assert program.wait(10) == 0

A Session starts Xvfb, a private D-Bus session bus, the fake tray watcher and notification server (before any
program, so its tray icon registers as a StatusNotifierItem; Session(watcher=False) leaves the watcher out until
start_watcher()), and gives every program it launches an
environment of its own: temporary HOME and XDG folders, the display, the bus, and a recording "xdg-open".
Everything it started is ended by process id when it closes, also when the test fails.

Paths from CTest (environment): TESSEL_E2E_PROGRAM (the program under test), TESSEL_E2E_FIXTURE (the stand-in
tray program), TESSEL_E2E_DEV_DAEMON and TESSEL_E2E_NODE (the development daemon and its runtime),
TESSEL_E2E_SCREENSHOT, TESSEL_E2E_ARTIFACTS (where a failed test leaves its logs, home and screenshots; with
TESSEL_E2E_KEEP_ARTIFACTS=1 every test does).
"""

import json
import os
import select
import shutil
import stat
import sys
import tempfile
import time
import unittest

import processes
from desktop import ROOT, Desktop
from dev_daemon import DevDaemon
from processes import Proc
from tray_driver import TrayDriver
from waiting import WaitTimeout, wait_equal, wait_until  # noqa: F401 - re-exported for scenarios

HERE = os.path.dirname(os.path.abspath(__file__))

# Variables of the desktop the tests run in that must not leak into the private one.
_SCRUBBED_PREFIXES = ("XDG_", "DBUS_", "QT_", "CORVANE_TESSEL_", "GNOME_", "KDE_", "WAYLAND_")
_SCRUBBED = {"DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "BROWSER", "HOME"}

_URL_OPENER = """#!/bin/sh
# Stands in for the desktop's URL opener: records what the program opened instead of starting a browser.
for url in "$@"; do printf '%s\\n' "$url" >> '{log}'; done
"""


def _read_line(fd, timeout, what):
    """One line from a pipe, failing after `timeout` seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {what}")
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError(f"{what}: the process ended without answering")
        data += chunk
    return data.decode().strip()


def _read_jsonl(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


class Session:
    """A private desktop (display, bus, fake services, folders) for the programs of one test."""

    def __init__(self, name, screen="1920x1080x24", artifacts=None, watcher=True):
        self.name = name
        self.screen = screen
        self.with_watcher = watcher  # False: no tray host until start_watcher()
        root = (artifacts or os.environ.get("TESSEL_E2E_ARTIFACTS")
                or os.path.join(tempfile.gettempdir(), "tessel-e2e"))
        self.dir = os.path.join(root, name)  # logs, home, screenshots
        # Removed when the session closes, unless a failure (or the caller, naming a folder of its own, or
        # TESSEL_E2E_KEEP_ARTIFACTS=1) keeps it.
        self.keep = artifacts is not None or os.environ.get("TESSEL_E2E_KEEP_ARTIFACTS") == "1"
        self.program = os.environ.get("TESSEL_E2E_PROGRAM")
        self.fixture = os.environ.get("TESSEL_E2E_FIXTURE")
        self.dev_daemon_script = os.environ.get("TESSEL_E2E_DEV_DAEMON")
        self.node = os.environ.get("TESSEL_E2E_NODE") or shutil.which("node")
        self.env = None
        self.tray = None
        self.desktop = None
        self._procs = []
        self._runtime_dir = None

    # -- setting up and tearing down

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, _value, _tb):
        if kind is not None:
            self.keep = True
            self.screenshot("failure")
        self.close()
        return False

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self):
        processes.become_subreaper()
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("logs", "home", "config", "data", "cache", "state", "bin", "record"):
            os.makedirs(self.path(sub))
        # Socket paths have a length limit: the runtime folder (bus socket) lives in the short temp folder.
        self._runtime_dir = tempfile.mkdtemp(prefix="tessel-e2e-run-")
        os.chmod(self._runtime_dir, stat.S_IRWXU)
        opener = self.path("bin", "xdg-open")
        with open(opener, "w") as f:
            f.write(_URL_OPENER.format(log=self.path("record", "opened-urls.txt")))
        os.chmod(opener, 0o755)

        display = self._start_xvfb()
        bus = self._start_bus()
        env = {k: v for k, v in os.environ.items()
               if k not in _SCRUBBED and not k.startswith(_SCRUBBED_PREFIXES) and not k.startswith("TESSEL_E2E_")}
        env.update({
            "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": bus,
            "XDG_RUNTIME_DIR": self._runtime_dir,
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_STATE_HOME": self.path("state"),
            "PATH": self.path("bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "BROWSER": opener,
            "QT_QPA_PLATFORM": "xcb",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",  # tests run as root, where Chromium's sandbox refuses to start
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
            "NO_AT_BRIDGE": "1",  # no accessibility bus on the private bus
            "LANG": "C.UTF-8",
        })
        self.env = env
        self._start_services("fake-services", [] if self.with_watcher else ["notifications"])
        self.tray = TrayDriver(bus)
        self.desktop = Desktop(env)

    def _start_services(self, name, only):
        services = self._spawn(name, ["/usr/bin/python3", os.path.join(HERE, "fake_services.py"),
                                      self.env["DBUS_SESSION_BUS_ADDRESS"], self.path("record"), *only], stdout=True)
        _read_line(services.ready_fd, 10, f"the fake desktop services ({name})")
        os.close(services.ready_fd)
        return services

    def start_watcher(self):
        """Starts a StatusNotifierWatcher (with its host) on the bus, as a desktop's panel does when it starts;
        returns its Proc, which may be stopped to take the watcher away again."""
        count = sum(1 for p in self._procs if p.name.startswith("fake-watcher"))
        return self._start_services(f"fake-watcher#{count + 1}", ["watcher"])

    def _spawn(self, name, args, stdout=False, pass_fds=(), env=None, cwd=None):
        ready_fd = None
        out = None
        if stdout:
            ready_fd, out = os.pipe()
        try:
            proc = Proc(name, args, env=env if env is not None else self.env, cwd=cwd, pass_fds=pass_fds,
                        stdout=out, stdout_path=None if stdout else self.path("logs", f"{name}.out"),
                        stderr_path=self.path("logs", f"{name}.err"))
        finally:
            if out is not None:
                os.close(out)
        proc.ready_fd = ready_fd
        self._procs.append(proc)
        return proc

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        try:
            self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten",
                                 "tcp", "-noreset"], pass_fds=(write_fd,), env={"PATH": os.environ["PATH"]})
        finally:
            os.close(write_fd)
        try:
            return ":" + _read_line(read_fd, 15, "Xvfb's display number")
        finally:
            os.close(read_fd)

    def _start_bus(self):
        config = self.path("logs", "session-bus.conf")
        with open(config, "w") as f:
            # A session bus with no service activation: nothing of the machine's desktop gets started on it.
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={self._runtime_dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        bus = self._spawn("dbus-daemon", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                          "--print-address=1"], stdout=True, env={"PATH": os.environ["PATH"]})
        try:
            return _read_line(bus.ready_fd, 10, "the session bus address")
        finally:
            os.close(bus.ready_fd)

    def close(self):
        """Ends every process of the session by pid (newest first) and any orphan they left."""
        if self.tray is not None:
            try:
                self.tray.close()
            except Exception:  # noqa: BLE001 - the bus may already be gone
                pass
            self.tray = None
        for proc in reversed(self._procs):
            proc.stop(grace=2.0)
        self._procs = []
        processes.end_orphans()
        if self._runtime_dir:
            shutil.rmtree(self._runtime_dir, ignore_errors=True)
            self._runtime_dir = None
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # -- programs

    def launch(self, program, args=(), env=None, name=None, cwd=None):
        """Starts `program` with `args` in the session's environment (plus `env`; a value None removes a
        variable). Its output goes to logs/<name>.out and .err. Returns the Proc (pid, wait, stop...)."""
        full_env = dict(self.env)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = str(value)
        if program is None:
            raise unittest.SkipTest("the program under test was not built")
        name = name or os.path.basename(program)
        count = sum(1 for p in self._procs if p.name.split("#")[0] == name)
        if count:
            name = f"{name}#{count + 1}"
        proc = self._spawn(name, [program, *args], env=full_env, cwd=cwd)
        proc.launched = True
        return proc

    def start_window_manager(self):
        """Starts openbox on the display and waits until it manages it; returns its Proc."""
        proc = self.launch("/usr/bin/openbox", ["--sm-disable"], name="openbox")
        wait_until(lambda: self.desktop.property(ROOT, "_NET_SUPPORTING_WM_CHECK"), 10,
                   what="the window manager")
        return proc

    def processes(self):
        """Every process of the session: its services (xvfb, dbus-daemon, fake-services) and the programs."""
        return list(self._procs)

    def launched(self):
        """The programs started with `launch` (not the session's own services)."""
        return [p for p in self._procs if p.launched]

    def run(self, program, args=(), env=None, timeout=30.0, name=None):
        """Starts `program` and waits for it to end; returns the finished Proc (returncode, output)."""
        proc = self.launch(program, args, env, name)
        proc.wait(timeout)
        return proc

    def daemon_env(self, home):
        """Variables that make the program start the development daemon with `home` as its home folder."""
        if not self.dev_daemon_script or not os.path.exists(self.dev_daemon_script):
            raise unittest.SkipTest(f"the development daemon is not there: {self.dev_daemon_script}")
        if not self.node:
            raise unittest.SkipTest("node is not installed")
        return {"CORVANE_TESSEL_HOME": str(home), "CORVANE_TESSEL_NODE": self.node,
                "CORVANE_TESSEL_ENTRY": self.dev_daemon_script}

    def dev_daemon(self, home):
        """A client for the development daemon living in `home`."""
        return DevDaemon(home)

    # -- the tray

    def tray_of(self, proc, timeout=15.0):
        """The tray item registered by `proc`, waiting for it."""
        return self.tray.wait_for_item(pid=proc.pid, timeout=timeout)

    def tray_registrations(self):
        """What the fake watcher recorded: dicts with "event" ("registered" / "unregistered"), "item",
        "service", "path", "pid" and "time" (time.monotonic() of this machine)."""
        return _read_jsonl(self.path("record", "watcher.jsonl"))

    def seconds_to_tray(self, proc, timeout=15.0):
        """Wall time from starting `proc` to its first tray item registration with the watcher."""
        registration = wait_until(
            lambda: next((r for r in self.tray_registrations()
                          if r["event"] == "registered" and r["pid"] == proc.pid), None),
            timeout, what=f"a tray registration by {proc.name}")
        return registration["time"] - proc.start_time

    # -- other recordings

    def notifications(self):
        """Every Notify the fake notification server got: dicts with "id", "app_name", "summary", "body",
        "actions", "hints" (simple values; image data by type), "expire_timeout"."""
        return [n for n in _read_jsonl(self.path("record", "notifications.jsonl")) if n["event"] == "notify"]

    def wait_for_notification(self, predicate=lambda n: True, timeout=10.0):
        return wait_until(lambda: next((n for n in self.notifications() if predicate(n)), None), timeout,
                          what="a notification")

    def opened_urls(self):
        """The URLs the program handed to the desktop's URL opener, in order."""
        try:
            with open(self.path("record", "opened-urls.txt"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_opened_url(self, url=None, timeout=10.0):
        return wait_until(lambda: next((u for u in self.opened_urls() if url is None or u == url), None),
                          timeout, what=f"the URL opener to get {url or 'a URL'}")

    def pss_bytes(self, proc, exclude=()):
        """PSS of `proc` and all its descendants (renderer processes, a daemon it started...), in bytes; the
        subtrees of the pids in `exclude` are left out."""
        return processes.tree_pss_bytes(proc.pid, exclude) if proc.running else 0

    def cpu_seconds(self, proc, exclude=()):
        """User plus system CPU time used so far by `proc` and its living descendants (without `exclude`)."""
        return processes.tree_cpu_seconds(proc.pid, exclude) if proc.running else 0.0

    # -- the program's log

    @staticmethod
    def log_lines(home):
        """The lines of <home>/daemon.log (the program's and its daemon's), without the line ends."""
        try:
            with open(os.path.join(home, "daemon.log"), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_log(self, home, needle, timeout=10.0):
        """The first line of <home>/daemon.log that contains `needle`, waiting for it."""
        return wait_until(lambda: next((line for line in self.log_lines(home) if needle in line), None), timeout,
                          what=f"daemon.log to get a line with {needle!r}")

    def screenshot(self, label, window=None, settled=False):
        """Saves the screen (or only `window`, with its frame) as <artifacts>/<test>/screenshot-<label>.png;
        returns the path or None. `settled`: taken again until three takes in a row are the same (for at most
        10 s), so that a page still being drawn after a load or a resize is seen drawn."""
        if self.desktop is None:
            return None
        path = self.path(f"screenshot-{label}.png")
        takes = []
        deadline = time.monotonic() + 10
        while True:
            path = self.desktop.screenshot(path, window)
            if not path or not settled:
                break
            with open(path, "rb") as f:
                takes = [*takes[-2:], f.read()]
            if (len(takes) == 3 and takes[0] == takes[1] == takes[2]) or time.monotonic() > deadline:
                break
            time.sleep(0.2)  # a pause between takes, not a wait for a condition: the screen has no "drawn" signal
        if path:
            print(f"e2e: screenshot {path}", file=sys.stderr)
        return path


def _test_failed(case):
    outcome = getattr(case, "_outcome", None)
    if outcome is None:
        return False
    if not outcome.success:
        return True
    # Python 3.11 reports failures straight to the result and leaves `success` set: look there (a failed
    # subtest is listed under its own object, which names the test case).
    result = outcome.result
    return any(getattr(test, "test_case", test) is case for test, _ in result.failures + result.errors)


class E2ETestCase(unittest.TestCase):
    """A test case with a fresh Session per test (`self.session`), closed after it; a failing test leaves a
    screenshot, its logs and its home in the artifacts folder, a passing one nothing."""

    screen = "1920x1080x24"
    watcher = True

    def setUp(self):
        self.session = Session(f"{type(self).__module__}.{self._testMethodName}", screen=self.screen,
                               watcher=self.watcher)
        self.addCleanup(self.session.close)
        self.session.start()
        self.addCleanup(self._screenshot_on_failure)

    def _screenshot_on_failure(self):
        if not _test_failed(self):
            return
        self.session.keep = True
        self.session.screenshot("failure")
        # The end of what the programs wrote, so a CI log alone tells what went wrong.
        for proc in self.session.launched():
            tail = proc.stderr_text().splitlines()[-30:]
            if tail:
                print(f"e2e: last lines of {proc.name}'s standard error:", *tail, sep="\n  ", file=sys.stderr)
        print(f"e2e: logs and home in {self.session.dir}", file=sys.stderr)
