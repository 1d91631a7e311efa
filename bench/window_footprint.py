#!/usr/bin/python3
"""What the main window costs: the program on a private desktop (Xvfb, session bus, fake tray watcher, openbox),
attached to the development daemon, measured in five states, against the floors of a minimal Qt tray program
and a minimal Qt WebEngine view measured in the same run.

Footprint: the distinct resident pages of the program and every process it started (the web-view process, the
web engine's own processes), the daemon's process tree left out; a page two of them share counts once. Read
from /proc/<pid>/pagemap (the physical page numbers need root; without them the sum of PSS stands in, which
the output says).

Per program, each repetition (medians printed; --reps 5):
  tray only            the tray drawn from the daemon's state, the window never opened, after --settle s
  first open           from the first state with a window part to the daemon's log line of the page request
  window open          the window on the daemon's page, after --settle s
  closed 10 s          10 s after the window closed
  later open           from a click on "Open Tessel" to the page request (median of the cycles)
  after N cycles       10 s after the last of --cycles more open/close cycles
Once per program: the wake-ups of the program's own threads (the program's process only: not the daemon, not
the web-view process) over --idle s with the tray only, per thread, from voluntary and involuntary context
switches in /proc/<pid>/task/*/status. The development daemon's keep-alive comment (every 15 s) wakes the
event-stream thread and the supervision thread; the output names them.

    bench/window_footprint.py --program build/corvane-tessel [--program before=/tmp/old/corvane-tessel]
                              [--floors build/bench] [--reps 5] [--cycles 10] [--idle 60] [--settle 5]

Needs Xvfb, dbus-daemon, openbox, node and Debian's python3-gi; the floors are built with the program
(build/bench/tray_floor, build/bench/webengine_floor).
"""

import argparse
import array
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import processes  # noqa: E402
from harness import Session, wait_equal, wait_until  # noqa: E402
from tray_views import normal, state  # noqa: E402

MIB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63

STATUS = {"layout": "status", "width": 1100, "height": 720, "minWidth": 960, "minHeight": 600, "resizable": True}
ITEMS = [normal("Open Tessel", "openTessel"), {"type": "separator"}, normal("Quit", "quit")]
TITLE = "Corvane Tessel"


# -- footprint

def _resident_ranges(pid):
    """(start, end) of every mapping of `pid` that has resident pages."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(" ", 1)[0]
            if "-" in first and not first.endswith(":"):
                start, end = (int(x, 16) for x in first.split("-"))
                current = (start, end)
            elif first == "Rss:" and current and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def _frames(pid):
    """The physical page numbers of `pid`'s resident pages; None when the kernel hides them (not root)."""
    frames = set()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in _resident_ranges(pid):
            pagemap.seek(start // PAGE * 8)
            entries = array.array("Q")
            entries.frombytes(pagemap.read((end - start) // PAGE * 8))
            frames.update(e & PFN_MASK for e in entries if e & PRESENT)
    if frames and frames <= {0}:
        return None
    return frames


def footprint(pids):
    """(bytes, how) of the processes `pids` together."""
    frames, hidden = set(), False
    for pid in pids:
        try:
            got = _frames(pid)
        except OSError:  # ended meanwhile
            continue
        if got is None:
            hidden = True
            break
        frames |= got
    if hidden:
        return sum(processes.pss_bytes(p) for p in pids), "sum of PSS"
    return len(frames) * PAGE, "distinct pages"


# -- wake-ups

def _switches(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            count = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        count += int(line.split()[1])
        except OSError:
            continue
        out[tid] = (name, count)
    return out


def idle_wakes(pid, seconds):
    """[(thread name, tid, wakes)] of the threads of `pid` that woke during `seconds`, and the total."""
    before = _switches(pid)
    time.sleep(seconds)  # the measurement itself: a span of idle time
    after = _switches(pid)
    woke = [(after[t][0], t, after[t][1] - before[t][1]) for t in after if t in before and after[t][1] != before[t][1]]
    return sorted(woke, key=lambda w: -w[2]), sum(w[2] for w in woke)


# -- the program

class Run:
    """One start of the program on the development daemon."""

    def __init__(self, session, program, settle, args=()):
        self.session = session
        self.settle = settle
        self.home = session.path("home", "tessel")
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": state("Tessel · tray", ITEMS)}, f)
        self.proc = session.launch(program, list(args), env=session.daemon_env(self.home))
        self.tray = session.tray_of(self.proc, 30)
        self.daemon = session.dev_daemon(self.home).wait_ready()
        wait_equal(lambda: self.tray.tooltip(), "Tessel · tray", 15, "the tray tooltip")

    def footprint(self):
        return footprint(processes.process_tree_without(self.proc.pid, [self.daemon.pid]))

    def page_loads(self):
        return sum(line.endswith("[daemon] GET / 200") for line in self.session.log_lines(self.home))

    def wait_page_request(self, before, started, timeout=30):
        while self.page_loads() <= before:
            if time.monotonic() - started > timeout:
                raise AssertionError("the window never asked for the daemon's page")
            time.sleep(0.005)
        return time.monotonic() - started

    def first_open(self):
        before = self.page_loads()
        window_state = state("Tessel · window", ITEMS)
        window_state["desktop"]["window"] = STATUS
        started = time.monotonic()
        self.daemon.set_state(window_state)
        return self.wait_page_request(before, started)

    def open_from_tray(self):
        before = self.page_loads()
        started = time.monotonic()
        self.tray.click("Open Tessel")
        return self.wait_page_request(before, started)

    def close_window(self):
        desktop = self.session.desktop
        window = desktop.wait_for_window(TITLE, 20)
        desktop.close(window)
        desktop.wait_window_gone(TITLE, 20)

    def settled(self):
        time.sleep(self.settle)  # a span of time for the page and the allocators to come to rest


def measure_program(label, program, args):
    rows = {k: [] for k in ("tray only", "first open", "window open", "closed 10 s", "later open",
                            f"after {args.cycles} cycles")}
    how = None
    wakes = None
    for rep in range(args.reps):
        with Session(f"window-footprint-{label}-{rep}", artifacts=args.artifacts) as session:
            session.start_window_manager()
            # Not hidden: the first state with a window part opens the window (the start-up window task waits
            # 40 s for it, so it comes well before).
            run = Run(session, program, args.settle)
            run.settled()
            size, how = run.footprint()
            rows["tray only"].append(size)
            rows["first open"].append(run.first_open())
            run.settled()
            rows["window open"].append(run.footprint()[0])
            run.close_window()
            time.sleep(10)  # the state measured: 10 s after the window closed
            rows["closed 10 s"].append(run.footprint()[0])
            later = []
            for _ in range(args.cycles):
                later.append(run.open_from_tray())
                time.sleep(2)  # the page on screen for a moment, as a user's glance
                run.close_window()
            time.sleep(10)
            rows[f"after {args.cycles} cycles"].append(run.footprint()[0])
            rows["later open"].append(statistics.median(later))
            print(f"  {label} #{rep + 1}: " + ", ".join(f"{k} {show(k, v[-1])}" for k, v in rows.items()),
                  file=sys.stderr)
    if args.idle:
        # Hidden, on a daemon whose state has no window part: the tray only, for as long as it takes.
        with Session(f"window-footprint-{label}-idle", artifacts=args.artifacts) as session:
            run = Run(session, program, args.settle, ["--hidden"])
            run.settled()
            wakes = idle_wakes(run.proc.pid, args.idle)
    return rows, how, wakes


# -- the floors

def measure_tray_floor(path, args):
    sizes = []
    for rep in range(args.reps):
        with Session(f"window-footprint-tray-floor-{rep}", artifacts=args.artifacts) as session:
            proc = session.launch(path)
            session.tray_of(proc, 30)
            time.sleep(args.settle)
            sizes.append(footprint(processes.process_tree(proc.pid))[0])
    return {"tray only": sizes}


def measure_webengine_floor(path, args):
    rows = {k: [] for k in ("window open", "closed 10 s", f"after {args.cycles} cycles")}
    for rep in range(args.reps):
        with Session(f"window-footprint-webengine-floor-{rep}", artifacts=args.artifacts) as session:
            session.start_window_manager()
            # The same page as the program's: the development daemon's, served to the floor by a daemon the
            # test starts itself.
            home = session.path("home", "tessel")
            os.makedirs(home)
            session.launch(session.node, [session.dev_daemon_script, "daemon", "--home", home, "--launched-by",
                                          "cli"], name="dev-daemon")
            daemon = session.dev_daemon(home).wait_ready()
            proc = subprocess.Popen([path], stdin=subprocess.PIPE, env=session.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                def send(line):
                    proc.stdin.write((line + "\n").encode())
                    proc.stdin.flush()
                send(f"open {daemon.url}/")
                if proc.stdout.readline() != b"loaded\n":
                    raise AssertionError("the floor did not load the page")
                time.sleep(args.settle)
                rows["window open"].append(footprint(processes.process_tree(proc.pid))[0])
                send("close")
                time.sleep(10)
                rows["closed 10 s"].append(footprint(processes.process_tree(proc.pid))[0])
                for _ in range(args.cycles):
                    send(f"open {daemon.url}/")
                    proc.stdout.readline()
                    time.sleep(2)  # the page on screen for a moment, as in the program's cycles
                    send("close")
                    time.sleep(0.5)
                time.sleep(10)
                rows[f"after {args.cycles} cycles"].append(footprint(processes.process_tree(proc.pid))[0])
            finally:
                proc.kill()
                proc.wait()
    return rows


# -- output

def show(row, value):
    if value is None:
        return "—"
    if "open" in row and "window" not in row:
        return f"{value:.2f} s"
    return f"{value / MIB:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", action="append", default=[],
                        help="the program to measure, as LABEL=PATH or PATH (label 'after'); may be repeated")
    parser.add_argument("--floors", default=os.path.join(SOURCE, "build", "bench"),
                        help="folder of tray_floor and webengine_floor ('' to leave them out)")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60.0, help="seconds of idle tray for the wake-ups (0: none)")
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--artifacts", default=None)
    args = parser.parse_args()
    programs = []
    for entry in args.program or [os.path.join(SOURCE, "build", "corvane-tessel")]:
        label, _, path = entry.rpartition("=")
        programs.append((label or "after", os.path.abspath(path)))
    os.environ.setdefault("TESSEL_E2E_DEV_DAEMON", os.path.join(SOURCE, "tools", "dev-daemon", "tessel.mjs"))

    columns = []
    for label, path in programs:
        print(f"measuring {label}: {path}", file=sys.stderr)
        rows, how, wakes = measure_program(label, path, args)
        columns.append((label, rows, how, wakes))
    if args.floors:
        print("measuring the floors", file=sys.stderr)
        columns.append(("Qt tray floor", measure_tray_floor(os.path.join(args.floors, "tray_floor"), args), None,
                        None))
        columns.append(("WebEngine floor",
                        measure_webengine_floor(os.path.join(args.floors, "webengine_floor"), args), None, None))

    rows = list(columns[0][1].keys())
    print(f"\nmedians of {args.reps} repetitions; footprint = {columns[0][2]} of the program and its processes, "
          "daemon excluded\n")
    print("| state | " + " | ".join(c[0] for c in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for row in rows:
        cells = []
        for _, values, _, _ in columns:
            got = values.get(row)
            cells.append(show(row, statistics.median(got)) if got else "—")
        print(f"| {row} | " + " | ".join(cells) + " |")
    for label, _, _, wakes in columns:
        if wakes is None:
            continue
        woke, total = wakes
        print(f"\n{label}: {total} wake-ups of the program's own threads in {args.idle:g} s of idle tray"
              + "".join(f"\n  {name} ({tid}): {count}" for name, tid, count in woke))


if __name__ == "__main__":
    main()
