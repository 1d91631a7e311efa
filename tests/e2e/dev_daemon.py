"""Client for the development daemon's test control API (tools/dev-daemon/tessel.mjs).

It only relies on what the daemon publishes in its home folder: "daemon.json" ({"pid", "url"}) and "token"
(the bearer token), and on the /test/* endpoints taking and answering JSON.
"""

import json
import os
import urllib.error
import urllib.request

from waiting import wait_until

# Never through a proxy from the environment: the daemon is on the loopback address.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class DaemonError(AssertionError):
    def __init__(self, method, path, status, body):
        super().__init__(f"{method} {path}: HTTP {status}: {body!r}")
        self.status = status
        self.body = body


class DevDaemon:
    """The development daemon whose home folder is `home`."""

    def __init__(self, home):
        self.home = str(home)

    def info(self):
        """daemon.json as a dict: "pid" and "url"."""
        with open(os.path.join(self.home, "daemon.json"), encoding="utf-8") as f:
            return json.load(f)

    @property
    def url(self):
        return self.info()["url"]

    @property
    def pid(self):
        return self.info()["pid"]

    @property
    def token(self):
        with open(os.path.join(self.home, "token"), encoding="utf-8") as f:
            return f.read().strip()

    def request(self, method, path, body=None, auth=True, timeout=10.0):
        """Sends `body` as JSON (when given) to the daemon's `path`; returns (status, decoded JSON or text).
        Error statuses are returned, not raised."""
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if auth:
            headers["Authorization"] = f"Bearer {self.token}"
        req = urllib.request.Request(self.url.rstrip("/") + path, data=data, headers=headers, method=method)
        try:
            with _opener.open(req, timeout=timeout) as reply:
                status, raw = reply.status, reply.read()
        except urllib.error.HTTPError as error:
            status, raw = error.code, error.read()
        text = raw.decode("utf-8", errors="replace")
        try:
            return status, json.loads(text) if text else None
        except ValueError:
            return status, text

    def call(self, method, path, body=None):
        """Like `request`, but a non-2xx answer fails the test; returns the decoded answer."""
        status, answer = self.request(method, path, body)
        if not 200 <= status < 300:
            raise DaemonError(method, path, status, answer)
        return answer

    def healthy(self):
        try:
            status, answer = self.request("GET", "/api/health", auth=False, timeout=2.0)
        except (OSError, ValueError, KeyError):
            return False
        return 200 <= status < 300 and answer

    def wait_ready(self, timeout=30.0):
        """Waits until daemon.json and token exist and the health check answers; returns self."""
        wait_until(lambda: self.token is not None and self.healthy(), timeout, what=f"the daemon in {self.home}")
        return self

    # -- the test control endpoints

    def set_state(self, state):
        """POST /test/state: what the daemon streams next (see the daemon's own documentation)."""
        return self.call("POST", "/test/state", state)

    def set_config(self, config):
        """POST /test/config: how the daemon behaves (failures, refused shutdown, exit codes...)."""
        return self.call("POST", "/test/config", config)

    def received(self):
        """GET /test/received: what the daemon was sent by the program."""
        return self.call("GET", "/test/received")

    def test(self, method, path, body=None):
        """Any other /test/ endpoint."""
        return self.call(method, "/test/" + path.lstrip("/"), body)
