#!/usr/bin/python3
"""What a state costs the tray program, and how long it takes to put its tray item up: the program on a private
desktop (Xvfb, session bus, fake tray watcher), attached to the development daemon, beside the floor of a
minimal Qt tray program (bench/floors/tray_floor.cpp) measured in the same run.

states    The daemon gets --states POSTs (/test/state), one after the other, each making one new state event
          whose tooltip and first menu label differ from the one before. Once the tray shows the last one (read
          over D-Bus), the program's CPU (utime + stime of /proc/<pid>/stat, and the time on a CPU from
          /proc/<pid>/task/*/schedstat) and the wake-ups of each of its threads (voluntary + involuntary context
          switches) over the run are divided by the number of states. The floor gets the same texts, one a line
          through a named pipe, and sets its tooltip and first menu label from each. --host adds a tray host that
          reads back every change the item signals, as a panel does. Medians over --reps runs.
start     From exec to the item's registration with the watcher (the fake watcher timestamps it), the program
          started hidden on the development daemon; medians over --reps starts, program and floor in turn. Once
          each, the dynamic loader's own statistics (LD_DEBUG=statistics): its share of the start and its
          relocations.

    bench/tray_cpu.py [--program [LABEL=]build/corvane-tessel ...] [--floor build/bench/tray_floor]
                      [--states 1000] [--reps 3] [--start-reps 15] [--host] [--only states|start]
                      [--perf FOLDER [--perf-event sched:sched_switch]]

Needs the program and the floor built, Xvfb, dbus-daemon, node and Debian's python3-gi.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

from harness import Session, wait_equal  # noqa: E402
from tray_views import SEPARATOR, normal, state  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def text_of(i):
    return f"Tessel · {i} sessions"


def view(i):
    """State number `i`: its tooltip and first label differ from every other's, the rest stays."""
    return state(text_of(i), [normal(text_of(i)), SEPARATOR, normal("Open Tessel", "openTessel"),
                              normal("Quit", "quit")])


# -- counters of a process and its threads

def _read(path):
    with open(path) as f:
        return f.read()


def threads(pid):
    """{tid: (name, cpu ticks, ns on a CPU, context switches)} of the living threads of `pid`."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            name = _read(f"{base}/comm").strip()
            stat = _read(f"{base}/stat")
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = int(fields[11]) + int(fields[12])
            ns = int(_read(f"{base}/schedstat").split()[0])
            status = {k: int(v.split()[0]) for k, _, v in (line.partition(":") for line in
                                                          _read(f"{base}/status").splitlines())
                      if k.endswith("ctxt_switches")}
            switches = (status["voluntary_ctxt_switches"], status["nonvoluntary_ctxt_switches"])
        except (OSError, ValueError, KeyError):
            continue
        out[tid] = (name, ticks, ns, switches)
    return out


def process_ticks(pid):
    """utime + stime of the whole process, threads that ended included."""
    stat = _read(f"/proc/{pid}/stat")
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


class Counters:
    def __init__(self, pid):
        self.pid = pid
        self.ticks = process_ticks(pid)
        self.threads = threads(pid)

    def since(self, before, count):
        """(ms CPU per state from utime+stime, ms per state on a CPU, context switches per state, of them
        voluntary, {thread: (context switches, voluntary, ms) per state}) from `before` to this reading. A voluntary switch
        is a thread going to sleep, so one per wake-up; an involuntary one is a thread taken off its CPU
        while it could run, by another thread it woke or by the machine's other load."""
        cpu = (self.ticks - before.ticks) / TICK * 1000 / count
        per_thread = {}
        on_cpu = 0
        wakes = 0
        voluntary = 0
        for tid, (name, _ticks, ns, (slept, taken)) in self.threads.items():
            _, _, ns0, (slept0, taken0) = before.threads.get(tid, (name, 0, 0, (0, 0)))
            woke, ran = slept - slept0 + taken - taken0, ns - ns0
            on_cpu += ran
            wakes += woke
            voluntary += slept - slept0
            if woke or ran:
                w, v, r = per_thread.get(name, (0, 0, 0))
                per_thread[name] = (w + woke / count, v + (slept - slept0) / count, r + ran / 1e6 / count)
        return cpu, on_cpu / 1e6 / count, wakes / count, voluntary / count, per_thread


# -- one run of states

def run_program_states(program, args, label, rep):
    with Session(f"tray-cpu-{label}-{rep}", artifacts=args.artifacts) as session:
        home = session.path("home", "tessel")
        os.makedirs(home)
        proc = session.launch(program, ["--hidden"], env=session.daemon_env(home))
        tray = session.tray_of(proc, 30)
        daemon = session.dev_daemon(home).wait_ready()
        host = start_host(session, tray) if args.host else None
        try:
            # Warm: the first states draw the tray for the first time and fill the allocators' pools.
            for i in range(-args.warm, 0):
                daemon.test("POST", "state", view(i))
            wait_equal(lambda: tray.tooltip(), text_of(-1), 30, "the tray to show the warm-up's last state")
            time.sleep(0.5)  # let the warm-up's replies settle
            profiler = profile(args, proc.pid, f"{label}-{rep}")
            before = Counters(proc.pid)
            for i in range(args.states):
                daemon.test("POST", "state", view(i))
            wait_equal(lambda: tray.tooltip(), text_of(args.states - 1), 60, "the tray to show the last state")
            if host:
                wait_equal(lambda: host.last_tooltip, text_of(args.states - 1), 60, "the host to read the last state")
            after = Counters(proc.pid)
            if profiler:
                profiler.send_signal(signal.SIGINT)
                profiler.wait(30)
            failures = [line for line in session.log_lines(home) if "couldn't" in line]
            if failures:
                raise AssertionError(f"{label}: {failures[0]}")
            return after.since(before, args.states)
        finally:
            if host:
                host.close()


def run_floor_states(floor, args, rep):
    with Session(f"tray-cpu-floor-{rep}", artifacts=args.artifacts) as session:
        fifo = session.path("states.fifo")
        os.mkfifo(fifo)
        proc = session.launch(floor, ["--states", fifo])
        tray = session.tray_of(proc, 30)
        host = start_host(session, tray) if args.host else None
        try:
            with open(fifo, "w", encoding="utf-8") as states:
                def send(i):
                    states.write(text_of(i) + "\n")
                    states.flush()
                for i in range(-args.warm, 0):
                    send(i)
                    time.sleep(args.pause)
                wait_equal(lambda: tray.tooltip(), text_of(-1), 30, "the floor to show the warm-up's last state")
                time.sleep(0.5)
                before = Counters(proc.pid)
                for i in range(args.states):
                    send(i)
                    time.sleep(args.pause)  # one at a time, as the daemon's answers pace the program's states
                wait_equal(lambda: tray.tooltip(), text_of(args.states - 1), 60, "the floor to show the last state")
                if host:
                    wait_equal(lambda: host.last_tooltip, text_of(args.states - 1), 60, "the host to read it")
                after = Counters(proc.pid)
            return after.since(before, args.states)
        finally:
            if host:
                host.close()


def profile(args, pid, name):
    """perf recording the program's threads over the run, with --perf FOLDER."""
    if not args.perf:
        return None
    os.makedirs(args.perf, exist_ok=True)
    what = ["-e", args.perf_event] if args.perf_event else ["-F", "4999"]
    recorder = subprocess.Popen(["perf", "record", "-g", *what, "-p", str(pid), "-o",
                                 os.path.join(args.perf, f"{name}.data")], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    time.sleep(1)  # perf attaches to every thread
    return recorder


def start_host(session, tray):
    from tray_soak import BusyHost  # noqa: PLC0415 - a panel that reads back what the item signals
    return BusyHost(session.env["DBUS_SESSION_BUS_ADDRESS"], tray)


def pace(args):
    """Seconds one POST of a state takes, for the floor to get its lines as far apart."""
    with Session("tray-cpu-pace", artifacts=args.artifacts) as session:
        home = session.path("home", "tessel")
        os.makedirs(home)
        session.launch(session.node, [session.dev_daemon_script, "daemon", "--home", home, "--launched-by", "cli"],
                       name="dev-daemon")
        daemon = session.dev_daemon(home).wait_ready()
        started = time.monotonic()
        for i in range(200):
            daemon.test("POST", "state", view(i))
        return (time.monotonic() - started) / 200


# -- start to registered

def seconds_to_registered(program, args, label, rep, env=None, daemon=True):
    with Session(f"tray-cpu-start-{label}-{rep}", artifacts=args.artifacts) as session:
        extra = dict(env or {})
        if daemon:
            home = session.path("home", "tessel")
            os.makedirs(home)
            extra.update(session.daemon_env(home))
        proc = session.launch(program, ["--hidden"] if daemon else [], env=extra)
        seconds = session.seconds_to_tray(proc, 30)
        return seconds, proc


LOADER = {
    "startup": re.compile(r"total startup time in dynamic loader:\s+(\d+) cycles"),
    "relocation %": re.compile(r"time needed for relocation:\s+\d+ cycles \(([\d.]+)%\)"),
    "relocations": re.compile(r"number of relocations:\s+(\d+)"),
    "relative relocations": re.compile(r"number of relative relocations:\s+(\d+)"),
    "loading %": re.compile(r"time needed to load objects:\s+\d+ cycles \(([\d.]+)%\)"),
}


def loader_statistics(program, args, label, daemon):
    with Session(f"tray-cpu-loader-{label}", artifacts=args.artifacts) as session:
        extra = {"LD_DEBUG": "statistics"}
        if daemon:
            home = session.path("home", "tessel")
            os.makedirs(home)
            extra.update(session.daemon_env(home))
        proc = session.launch(program, ["--hidden"] if daemon else [], env=extra)
        session.seconds_to_tray(proc, 30)
        text = open(proc.stderr_path, encoding="utf-8", errors="replace").read()
        # The first block is the program's own start; a child it starts writes to a log of its own.
        out = {}
        for key, pattern in LOADER.items():
            found = pattern.search(text)
            if found:
                out[key] = float(found.group(1)) if "." in found.group(1) else int(found.group(1))
        return out


def mhz():
    for line in _read("/proc/cpuinfo").splitlines():
        if line.startswith("cpu MHz"):
            return float(line.split(":")[1])
    return None


# -- output

def show_states(label, runs):
    cpu = statistics.median(r[0] for r in runs)
    on_cpu = statistics.median(r[1] for r in runs)
    wakes = statistics.median(r[2] for r in runs)
    voluntary = statistics.median(r[3] for r in runs)
    names = sorted({n for r in runs for n in r[4]})
    per = {n: tuple(statistics.median(r[4].get(n, (0, 0, 0))[k] for r in runs) for k in range(3)) for n in names}
    print(f"| {label} | {cpu:.3f} | {on_cpu:.3f} | {wakes:.2f} | {voluntary:.2f} | "
          + ", ".join(f"{n} {w:.2f}/{v:.2f}/{ms:.3f}" for n, (w, v, ms) in sorted(per.items(), key=lambda x: -x[1][2]))
          + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", action="append", default=[],
                        help="the program to measure, as LABEL=PATH or PATH; may be repeated")
    parser.add_argument("--floor", default=os.path.join(SOURCE, "build", "bench", "tray_floor"),
                        help="the minimal Qt tray program ('' to leave it out)")
    parser.add_argument("--states", type=int, default=1000)
    parser.add_argument("--warm", type=int, default=50, help="states before the counters are read")
    parser.add_argument("--reps", type=int, default=3, help="runs of states per program")
    parser.add_argument("--start-reps", type=int, default=15, help="starts per program for start → registered")
    parser.add_argument("--host", action="store_true", help="a tray host reads back every signalled change")
    parser.add_argument("--only", choices=("states", "start"))
    parser.add_argument("--perf", help="folder for a perf recording of each program's run of states")
    parser.add_argument("--perf-event", help="the event perf records (default: CPU cycles), e.g. sched:sched_switch")
    parser.add_argument("--artifacts", default=None)
    args = parser.parse_args()
    programs = []
    for entry in args.program or [os.path.join(SOURCE, "build", "corvane-tessel")]:
        label, _, path = entry.rpartition("=")
        programs.append((label or "program", os.path.abspath(path)))
    os.environ.setdefault("TESSEL_E2E_DEV_DAEMON", os.path.join(SOURCE, "tools", "dev-daemon", "tessel.mjs"))

    if args.only != "start":
        args.pause = pace(args)
        results = {label: [] for label, _ in programs}
        floor = []
        for rep in range(args.reps):
            for label, path in programs:
                results[label].append(run_program_states(path, args, label, rep))
                print(f"  {label} #{rep + 1}: {results[label][-1][0]:.3f} ms", file=sys.stderr)
            if args.floor:
                floor.append(run_floor_states(args.floor, args, rep))
                print(f"  floor #{rep + 1}: {floor[-1][0]:.3f} ms", file=sys.stderr)
        print(f"\n{args.states} states, one POST each ({args.pause * 1000:.2f} ms apart), host "
              f"{'on' if args.host else 'off'}; medians of {args.reps} runs\n")
        print("| program | CPU ms/state (utime+stime) | on-CPU ms/state (schedstat) | context switches/state | "
              "of them voluntary | per thread: context switches/voluntary/ms per state |")
        print("|---|---|---|---|---|---|")
        for label, _ in programs:
            show_states(label, results[label])
        if floor:
            show_states("B1 Qt tray floor", floor)

    if args.only != "states":
        starts = {label: [] for label, _ in programs}
        floor = []
        for rep in range(args.start_reps):
            for label, path in programs:
                starts[label].append(seconds_to_registered(path, args, label, rep)[0])
            if args.floor:
                floor.append(seconds_to_registered(args.floor, args, "floor", rep, daemon=False)[0])
        print(f"\nstart → tray item registered, medians of {args.start_reps} starts (min–max)\n")
        print("| program | ms | vs B1 | loader cycles (~ms) | relocation % | loading % | relocations | relative |")
        print("|---|---|---|---|---|---|---|---|")
        rows = [(label, starts[label], path, True) for label, path in programs]
        if args.floor:
            rows.append(("B1 Qt tray floor", floor, args.floor, False))
        base = statistics.median(floor) if floor else None
        freq = mhz()
        for label, values, path, daemon in rows:
            med = statistics.median(values)
            loader = loader_statistics(path, args, label.replace(" ", "-"), daemon)
            cycles = loader.get("startup")
            approx = f" (~{cycles / freq / 1000:.0f})" if cycles and freq else ""
            print(f"| {label} | {med * 1000:.0f} ({min(values) * 1000:.0f}–{max(values) * 1000:.0f}) | "
                  f"{med / base:.2f}× | {cycles}{approx} | {loader.get('relocation %')} | {loader.get('loading %')} | "
                  f"{loader.get('relocations')} | {loader.get('relative relocations')} |" if base else
                  f"| {label} | {med * 1000:.0f} | — | {cycles}{approx} | | | | |")


if __name__ == "__main__":
    main()
