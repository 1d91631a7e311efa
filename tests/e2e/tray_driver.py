"""Reads and drives a StatusNotifierItem tray icon and its com.canonical.dbusmenu menu, as a desktop's tray
host would, over a private session bus."""

import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from waiting import wait_until  # noqa: E402

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
WATCHER = "org.kde.StatusNotifierWatcher"
CALL_TIMEOUT_MS = 5000


def connect(address):
    """A new connection to the bus at `address`."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def render_label(label):
    """A dbusmenu label as a tray host shows it: (text, access key or None). "__" is one "_"; any other "_" is not
    shown and makes the character after it the access key (the first such one; a "_" at the end is dropped)."""
    text, key, i = [], None, 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                text.append("_")
                i += 2
                continue
            if key is None and i + 1 < len(label):
                key = label[i + 1]
            i += 1
            continue
        text.append(label[i])
        i += 1
    return "".join(text), key


def render_markup(text):
    """A tooltip text as a tray host shows it: hosts hand it to a markup parser (Pango's, XML with its entities), so
    tags format and do not show, entities stand for their character, and text that does not parse shows nothing
    (None here)."""
    try:
        return "".join(ElementTree.fromstring(f"<markup>{text}</markup>").itertext())
    except ElementTree.ParseError:
        return None


def plain_label(label):
    """A menu label as the user reads it, without its access-key marks."""
    return render_label(label)[0]


@dataclass
class MenuEntry:
    id: int  # the id the program's toolkit gave the entry, used to click it
    label: str  # as the user reads it (access-key marks removed)
    access_key: str  # the character a host underlines and binds to its key, or None
    raw_label: str
    type: str  # "standard" or "separator"
    enabled: bool
    visible: bool
    toggle_type: str  # "", "checkmark" or "radio"
    toggle_state: int  # 0 off, 1 on, -1 indeterminate / not a toggle
    has_icon: bool  # icon-data (PNG bytes) or icon-name present
    properties: dict = field(repr=False, default_factory=dict)
    children: list = field(default_factory=list)

    @property
    def checked(self):
        return self.toggle_state == 1

    @property
    def is_separator(self):
        return self.type == "separator"


def _entry(layout):
    entry_id, props, children = layout
    label = props.get("label", "")
    text, key = render_label(label)
    return MenuEntry(
        id=entry_id,
        label=text,
        access_key=key,
        raw_label=label,
        type=props.get("type", "standard"),
        enabled=props.get("enabled", True),
        visible=props.get("visible", True),
        toggle_type=props.get("toggle-type", ""),
        toggle_state=props.get("toggle-state", -1),
        has_icon=bool(props.get("icon-data")) or bool(props.get("icon-name")),
        properties={k: v for k, v in props.items() if k != "icon-data"},
        children=[_entry(child) for child in children],
    )


def flatten(entries):
    """Every entry of a menu tree, depth first."""
    for entry in entries:
        yield entry
        yield from flatten(entry.children)


class TrayItem:
    """One registered tray item: `service` (bus name) and `path` (object path)."""

    def __init__(self, bus, service, path):
        self.bus = bus
        self.service = service
        self.path = path

    def __repr__(self):
        return f"<TrayItem {self.service}{self.path}>"

    def _call(self, path, interface, method, args=None, reply_type=None):
        reply = self.bus.call_sync(self.service, path, interface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack() if reply is not None else None

    # -- the item

    def properties(self):
        """Every property of the item, unpacked (ToolTip is (icon name, [(w, h, ARGB bytes)], title, text))."""
        (props,) = self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
        return props

    def property(self, name):
        (value,) = self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")
        return value

    def tooltip_parts(self):
        """The ToolTip's (title, description) as sent."""
        _icon, _pixmaps, title, text = self.property("ToolTip")
        return title, text

    def tooltip(self):
        """The tooltip's text as a host shows it: the description read as markup, under the title as its heading;
        the title alone when there is no description. None when the markup does not parse (hosts show an empty
        tooltip, or keep the last one)."""
        title, text = self.tooltip_parts()
        return render_markup(text if text else title)

    def tooltip_heading(self):
        """The heading hosts show above the tooltip's text (the title, when there is a description)."""
        title, text = self.tooltip_parts()
        return render_markup(title) if text else None

    def status(self):
        return self.property("Status")

    def item_id(self):
        return self.property("Id")

    def menu_path(self):
        return self.property("Menu")

    def icon_pixmaps(self):
        """[(width, height, ARGB32 bytes)] of the item's icon."""
        return [(w, h, bytes(data)) for w, h, data in self.property("IconPixmap")]

    def activate(self, x=0, y=0):
        """A primary (left) click on the icon."""
        self._call(self.path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (x, y)))

    def secondary_activate(self, x=0, y=0):
        """A middle click on the icon."""
        self._call(self.path, ITEM_INTERFACE, "SecondaryActivate", GLib.Variant("(ii)", (x, y)))

    def context_menu(self, x=0, y=0):
        """A right click on the icon, for items that show their own menu."""
        self._call(self.path, ITEM_INTERFACE, "ContextMenu", GLib.Variant("(ii)", (x, y)))

    # -- its menu

    def menu_revision_and_layout(self):
        revision, layout = self._call(self.menu_path(), MENU_INTERFACE, "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return revision, _entry(layout)

    def menu(self):
        """The menu's top-level entries (each with its `children`), separators included."""
        return self.menu_revision_and_layout()[1].children

    def menu_entries(self):
        """Every entry of the menu, depth first, separators included."""
        return list(flatten(self.menu()))

    def labels(self):
        """The labels of the top-level entries in order; separators read as "-"."""
        return ["-" if e.is_separator else e.label for e in self.menu()]

    def entry(self, label):
        """The entry whose label (access-key marks removed) is `label`."""
        entries = self.menu_entries()
        for entry in entries:
            if entry.label == label and not entry.is_separator:
                return entry
        raise LookupError(f"no menu entry {label!r}; the menu has {[e.label for e in entries if e.label]}")

    def group_properties(self, ids=(), names=()):
        """{id: properties} as GetGroupProperties answers for `ids` (every entry when empty)."""
        (answer,) = self._call(self.menu_path(), MENU_INTERFACE, "GetGroupProperties",
                               GLib.Variant("(aias)", (list(ids), list(names))), "(a(ia{sv}))")
        return dict(answer)

    def menu_property(self, entry_id, name):
        """One property of one entry (0: the root) as GetProperty answers."""
        (value,) = self._call(self.menu_path(), MENU_INTERFACE, "GetProperty",
                              GLib.Variant("(is)", (entry_id, name)), "(v)")
        return value

    def about_to_show(self, entry_id=0):
        """What a host says before it opens a (sub)menu; answers whether the layout must be fetched again."""
        (need_update,) = self._call(self.menu_path(), MENU_INTERFACE, "AboutToShow",
                                    GLib.Variant("(i)", (entry_id,)), "(b)")
        return need_update

    def event(self, entry_id, event_id, data=None):
        data = data if data is not None else GLib.Variant("s", "")
        self._call(self.menu_path(), MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry_id, event_id, data, int(time.time()) & 0xFFFFFFFF)))

    def click(self, label):
        """Chooses the entry labelled `label` as a user would: opens the menu, clicks the entry, closes it.
        Fails when the entry is missing or disabled (a host would not send the click)."""
        self.about_to_show(0)
        entry = self.entry(label)
        if not entry.enabled:
            raise AssertionError(f"menu entry {label!r} is disabled")
        self.event(0, "opened")
        self.event(entry.id, "clicked")
        try:
            self.event(0, "closed")
        except GLib.Error:
            pass  # the click may well have ended the program ("Quit")
        return entry


class TrayDriver:
    """A tray host's view of the bus: the items registered with the (fake) watcher."""

    def __init__(self, address):
        self.bus = connect(address)

    def close(self):
        self.bus.close_sync(None)

    def registered(self):
        """The watcher's registered items as "service/path" texts."""
        reply = self.bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack()[0]

    def item(self, registered):
        """The TrayItem for one "service/path" text of the watcher."""
        slash = registered.index("/")
        return TrayItem(self.bus, registered[:slash], registered[slash:])

    def items(self):
        return [self.item(r) for r in self.registered()]

    def pid_of(self, service):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (service,)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack()[0]

    def wait_for_item(self, pid=None, timeout=15.0):
        """The first registered item (of process `pid`, when given), waiting for it to appear."""

        def find():
            for item in self.items():
                if pid is None or self.pid_of(item.service) == pid:
                    return item
            return None

        return wait_until(find, timeout, what=f"a tray item{'' if pid is None else f' of pid {pid}'}")
