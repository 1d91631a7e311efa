"""Polling with a deadline: end-to-end tests wait for conditions, never for fixed durations."""

import time


class WaitTimeout(AssertionError):
    """A condition did not come true in time. An AssertionError, so unittest reports it as a test failure."""


def wait_until(condition, timeout=10.0, what=None, interval=0.02, max_interval=0.2):
    """Calls `condition` until it returns a truthy value and returns that value.

    Exceptions raised by `condition` count as "not yet" (a file not written yet, a bus name not owned yet); the
    last one is named in the failure. Polls fast at first, then backs off to `max_interval`.
    """
    deadline = time.monotonic() + timeout
    last_error = None
    last_value = None
    while True:
        try:
            last_value = condition()
            if last_value:
                return last_value
            last_error = None
        except Exception as error:  # noqa: BLE001 - any failure of a probe means "not yet"
            last_error = error
        now = time.monotonic()
        if now >= deadline:
            name = what or getattr(condition, "__name__", "condition")
            detail = f"last error: {last_error!r}" if last_error is not None else f"last value: {last_value!r}"
            raise WaitTimeout(f"timed out after {timeout:g} s waiting for {name} ({detail})")
        time.sleep(min(interval, deadline - now))
        interval = min(interval * 1.5, max_interval)


def wait_equal(read, expected, timeout=10.0, what=None):
    """Waits until `read()` equals `expected`; a failure shows the last value read, so a tooltip or menu that
    never changed reads as such."""
    seen = []

    def probe():
        seen[:] = [read()]
        return seen[0] == expected

    try:
        wait_until(probe, timeout, what=what or getattr(read, "__name__", "value"))
    except WaitTimeout as error:
        last = repr(seen[0]) if seen else "<nothing>"
        raise WaitTimeout(f"{error}: expected {expected!r}, last read {last}") from None
