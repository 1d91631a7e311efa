#!/usr/bin/python3
"""What one update check costs in its own process: the program file started with the transfer flag, answering a
check whose one feed address refuses the connection at once (so the figure is the process, not the network),
beside the floor of the same start refused before it loads its module (descriptor 3 not a socket: exit 2).

Per repetition (medians printed; --reps 20): wall time from the start to the answer and to the process's end,
its CPU time, and its peak resident size (from wait4).

    bench/update_transfer_cost.py --program build/corvane-tessel [--reps 20]
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

FLAG = "--tessel-update-transfer"
REQUEST = {"kind": "release", "endpoints": ["https://127.0.0.1:1/latest.json"],
           "limits": {"feedMs": 30000, "downloadMs": 1800000, "stallWindowMs": 60000, "stallBytes": 1024,
                      "feedBytes": 1 << 20, "packageBytes": 256 << 20}, "extraCaFile": None}


def frame(body):
    return struct.pack("<I", len(body)) + body


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the transfer process closed its socket")
        data += chunk
    return data


def start(program, fd):
    """The program file as its transfer process, `fd` as descriptor 3, this process its parent."""
    # Kept through the close of other descriptors, which comes after preexec_fn.
    return subprocess.Popen([program, FLAG], pass_fds=(fd, 3), preexec_fn=lambda: os.dup2(fd, 3),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def ended(proc, started):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def check_once(program):
    ours, theirs = socket.socketpair()
    started = time.monotonic()
    proc = start(program, theirs.fileno())
    theirs.close()
    ours.sendall(frame(json.dumps(REQUEST).encode()))
    (size,) = struct.unpack("<I", read_exactly(ours, 4))
    answer = json.loads(read_exactly(ours, size))
    answered = time.monotonic() - started
    ours.close()
    wall, cpu, rss = ended(proc, started)
    if answer.get("kind") != "error" or proc.returncode != 0:
        raise AssertionError(f"unexpected answer {answer} (exit {proc.returncode})")
    return answered, wall, cpu, rss


def refused_once(program):
    null = os.open(os.devnull, os.O_RDWR)  # not a socket: refused before the module loads
    started = time.monotonic()
    proc = start(program, null)
    os.close(null)
    wall, cpu, rss = ended(proc, started)
    if proc.returncode != 2:
        raise AssertionError(f"the refused start ended with {proc.returncode}, not 2")
    return wall, cpu, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                          "corvane-tessel"))
    parser.add_argument("--reps", type=int, default=20)
    args = parser.parse_args()
    checks = [check_once(args.program) for _ in range(args.reps)]
    floors = [refused_once(args.program) for _ in range(args.reps)]

    def median(rows, i):
        return statistics.median(row[i] for row in rows)

    print(f"{'':34}{'to answer':>12}{'to end':>10}{'CPU':>10}{'peak RSS':>12}")
    print(f"{'check in its own process':34}{median(checks, 0) * 1000:10.1f} ms{median(checks, 1) * 1000:7.1f} ms"
          f"{median(checks, 2) * 1000:7.1f} ms{median(checks, 3) / 2**20:8.1f} MiB")
    print(f"{'floor: start refused, no module':34}{'':12}{median(floors, 0) * 1000:7.1f} ms"
          f"{median(floors, 1) * 1000:7.1f} ms{median(floors, 2) / 2**20:8.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
