"""Drives the program's web page through the web engine's remote debugging port, as a user's clicks would:
a test starts the program with `devtools_env(port)` and then runs script in the page with `evaluate`.

Only what the scenarios need of the DevTools protocol: list the pages, and Runtime.evaluate over a WebSocket
(a minimal client: text frames, no extensions), so no package beyond Python's standard library is needed.
"""

import base64
import json
import os
import socket
import struct
import urllib.parse
import urllib.request

from waiting import wait_until

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def free_port():
    """A loopback TCP port nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def devtools_env(port):
    """The variable that opens the web engine's remote debugging port on 127.0.0.1:`port`."""
    return {"QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{port}"}


def targets(port, kind="page"):
    """The debuggable targets of `kind` ("page"; "iframe" for a frame of another site, which runs in a process of
    its own): dicts with "url", "title" and "webSocketDebuggerUrl"."""
    with _opener.open(f"http://127.0.0.1:{port}/json/list", timeout=5) as reply:
        return [t for t in json.load(reply) if t.get("type") == kind]


def pages(port):
    """The debuggable pages."""
    return targets(port)


def wait_for_page(port, predicate=lambda page: True, timeout=20.0):
    return wait_until(lambda: next((p for p in pages(port) if predicate(p)), None), timeout,
                      what="a debuggable page")


def _recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("the DevTools connection closed")
        data += chunk
    return data


def _send_text(sock, text):
    payload = text.encode()
    header = bytearray([0x81])  # FIN, text frame
    if len(payload) < 126:
        header.append(0x80 | len(payload))
    elif len(payload) < 1 << 16:
        header.append(0x80 | 126)
        header += struct.pack(">H", len(payload))
    else:
        header.append(0x80 | 127)
        header += struct.pack(">Q", len(payload))
    mask = os.urandom(4)
    header += mask
    sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def _recv_message(sock):
    message = b""
    while True:
        first, second = _recv_exact(sock, 2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", _recv_exact(sock, 2))[0]
        elif size == 127:
            size = struct.unpack(">Q", _recv_exact(sock, 8))[0]
        data = _recv_exact(sock, size)  # the server never masks its frames
        opcode = first & 0x0F
        if opcode == 0x8:
            raise ConnectionError("the DevTools connection closed")
        if opcode in (0x9, 0xA):  # ping, pong: not expected from DevTools, skipped
            continue
        message += data
        if first & 0x80:
            return message.decode()


def _connect(page, timeout):
    url = urllib.parse.urlsplit(page["webSocketDebuggerUrl"])
    sock = socket.create_connection((url.hostname, url.port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += _recv_exact(sock, 1)
    if b" 101 " not in answer.split(b"\r\n", 1)[0]:
        sock.close()
        raise AssertionError(f"DevTools refused the connection: {answer.decode(errors='replace')!r}")
    return sock


def _evaluate_on(sock, message_id, params):
    _send_text(sock, json.dumps({"id": message_id, "method": "Runtime.evaluate", "params": params}))
    while True:
        reply = json.loads(_recv_message(sock))
        if reply.get("id") == message_id:
            if "error" in reply:
                raise AssertionError(f"Runtime.evaluate failed: {reply['error']}")
            return reply["result"]


def evaluate(page, expression, timeout=10.0, user_gesture=False):
    """Runs `expression` in `page` (from `pages`) and returns the DevTools result object; with `user_gesture`, as
    if in answer to the user's click."""
    with _connect(page, timeout) as sock:
        return _evaluate_on(sock, 1, {"expression": expression, "returnByValue": True, "userGesture": user_gesture})


def evaluate_in_frame(page, origin, expression, timeout=10.0, user_gesture=False):
    """Like `evaluate`, in the frame of `page` whose document has `origin` ("http://127.0.0.1:8000"): a frame of
    the page's own site runs in the page's process, so it is no target of its own."""
    with _connect(page, timeout) as sock:
        _send_text(sock, json.dumps({"id": 1, "method": "Runtime.enable", "params": {}}))
        context = None
        while True:  # every existing context is reported before the answer to Runtime.enable
            message = json.loads(_recv_message(sock))
            if message.get("method") == "Runtime.executionContextCreated":
                created = message["params"]["context"]
                if created.get("origin") == origin and created.get("auxData", {}).get("isDefault"):
                    context = created["id"]
            elif message.get("id") == 1:
                break
        if context is None:
            raise AssertionError(f"no frame of {origin} in the page")
        return _evaluate_on(sock, 2, {"expression": expression, "contextId": context, "returnByValue": True,
                                      "userGesture": user_gesture})


def value(page, expression, timeout=10.0, user_gesture=False):
    """The value of `expression` in `page`."""
    return evaluate(page, expression, timeout, user_gesture).get("result", {}).get("value")


def wait_for_document(page, url, timeout=20.0):
    """Waits until `page` shows the completely loaded document at `url` (the debugger lists a page by the
    address it is going to before its document exists)."""
    wait_until(lambda: value(page, "document.readyState === 'complete' && location.href") == url, timeout,
               what=f"the page to load {url}")
