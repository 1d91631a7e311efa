"""Daemon states for tray scenarios: a state whose desktop part carries a tray view, and the view's items."""


def state(tooltip, items, tone="online", launched_by="desktop", **desktop):
    """A state with the tray view (tone, tooltip, items); `desktop` adds members such as dashboardUrl."""
    return {"launchedBy": launched_by,
            "desktop": {"tray": {"tone": tone, "tooltip": tooltip, "items": items}, "sessionsRunning": 0,
                        **desktop}}


def normal(label, action=None, enabled=True, icon=None):
    item = {"type": "normal", "label": label, "enabled": enabled}
    if action:
        item["action"] = action
    if icon:
        item["icon"] = icon
    return item


def checkbox(label, action, checked, enabled=True):
    return {"type": "checkbox", "label": label, "enabled": enabled, "checked": checked, "action": action}


SEPARATOR = {"type": "separator"}
