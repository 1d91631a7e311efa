"""Processes started by an end-to-end test, and ending them all by process id.

Every process is started in its own process group (its pid is the group id) and receives SIGKILL if the test
process dies first. The test process is made a child subreaper, so a grandchild that outlives its parent (a
daemon the program spawned into its own session) is re-parented to the test and can still be found and ended.
"""

import atexit
import ctypes
import os
import signal
import subprocess
import sys
import time

from waiting import wait_until

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

_live = {}  # pid -> Proc, every process started here and not yet ended


def _die_with_parent():
    # Runs in the child between fork and exec: no Python objects touched beyond this call.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def become_subreaper():
    """Orphaned descendants of our children are re-parented to this process instead of init."""
    if _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name sits in parentheses and may itself contain ") ": the fields start after the last one.
    return stat[stat.rindex(b")") + 2 :].split()


def parent_of(pid):
    """The parent pid of `pid`, or None when the process is gone."""
    fields = _stat_fields(pid)
    return None if fields is None else int(fields[1])


def _all_parents():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ppid = parent_of(int(entry))
            if ppid is not None:
                parents[int(entry)] = ppid
    return parents


def descendants(pid):
    """Pids of every living descendant of `pid` (not `pid` itself), parents before children."""
    parents = _all_parents()
    children = {}
    for child, parent in parents.items():
        children.setdefault(parent, []).append(child)
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            found.append(child)
            queue.append(child)
    return found


def process_tree(pid):
    """`pid` and every living descendant."""
    return [pid] + descendants(pid)


def pss_bytes(pid):
    """Proportional set size of one process in bytes (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def tree_pss_bytes(pid, exclude=()):
    """PSS of `pid` and all its descendants together, in bytes: the memory the program really costs.
    The subtrees of the pids in `exclude` (a daemon the program started) are left out."""
    return sum(pss_bytes(p) for p in process_tree_without(pid, exclude))


def process_tree_without(pid, exclude=()):
    """`pid` and its living descendants, without the subtrees of the pids in `exclude`."""
    left_out = set()
    for excluded in exclude:
        left_out.update(process_tree(excluded))
    return [p for p in process_tree(pid) if p not in left_out]


def cpu_seconds(pid):
    """User plus system CPU time one process has used so far, in seconds (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(b")") + 2 :].split()
    # utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid, exclude=()):
    """CPU time of `pid` and its living descendants (without the subtrees in `exclude`), in seconds."""
    return sum(cpu_seconds(p) for p in process_tree_without(pid, exclude))


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def command_line(pid):
    """The arguments of `pid` joined by blanks ("" when it is gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def is_alive(pid):
    """True while `pid` exists and is not a zombie."""
    fields = _stat_fields(pid)
    return fields is not None and fields[0] != b"Z"


class Proc:
    """A started process: its output goes to files; `wait` gives its exit code; `stop` ends it and its tree."""

    def __init__(self, name, args, env=None, cwd=None, stdout_path=None, stderr_path=None, stdin=None,
                 pass_fds=(), stdout=None):
        self.name = name
        self.args = [str(a) for a in args]
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        out = stdout if stdout is not None else (open(stdout_path, "ab") if stdout_path else subprocess.DEVNULL)
        err = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
        self.start_time = time.monotonic()
        try:
            self.popen = subprocess.Popen(self.args, env=env, cwd=cwd, stdin=stdin or subprocess.DEVNULL,
                                          stdout=out, stderr=err, pass_fds=pass_fds, start_new_session=True,
                                          preexec_fn=_die_with_parent)
        finally:
            for f in (out, err):
                if hasattr(f, "close") and f is not stdout:
                    f.close()
        self.pid = self.popen.pid
        self.launched = False  # set by the session for programs under test, as opposed to its own services
        _live[self.pid] = self

    @property
    def returncode(self):
        return self.popen.poll()

    @property
    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        """Waits for the process to end and returns its exit code (negative: the signal that ended it).
        Fails the test when it is still running after `timeout` seconds."""
        try:
            code = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} (pid {self.pid}) still running after {timeout:g} s") from None
        _live.pop(self.pid, None)
        return code

    def tree(self):
        return process_tree(self.pid) if self.running else []

    def pss_bytes(self):
        return tree_pss_bytes(self.pid) if self.running else 0

    def stdout_text(self):
        return _read(self.stdout_path)

    def stderr_text(self):
        return _read(self.stderr_path)

    def stop(self, grace=3.0):
        """Ends the process, its process group and every descendant, by pid: SIGTERM, then SIGKILL after
        `grace` seconds. Returns the exit code (None when it had already been collected elsewhere)."""
        if self.popen.returncode is not None:
            # Already collected: its pid may be someone else's by now. Whatever it left behind was re-parented
            # to us and is ended by end_orphans.
            _live.pop(self.pid, None)
            return self.popen.returncode
        tree = process_tree(self.pid)  # the pid stays ours until collected, even as a zombie
        _signal_group(self.pid, signal.SIGTERM)
        for pid in tree:
            _signal(pid, signal.SIGTERM)
        try:
            self.popen.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        _signal_group(self.pid, signal.SIGKILL)
        for pid in tree:
            _signal(pid, signal.SIGKILL)
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            print(f"e2e: {self.name} (pid {self.pid}) survived SIGKILL", file=sys.stderr)
        _live.pop(self.pid, None)
        return self.popen.returncode

    def __repr__(self):
        return f"<Proc {self.name} pid={self.pid} rc={self.popen.returncode}>"


def _read(path):
    if not path:
        return ""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _reaped(pid):
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:  # not ours after all, or already collected
        return True


def end_orphans():
    """Ends every process re-parented to this one (a subreaper) that nobody tracks, by pid, and reaps it."""
    me = os.getpid()
    tracked = {proc.pid for proc in _live.values()}
    for _ in range(3):
        orphans = [pid for pid, parent in _all_parents().items() if parent == me and pid not in tracked]
        if not orphans:
            return
        for pid in orphans:
            _signal(pid, signal.SIGKILL)
        for pid in orphans:
            wait_until(lambda: _reaped(pid), timeout=5, what=f"orphan {pid} to end")


def stop_all():
    """Ends every process still tracked, newest first, then any orphan."""
    for proc in sorted(_live.values(), key=lambda p: p.start_time, reverse=True):
        proc.stop(grace=1.0)
    end_orphans()


def _on_terminate(signum, _frame):
    # A test stopped with SIGTERM or SIGHUP unwinds (as SIGINT already does), so that context managers and
    # atexit end everything it started.
    raise SystemExit(128 + signum)


atexit.register(stop_all)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_terminate)
