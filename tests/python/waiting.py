"""The one bounded wait of the Python tests: for what another process or thread does, which no
event of ours signals (a process leaving the process table, a file appearing)."""

import time


def eventually(pred, limit=20.0, step=0.02):
    """True as soon as `pred()` holds, checked every `step` seconds; after `limit` seconds, its
    last answer."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()
