#!/usr/bin/python3
"""What the main window costs: the program on a private desktop (Xvfb, session bus, fake tray watcher, openbox),
attached to the development daemon, measured in five states, against the floors of a minimal Qt tray program
and a minimal Qt WebEngine view measured in the same run.

Footprint: the distinct resident pages of the program and every process it started (the web-view process, the
web engine's own processes), the daemon's process tree left out; a page two of them share counts once. Read
from /proc/<pid>/pagemap (the physical page numbers need root; without them the sum of PSS stands in, which
the output says).

"Loaded" is the moment the daemon's page is loaded, the same for the program and the floor: the page's load
event posts a result to the daemon (the state's "reportLoad"), and the daemon's log line of that request is
waited for (polled every 5 ms). The page request ("→ request") is the daemon's log line of GET /.

Per program, each repetition (medians printed; --reps 5; the program and the floors take turns per repetition,
so a machine busy for a while weighs on all of them):
  tray only            the tray drawn from the daemon's state, the window never opened, after --settle s
                       (and once no web-view process is left)
  first open           from the first state with a window part to the page request, and to loaded
  window open          the window on the daemon's page, after --settle s
  closed 10 s          10 s after the window closed
  later open           from a click on "Open Tessel" (the menu shown and clicked at once) to the page request
                       and to loaded (median of the cycles)
  later open, menu     the same with the menu shown --menu-lead s before the click, as a user reading it
  after N cycles       10 s after the last of --cycles more open/close cycles
  start → loaded       from the program's start to loaded, on a daemon already running whose state asks for the
                       window (the program attaches to it), as the floor's process start → loaded
The WebEngine floor: from its process start to loaded, then the footprint rows, and "later open" (a new view in
the running process) to loaded.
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


# -- the page's request and its load, as the daemon logs them

class Marks:
    """Waits for the daemon's log lines of the page request and of the page's load beacon after this point."""

    REQUEST = "[daemon] GET / 200"
    LOADED = "[daemon] POST /test/page-results 204"

    def __init__(self, path):
        self.path = path
        self.offset = os.path.getsize(path) if os.path.exists(path) else 0

    def wait(self, started, timeout=30):
        """(seconds to the request, seconds to loaded) from `started`."""
        request = loaded = None
        pending = b""
        while loaded is None:
            if time.monotonic() - started > timeout:
                raise AssertionError(f"the page never loaded (request seen: {request is not None})")
            try:
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    chunk = f.read()
                    self.offset += len(chunk)
            except FileNotFoundError:
                chunk = b""
            pending += chunk
            *lines, pending = pending.split(b"\n")
            now = time.monotonic() - started
            for raw in lines:
                line = raw.decode("utf-8", errors="replace")
                if request is None and line.endswith(self.REQUEST):
                    request = now
                elif line.endswith(self.LOADED):
                    loaded = now
            if loaded is None:
                time.sleep(0.005)
        return request, loaded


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

    def log(self):
        return os.path.join(self.home, "daemon.log")

    def first_open(self):
        window_state = state("Tessel · window", ITEMS)
        window_state["desktop"]["window"] = STATUS
        window_state["reportLoad"] = True
        marks = Marks(self.log())
        started = time.monotonic()
        self.daemon.set_state(window_state)
        return marks.wait(started)

    def open_from_tray(self, menu_lead=0.0):
        marks = Marks(self.log())
        if menu_lead:
            self.tray.about_to_show(0)
            self.tray.event(0, "opened")
            time.sleep(menu_lead)  # the user reading the menu
        started = time.monotonic()
        self.tray.click("Open Tessel")
        return marks.wait(started)

    def web_view_processes(self):
        return [p for p in processes.process_tree_without(self.proc.pid, [self.daemon.pid]) if p != self.proc.pid]

    def close_window(self):
        desktop = self.session.desktop
        window = desktop.wait_for_window(TITLE, 20)
        desktop.close(window)
        desktop.wait_window_gone(TITLE, 20)

    def settled(self):
        time.sleep(self.settle)  # a span of time for the page and the allocators to come to rest


def program_rows(args):
    return {k: [] for k in ("start → loaded", "tray only", "first open → request", "first open → loaded",
                            "window open",
                            "closed 10 s", "later open → request", "later open → loaded",
                            "later open, menu → loaded", f"after {args.cycles} cycles")}


def measure_program_once(label, program, args, rep, rows):
    with Session(f"window-footprint-{label}-{rep}", artifacts=args.artifacts) as session:
        session.start_window_manager()
        # Not hidden: the first state with a window part opens the window (the start-up window task waits
        # 40 s for it, so it comes well before).
        run = Run(session, program, args.settle)
        run.settled()
        # Whatever the program readied for a window it expected at start has gone again.
        wait_until(lambda: not run.web_view_processes(), 30, what="the tray only, without a web-view process")
        rows["tray only"].append(run.footprint()[0])
        request, loaded = run.first_open()
        rows["first open → request"].append(request)
        rows["first open → loaded"].append(loaded)
        run.settled()
        rows["window open"].append(run.footprint()[0])
        run.close_window()
        time.sleep(10)  # the state measured: 10 s after the window closed
        rows["closed 10 s"].append(run.footprint()[0])
        later = []
        menu = []
        for cycle in range(args.cycles):
            # Every other cycle with the menu shown for a moment before the click.
            lead = args.menu_lead if cycle % 2 else 0.0
            (menu if lead else later).append(run.open_from_tray(lead))
            time.sleep(2)  # the page on screen for a moment, as a user's glance
            run.close_window()
            time.sleep(args.between)  # the tray alone for a while, as between a user's looks
        time.sleep(10)
        rows[f"after {args.cycles} cycles"].append(run.footprint()[0])
        rows["later open → request"].append(statistics.median(r for r, _ in later))
        rows["later open → loaded"].append(statistics.median(l for _, l in later))
        if menu:
            rows["later open, menu → loaded"].append(statistics.median(l for _, l in menu))
        print(f"  {label} #{rep + 1}: " + ", ".join(f"{k} {show(k, v[-1])}" for k, v in rows.items() if v),
              file=sys.stderr)


def measure_program_start_once(label, program, args, rep, rows):
    """From the program's start to its window's page loaded, on a daemon already running whose state asks for the
    window: the program's own start → loaded, as the floor's."""
    with Session(f"window-footprint-{label}-start-{rep}", artifacts=args.artifacts) as session:
        session.start_window_manager()
        home = session.path("home", "tessel")
        os.makedirs(home)
        window_state = state("Tessel · window", ITEMS)
        window_state["desktop"]["window"] = STATUS
        window_state["reportLoad"] = True
        with open(os.path.join(home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": window_state}, f)
        session.launch(session.node, [session.dev_daemon_script, "daemon", "--home", home, "--launched-by",
                                      "cli"], name="dev-daemon")
        session.dev_daemon(home).wait_ready()
        marks = Marks(session.path("logs", "dev-daemon.out"))
        started = time.monotonic()
        session.launch(program, env=session.daemon_env(home))
        rows["start → loaded"].append(marks.wait(started)[1])


def measure_wakes(label, program, args):
    # Hidden, on a daemon whose state has no window part: the tray only, for as long as it takes.
    with Session(f"window-footprint-{label}-idle", artifacts=args.artifacts) as session:
        run = Run(session, program, args.settle, ["--hidden"])
        run.settled()
        return idle_wakes(run.proc.pid, args.idle)


# -- the floors

def measure_tray_floor_once(path, args, rep, rows):
    with Session(f"window-footprint-tray-floor-{rep}", artifacts=args.artifacts) as session:
        proc = session.launch(path)
        session.tray_of(proc, 30)
        time.sleep(args.settle)
        rows["tray only"].append(footprint(processes.process_tree(proc.pid))[0])


def webengine_floor_rows(args):
    return {k: [] for k in ("start → loaded", "window open", "closed 10 s", "later open → loaded",
                            f"after {args.cycles} cycles")}


def measure_webengine_floor_once(path, args, rep, rows):
    with Session(f"window-footprint-webengine-floor-{rep}", artifacts=args.artifacts) as session:
        session.start_window_manager()
        # The same page as the program's: the development daemon's, served to the floor by a daemon the
        # test starts itself.
        home = session.path("home", "tessel")
        os.makedirs(home)
        with open(os.path.join(home, "dev-daemon.json"), "w") as f:
            json.dump({"initialState": {**state("Tessel · window", ITEMS), "reportLoad": True}}, f)
        session.launch(session.node, [session.dev_daemon_script, "daemon", "--home", home, "--launched-by",
                                      "cli"], name="dev-daemon")
        daemon = session.dev_daemon(home).wait_ready()
        log = session.path("logs", "dev-daemon.out")
        marks = Marks(log)
        started = time.monotonic()
        proc = subprocess.Popen([path], stdin=subprocess.PIPE, env=session.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            def send(line):
                proc.stdin.write((line + "\n").encode())
                proc.stdin.flush()
            send(f"open {daemon.url}/")
            rows["start → loaded"].append(marks.wait(started)[1])
            if proc.stdout.readline() != b"loaded\n":
                raise AssertionError("the floor did not load the page")
            time.sleep(args.settle)
            rows["window open"].append(footprint(processes.process_tree(proc.pid))[0])
            send("close")
            time.sleep(10)
            rows["closed 10 s"].append(footprint(processes.process_tree(proc.pid))[0])
            later = []
            for _ in range(args.cycles):
                marks = Marks(log)
                started = time.monotonic()
                send(f"open {daemon.url}/")
                later.append(marks.wait(started)[1])
                proc.stdout.readline()
                time.sleep(2)  # the page on screen for a moment, as in the program's cycles
                send("close")
                time.sleep(args.between)
            time.sleep(10)
            rows[f"after {args.cycles} cycles"].append(footprint(processes.process_tree(proc.pid))[0])
            rows["later open → loaded"].append(statistics.median(later))
            print(f"  WebEngine floor #{rep + 1}: " + ", ".join(f"{k} {show(k, v[-1])}" for k, v in rows.items()),
                  file=sys.stderr)
        finally:
            proc.kill()
            proc.wait()


# -- output

def show(row, value):
    if value is None:
        return "—"
    if "→" in row:
        return f"{value:.3f} s"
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
    parser.add_argument("--menu-lead", type=float, default=0.5,
                        help="seconds the menu is shown before the click, in every other later open")
    parser.add_argument("--between", type=float, default=0.5, help="seconds of tray alone between two cycles")
    parser.add_argument("--artifacts", default=None)
    args = parser.parse_args()
    programs = []
    for entry in args.program or [os.path.join(SOURCE, "build", "corvane-tessel")]:
        label, _, path = entry.rpartition("=")
        programs.append((label or "after", os.path.abspath(path)))
    os.environ.setdefault("TESSEL_E2E_DEV_DAEMON", os.path.join(SOURCE, "tools", "dev-daemon", "tessel.mjs"))

    columns = [(label, program_rows(args)) for label, _ in programs]
    if args.floors:
        columns.append(("Qt tray floor", {"tray only": []}))
        columns.append(("WebEngine floor", webengine_floor_rows(args)))
    for rep in range(args.reps):
        for (label, path), (_, rows) in zip(programs, columns):
            print(f"measuring {label} #{rep + 1}: {path}", file=sys.stderr)
            measure_program_once(label, path, args, rep, rows)
            measure_program_start_once(label, path, args, rep, rows)
        if args.floors:
            print(f"measuring the floors #{rep + 1}", file=sys.stderr)
            measure_tray_floor_once(os.path.join(args.floors, "tray_floor"), args, rep, columns[-2][1])
            measure_webengine_floor_once(os.path.join(args.floors, "webengine_floor"), args, rep, columns[-1][1])
    wakes = {label: measure_wakes(label, path, args) for label, path in programs} if args.idle else {}
    how = footprint([os.getpid()])[1]

    rows = []
    for _, values in columns:
        rows += [row for row in values if row not in rows]
    print(f"\nmedians of {args.reps} repetitions; footprint = {how} of the program and its processes, "
          "daemon excluded\n")
    print("| measure | " + " | ".join(c[0] for c in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for row in rows:
        cells = []
        for _, values in columns:
            got = values.get(row)
            cells.append(show(row, statistics.median(got)) if got else "—")
        print(f"| {row} | " + " | ".join(cells) + " |")
    for label, (woke, total) in wakes.items():
        print(f"\n{label}: {total} wake-ups of the program's own threads in {args.idle:g} s of idle tray"
              + "".join(f"\n  {name} ({tid}): {count}" for name, tid, count in woke))


if __name__ == "__main__":
    main()
