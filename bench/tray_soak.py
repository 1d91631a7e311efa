#!/usr/bin/python3
"""Memory soak of the tray: the real program, attached to the development daemon on a private desktop (Xvfb,
session bus, fake tray watcher), gets runs of thousands of tray views that differ in one way each, while a tray
host on the bus reads back whatever the program says has changed, as a desktop panel does.

For each kind of change a fresh program gets passes of N views (after one view that sets the kind's baseline).
The daemon sends them in batches, each once the program has drawn the one before and the host has read it back,
so no backlog of unread views builds up in the program, whatever the machine's load; the last view of a batch
carries a marker in its tooltip to tell when it is drawn. The first pass reaches the high-water mark of the
program's allocators; every later pass must leave resident memory where the one before left it. Printed per
kind: resident memory at the start and after each pass, and the growth per view over each pass. Fails (exit
code 1) when a pass after the first grows by the bound or more for any kind.

    bench/tray_soak.py [--views 5000] [--passes 2] [--batch 100] [--interval-ms 0] [--bound-kb 0.05]
                       [--kinds tooltip,labels-40] [--no-host] [--program build/corvane-tessel]

Needs the program built (build/corvane-tessel), Xvfb, dbus-daemon, node and Debian's python3-gi.
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import Session, wait_equal  # noqa: E402
from tray_driver import ITEM_INTERFACE, MENU_INTERFACE, TrayItem, connect  # noqa: E402
from tray_views import checkbox, normal, state  # noqa: E402

TONES = ("online", "attention", "offline")
QUIT = normal("Quit", "quit")


def menu(n, i):
    """A menu of `n` entries whose labels all change with `i`."""
    return [normal(f"Editor {k} · session {i}", "updateHost") for k in range(n - 1)] + [QUIT]


# Each kind: view number -> (tone, tooltip, items). View -1 is the baseline the passes start from.
KINDS = {
    "same": lambda i: ("online", "Corvane Tessel · steady", menu(4, 0)),
    "tooltip": lambda i: ("online", f"Corvane Tessel · {i} sessions", menu(4, 0)),
    "tone": lambda i: (TONES[i % 3], "Corvane Tessel · tone", menu(4, 0)),
    "labels-4": lambda i: ("online", "Corvane Tessel · labels", menu(4, i)),
    "labels-40": lambda i: ("online", "Corvane Tessel · labels", menu(40, i)),
    "checks": lambda i: ("online", "Corvane Tessel · checks",
                         [checkbox("Pause hosting", "togglePause", i % 2 == 1),
                          checkbox("Start with the desktop", "toggleStartWithWindows", i % 4 < 2), QUIT]),
    "dots": lambda i: ("online", "Corvane Tessel · dots",
                       [normal(f"Host {k}", icon=TONES[(i + k) % 3]) for k in range(10)] + [QUIT]),
    "mixed": lambda i: (TONES[i % 3], f"Corvane Tessel · {i} sessions", menu(4 + i % 7, i)),
}


def tray_state(tone, tooltip, items):
    return state(tooltip, items, tone=tone)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


class BusyHost:
    """A tray host that, like a panel, reads the layout, tooltip or icon again after each signal that says it
    changed (signals that arrive while it reads are taken together)."""

    def __init__(self, address, item):
        self.address = address
        self.item = item
        self.reads = 0
        self.dirty = set()
        self.last_tooltip = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        self.context = GLib.MainContext()
        self.context.push_thread_default()
        self.bus = connect(self.address)
        self.reader = TrayItem(self.bus, self.item.service, self.item.path)
        self.menu_path = self.reader.menu_path()  # read once, as a panel does
        for name in ("NewToolTip", "NewIcon"):
            self.bus.signal_subscribe(self.item.service, ITEM_INTERFACE, name, self.item.path, None,
                                      Gio.DBusSignalFlags.NONE, self._changed, name)
        self.bus.signal_subscribe(self.item.service, MENU_INTERFACE, "LayoutUpdated", None, None,
                                  Gio.DBusSignalFlags.NONE, self._changed, "LayoutUpdated")
        self.loop = GLib.MainLoop(self.context)
        self.ready.set()
        self.loop.run()

    def _changed(self, _bus, _sender, _path, _interface, _signal, _params, what):
        if not self.dirty:
            source = GLib.idle_source_new()
            source.set_callback(self._read)
            source.attach(self.context)
        self.dirty.add(what)

    def _read(self, *_user_data):
        dirty, self.dirty = self.dirty, set()
        try:
            if "NewToolTip" in dirty:
                self.last_tooltip = self.reader.tooltip()
            if "NewIcon" in dirty:
                self.reader.property("IconPixmap")
            if "LayoutUpdated" in dirty:
                # The layout as it comes, without the driver's parsing, which would slow the host down.
                self.bus.call_sync(self.item.service, self.menu_path, MENU_INTERFACE, "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
            self.reads += 1
        except GLib.Error:
            pass  # the program is going away
        return False

    def close(self):
        self.loop.quit()
        self.thread.join(5)
        self.bus.close_sync(None)


def soak(kind, views, passes, batch, interval_ms, program, host, artifacts):
    view = KINDS[kind]
    with Session(f"tray-soak-{kind}", artifacts=artifacts) as session:
        if program:
            session.program = program
        home = session.path("home", "tessel")
        os.makedirs(home)
        proc = session.launch(session.program, ["--hidden"], env=session.daemon_env(home))
        tray = session.tray_of(proc)
        daemon = session.dev_daemon(home).wait_ready()
        busy = BusyHost(session.env["DBUS_SESSION_BUS_ADDRESS"], tray) if host else None
        try:
            def run(first, count, name):
                # Batch by batch, each until the program has drawn it and the host has read it back, so
                # that no backlog of unread views builds up in the program whatever the machine's load.
                # A batch's last view carries a marker in its tooltip to see that.
                for start in range(first, first + count, batch):
                    shown = [view(i) for i in range(start, min(start + batch, first + count))]
                    tone, tooltip, items = shown[-1]
                    mark = f"{tooltip} ‹{name}.{start}›"
                    shown[-1] = (tone, mark, items)
                    daemon.test("POST", "states",
                                {"states": [tray_state(*v) for v in shown], "intervalMs": interval_ms})
                    wait_equal(lambda: tray.tooltip(), mark, 60, f"the tray to show {mark!r}")
                    if busy:
                        wait_equal(lambda: busy.last_tooltip, mark, 60, f"the host to read {mark!r}")
                time.sleep(0.5)  # let the last replies and frees settle before reading memory

            run(-1, 1, "baseline")
            rss = [rss_kb(proc.pid)]
            started = time.monotonic()
            for number in range(1, passes + 1):
                run(0, views, f"pass {number}")
                rss.append(rss_kb(proc.pid))
            seconds = time.monotonic() - started
            lines = session.log_lines(home)
            failures = [line for line in lines if "couldn't draw the tray" in line]
            if failures:
                raise AssertionError(f"{kind}: {failures[0]}")
            return rss, seconds, busy.reads if busy else 0
        finally:
            if busy:
                busy.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--views", type=int, default=5000, help="views per pass (default 5000)")
    parser.add_argument("--passes", type=int, default=2, help="passes per kind (default 2)")
    parser.add_argument("--batch", type=int, default=100,
                        help="views the daemon sends before the program must have drawn them (default 100)")
    parser.add_argument("--interval-ms", type=int, default=0,
                        help="milliseconds between two views as the daemon sends them; 0 sends each batch in one "
                             "write (default 0)")
    parser.add_argument("--bound-kb", type=float, default=0.05,
                        help="largest growth per view on every pass after the first, in KB (default 0.05)")
    parser.add_argument("--kinds", default=",".join(KINDS), help=f"comma list of {', '.join(KINDS)}")
    parser.add_argument("--program", help="the program to run (default: TESSEL_E2E_PROGRAM or build/corvane-tessel)")
    parser.add_argument("--no-host", action="store_true", help="no tray host reading back the changes")
    parser.add_argument("--artifacts", default=os.environ.get("TESSEL_E2E_ARTIFACTS"),
                        help="where each run keeps its logs (default: the e2e artifacts folder or /tmp)")
    args = parser.parse_args()
    program = args.program or os.environ.get("TESSEL_E2E_PROGRAM") or os.path.join(SOURCE, "build",
                                                                                    "corvane-tessel")
    os.environ.setdefault("TESSEL_E2E_DEV_DAEMON", os.path.join(SOURCE, "tools", "dev-daemon", "tessel.mjs"))
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown kinds: {', '.join(unknown)}")

    if args.passes < 2 or args.views < 1 or args.batch < 1:
        parser.error("at least 2 passes of at least 1 view, in batches of at least 1")

    print(f"tray soak: {program}, {args.passes} passes of {args.views} views in batches of {args.batch}, "
          f"{args.interval_ms} ms apart, "
          f"host {'off' if args.no_host else 'on'}; bound {args.bound_kb} KB per view after the first pass")
    print(f"{'kind':<10} {'RSS start':>10} " + " ".join(f"{f'pass {n}':>10}" for n in range(1, args.passes + 1)) +
          " " + " ".join(f"{f'KB/view {n}':>10}" for n in range(1, args.passes + 1)) + f" {'s':>6} {'reads':>6}")
    over = []
    for kind in kinds:
        rss, seconds, reads = soak(kind, args.views, args.passes, args.batch, args.interval_ms, program,
                                   not args.no_host, args.artifacts)
        growth = [(rss[n] - rss[n - 1]) / args.views for n in range(1, len(rss))]
        print(f"{kind:<10} " + " ".join(f"{r:>8} K" for r in rss) + " " + " ".join(f"{g:>10.3f}" for g in growth) +
              f" {seconds:>6.1f} {reads:>6}", flush=True)
        if max(growth[1:]) >= args.bound_kb:
            over.append(kind)
    if over:
        print(f"FAILED: growth per view after the first pass at or above {args.bound_kb} KB: {', '.join(over)}")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
