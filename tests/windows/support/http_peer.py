#!/usr/bin/env python3
"""The HTTP tests' peer on the Linux side: servers on 127.0.0.1 that a test under wine drives over a
control connection (one JSON object per line each way).

    http_peer.py TLS_FOLDER   -- prints the control port, then serves until it is ended

Servers: plain HTTP; HTTPS with a certificate for "localhost" from the test authority; one for another
name from the same authority; one from an authority nobody trusts; and a proxy that records what it is
asked and answers 502 to everything. All answer as the last "handle" command says. Commands:
reset, handle, push, finish, received, connections, written, ports, proxied.
"""
import json, os, socket, ssl, sys, threading, time

lock = threading.Condition()


def fresh_state():
    return {"handler": {"kind": "respond", "status": 200, "body": ""}, "received": [], "connections": 0,
            "written": 0, "outbox": [], "finished": False, "proxied": []}


state = fresh_state()
state["generation"] = 0


def read_request(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, _, buffer = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[0], lines[0].split(" ")[1]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.lower(), value.lstrip(" ")])
    length = int(next((v for n, v in headers if n == "content-length"), "0"))
    while len(buffer) < length:
        data = conn.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    body, buffer = buffer[:length], buffer[length:]
    return {"method": method, "target": target, "headers": headers, "body": body.decode("latin-1")}, buffer


class Connection:
    def __init__(self, conn):
        self.conn, self.closed = conn, False

    def write(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        try:
            self.conn.sendall(data)
        except OSError:
            return False
        with lock:
            state["written"] += len(data)
        return True

    def respond(self, status, body, extra=""):
        return self.write("HTTP/1.1 %d X\r\nContent-Length: %d\r\n%s\r\n%s" % (status, len(body), extra, body))

    def chunk(self, piece):
        return self.write("%x\r\n%s\r\n" % (len(piece), piece))

    def stall(self):
        time.sleep(3600)


def answer(request, c, h):
    kind = h["kind"]
    target = request["target"]
    if kind == "respond":
        c.respond(h.get("status", 200), h.get("body", ""), h.get("headers", ""))
        c.closed = h.get("close", False)  # without saying so, as a server ending idle connections
    elif kind == "status_from_path":
        c.respond(int(target[1:]), h["body"])
    elif kind == "echo_target":
        c.respond(200, target)
    elif kind == "by_path":  # {path: raw answer}; other paths: 200 with an empty body
        c.write(h["answers"][target]) if target in h["answers"] else c.respond(200, "")
    elif kind == "cut":  # "/{answer}/{cut}[/stall]": the first bytes of one of the answers
        parts = target.split("/")
        raw = h["answers"][int(parts[1])][: int(parts[2])]
        c.write(raw)
        if target.endswith("/stall"):
            c.stall()
        c.closed = True
    elif kind == "stream":
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        with lock:
            generation = state["generation"]
        while True:
            with lock:
                lock.wait_for(lambda: state["outbox"] or state["finished"] or state["generation"] != generation)
                if state["generation"] != generation:
                    c.closed = True
                    return
                piece = state["outbox"].pop(0) if state["outbox"] else None
            if piece is None:
                c.write("0\r\n\r\n")
                return
            if not c.chunk(piece):
                c.closed = True
                return
    elif kind == "chunk_then_close":
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
        c.chunk(h["chunk"])
        c.closed = True
    elif kind == "drip":  # a Content-Length body, a byte at a time
        c.write("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % h["total"])
        for _ in range(h["total"]):
            if not c.write("x"):
                break
            time.sleep(h["every_ms"] / 1000)
        c.closed = True
    elif kind == "big":  # byte i is i % 251
        total = h["total"]
        c.write("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % total)
        pattern = bytes(i % 251 for i in range(251 * 261))  # a whole number of periods, 64 KiB and more
        sent = 0
        while sent < total:
            piece = pattern[: min(len(pattern), total - sent)]
            if not c.write(piece):
                break
            sent += len(piece)
        c.closed = True


def serve(conn, proxy):
    c = Connection(conn)
    buffer = b""
    try:
        while not c.closed:
            request, buffer = read_request(conn, buffer)
            if request is None:
                break
            with lock:
                if proxy:
                    state["proxied"].append(request["method"] + " " + request["target"])
                else:
                    state["received"].append(request)
                handler = state["handler"]
            if proxy:
                c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                break
            answer(request, c, handler)
    except OSError:
        pass
    finally:
        conn.close()


def listen(context=None, proxy=False):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)

    def accept_loop():
        while True:
            conn, _ = sock.accept()
            if context is not None:
                conn.settimeout(10)
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
                conn.settimeout(None)
            if not proxy:
                with lock:
                    state["connections"] += 1
            threading.Thread(target=serve, args=(conn, proxy), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return sock.getsockname()[1]


def tls(folder, name):
    if not os.path.exists(f"{folder}/{name}.pem"):
        return None  # not made yet (the tests are being listed)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{folder}/{name}.pem", f"{folder}/{name}.key")
    return context


def control(conn):
    reader = conn.makefile("r", encoding="utf-8")
    for line in reader:
        command = json.loads(line)
        op = command["op"]
        reply = {}
        with lock:
            if op == "reset":  # a new test: what the last one left is forgotten
                generation = state["generation"] + 1
                state.update(fresh_state())
                state["generation"] = generation
                lock.notify_all()
            elif op == "handle":
                state["handler"] = command["handler"]
            elif op == "push":
                state["outbox"].append(command["piece"])
                lock.notify_all()
            elif op == "finish":
                state["finished"] = True
                lock.notify_all()
            elif op in ("received", "connections", "written", "proxied"):
                reply = {"value": state[op]}
            elif op == "ports":
                reply = ports
        conn.sendall((json.dumps(reply) + "\n").encode())


def end_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:  # a wrapper that was ended leaves no peer behind
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=end_with_parent, daemon=True).start()
folder = sys.argv[1]
ports = {"http": listen(), "proxy": listen(proxy=True)}
for server, certificate in (("https", "localhost"), ("wrong_name", "elsewhere"), ("untrusted", "untrusted")):
    context = tls(folder, certificate)
    ports[server] = listen(context) if context else 0
control_socket = socket.socket()
control_socket.bind(("127.0.0.1", 0))
control_socket.listen(4)
print(control_socket.getsockname()[1], flush=True)
while True:
    conn, _ = control_socket.accept()
    threading.Thread(target=control, args=(conn,), daemon=True).start()
