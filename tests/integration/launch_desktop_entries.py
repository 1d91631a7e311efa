"""Launches desktop entries the way a GLib session's autostart does and prints, per entry, the arguments the
started program received (as JSON), or why GLib refused the entry. Usage: launch_desktop_entries.py FILE..."""

import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402


def launch(path):
    info = Gio.DesktopAppInfo.new_from_filename(path)
    if info is None:
        return {"refused": "GLib doesn't load it"}
    record = path + ".args"
    os.environ["RECORD"] = record
    if not info.launch([], None):
        return {"refused": "GLib couldn't launch it"}
    deadline = time.monotonic() + 20
    while not os.path.exists(record + ".done"):
        if time.monotonic() > deadline:
            return {"refused": "the program never ran"}
        time.sleep(0.02)
    with open(record, "rb") as f:
        return {"args": [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]}


print(json.dumps({path: launch(path) for path in sys.argv[1:]}))
