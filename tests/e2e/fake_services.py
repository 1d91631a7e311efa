#!/usr/bin/python3
"""Fake desktop services on a private session bus, run as their own process by the harness.

- org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, with a host always registered, so Qt publishes its
  tray icon as a StatusNotifierItem. Registrations are recorded with their time (CLOCK_MONOTONIC, comparable
  with time.monotonic() in the test) and the pid of the registering connection.
- org.freedesktop.Notifications at /org/freedesktop/Notifications: Notify returns increasing ids and records
  what it was given.

Each event is one JSON line appended to a file in the record folder (watcher.jsonl, notifications.jsonl).
Prints "ready" on standard output once its names are owned.

Usage: fake_services.py BUS_ADDRESS RECORD_DIR [watcher|notifications]  (the one service named, or both)
"""

import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>
"""

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, **event):
        event["time"] = time.monotonic()
        self.file.write(json.dumps(event) + "\n")
        self.file.flush()


def plain_hint(value):
    """Hints as JSON: simple values as they are, anything else (image data) by its type only."""
    if value.get_type_string() in ("s", "b", "y", "n", "q", "i", "u", "x", "t", "d"):
        return value.unpack()
    return f"<{value.get_type_string()}>"


class Services:
    def __init__(self, bus, record_dir, offered):
        self.bus = bus
        self.items = []  # "service/path" texts, in registration order
        self.owners = {}  # item text -> unique bus name that owns it
        self.next_id = 1
        self.watcher_log = Recorder(os.path.join(record_dir, "watcher.jsonl"))
        self.notify_log = Recorder(os.path.join(record_dir, "notifications.jsonl"))
        if WATCHER in offered:
            watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            bus.register_object("/StatusNotifierWatcher", watcher, self.on_watcher_call, self.on_watcher_property)
        if NOTIFICATIONS in offered:
            notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            bus.register_object("/org/freedesktop/Notifications", notifications, self.on_notifications_call, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.on_owner_changed)

    # -- bus helpers

    def call_bus(self, method, args, reply_type):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                   args, GLib.VariantType(reply_type), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def own(self, name):
        # 4: DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: primary owner.
        if self.call_bus("RequestName", GLib.Variant("(su)", (name, 4)), "(u)") != 1:
            raise RuntimeError(f"{name} is already owned on this bus")

    def emit(self, path, interface, signal, args=None):
        self.bus.emit_signal(None, path, interface, signal, args)

    # -- org.kde.StatusNotifierWatcher

    def on_watcher_call(self, _bus, sender, _path, _interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (arg,) = params.unpack()
            # Either a bus name (the item is at /StatusNotifierItem) or an object path on the caller's connection.
            service, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            item = service + path
            try:
                pid = self.call_bus("GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), "(u)")
            except GLib.Error:
                pid = None
            if item not in self.items:
                self.items.append(item)
            self.owners[item] = sender
            self.watcher_log.write(event="registered", item=item, service=service, path=path, sender=sender,
                                   pid=pid)
            invocation.return_value(None)
            self.emit("/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                      GLib.Variant("(s)", (item,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_watcher_property(self, _bus, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_owner_changed(self, _bus, _sender, _path, _interface, _signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        for item in [i for i in self.items if self.owners.get(i) == name or i.startswith(name + "/")]:
            self.items.remove(item)
            self.owners.pop(item, None)
            self.watcher_log.write(event="unregistered", item=item)
            self.emit("/StatusNotifierWatcher", WATCHER, "StatusNotifierItemUnregistered",
                      GLib.Variant("(s)", (item,)))

    # -- org.freedesktop.Notifications

    def on_notifications_call(self, _bus, sender, _path, _interface, method, params, invocation):
        if method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, _hints, expire = params.unpack()
            hints = {}
            packed = params.get_child_value(6)
            for i in range(packed.n_children()):
                entry = packed.get_child_value(i)
                hints[entry.get_child_value(0).get_string()] = plain_hint(entry.get_child_value(1).get_variant())
            nid = replaces_id or self.next_id
            if not replaces_id:
                self.next_id += 1
            self.notify_log.write(event="notify", id=nid, app_name=app_name, replaces_id=replaces_id,
                                  app_icon=app_icon, summary=summary, body=body, actions=actions, hints=hints,
                                  expire_timeout=expire, sender=sender)
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            self.notify_log.write(event="close", id=nid)
            invocation.return_value(None)
            self.emit("/org/freedesktop/Notifications", NOTIFICATIONS, "NotificationClosed",
                      GLib.Variant("(uu)", (nid, 3)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "icon-static"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e-notifications", "corvane-tests", "1.0", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    address, record_dir = sys.argv[1], sys.argv[2]
    offered = {"watcher": [WATCHER], "notifications": [NOTIFICATIONS]}.get(sys.argv[3] if len(sys.argv) > 3 else "",
                                                                        [WATCHER, NOTIFICATIONS])
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    services = Services(bus, record_dir, offered)
    for name in offered:
        services.own(name)
    loop = GLib.MainLoop()
    for sig in (15, 2, 1):  # SIGTERM, SIGINT, SIGHUP
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
