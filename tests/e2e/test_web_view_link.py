"""The web-view process's end of its socket, driven by a stand-in for the program: it says it is ready, ends with 0
when the program goes away (whatever the program said just before), and with 3 when the program sends what cannot
be read."""

import json
import os
import socket
import struct
import subprocess
import unittest

from window_scenarios import WEB_VIEW_FLAG

SOCKET_FD = 3  # where the web-view process finds its socket to the program
MAX_BODY = 64 << 20


def frame(body):
    return struct.pack("<I", len(body)) + body


def message(**fields):
    return frame(json.dumps(fields).encode())


def read_frame(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the web-view process closed its socket")
            data += chunk
        return data

    (size,) = struct.unpack("<I", exactly(4))
    return json.loads(exactly(size))


class WebViewLink(unittest.TestCase):
    def start(self):
        """The program file started as its web-view process; (process, our end of its socket)."""
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        fd = theirs.fileno()
        # Bash moves the socket to its place on the way (it takes descriptors above 9, unlike dash).
        moved = "" if fd == SOCKET_FD else f" {SOCKET_FD}<&{fd} {fd}<&-"
        command = f'exec "$0" {WEB_VIEW_FLAG}{moved}'
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        process = subprocess.Popen(["/bin/bash", "-c", command, os.environ["TESSEL_E2E_PROGRAM"]], env=env,
                                   pass_fds=(fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        theirs.close()
        ours.settimeout(30)
        return process, ours

    def test_it_ends_with_0_when_the_program_goes_and_with_3_when_it_cannot_read_the_program(self):
        cases = [
            ("gone", b"", 0),
            ("quit", message(type="quit"), 0),
            ("a late navigation answer", message(type="navigationAnswer", id=1, allow=False), 0),
            ("a message with no known type", message(type="sing"), 3),
            ("a body that is not JSON", frame(b"not json"), 3),
            ("a body larger than any message", struct.pack("<I", MAX_BODY + 1), 3),
        ]
        for name, sent, code in cases:
            with self.subTest(name):
                process, ours = self.start()
                # Sent and gone before it starts to read, so it finds both at once.
                ours.sendall(sent)
                ours.shutdown(socket.SHUT_WR)
                self.assertEqual(read_frame(ours), {"type": "ready"})
                _, stderr = process.communicate(timeout=30)
                self.assertEqual(process.returncode, code, stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
