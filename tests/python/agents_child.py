"""Runs module functions of gax_runtime in a fresh process (the supervisor handle is once per
process) and prints one JSON line per call: {"ok": result} or {"error": [type, message]}.

    python3 agents_child.py '[["agents_upsert", "{...}"], ["agents_start", "a"]]'

The pseudo-call ["__wait_file", path, text] waits (bounded) until a file holds a text.
"""
import json
import sys
import time

import gax_runtime


def wait_file(path: str, text: str, limit: float = 20.0) -> bool:
    """Bounded wait until the file holds `text` (an agent's output reached its log)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


for name, *args in json.loads(sys.argv[1]):
    if name == "__wait_file":
        print(json.dumps({"ok": wait_file(*args)}), flush=True)
        continue
    try:
        print(json.dumps({"ok": getattr(gax_runtime, name)(*args)}), flush=True)
    except Exception as e:  # noqa: BLE001 - the test reads the type and text
        print(json.dumps({"error": [type(e).__name__, str(e)]}), flush=True)
