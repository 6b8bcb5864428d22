"""Ctrl-C in the middle of a long call, and what the process does after it: for checking that
cancellation stops the work itself rather than only the wait for it."""


def quiet_after_ctrl_c(call):
    """A child script that runs `call` (a Python expression) on its main thread, sends itself SIGINT
    from another thread once the process has used half a second of CPU (the call's work is under
    way), then prints as JSON whether the call was interrupted and the CPU the whole process used in
    the two seconds after the KeyboardInterrupt: next to nothing when the work stopped, up to two
    core-seconds when it goes on behind the exception."""
    return f"""
import json, os, signal, threading, time, gax_runtime
from waiting import eventually
start = time.process_time()
def interrupt():
    if eventually(lambda: time.process_time() > start + 0.5, limit=60, step=0.01):
        os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
outcome = "finished"
try:
    {call}
except KeyboardInterrupt:
    outcome = "interrupted"
before = time.process_time()
# The window itself is what is measured: whatever still runs after the exception uses CPU in it.
time.sleep(2.0)
print(json.dumps({{"outcome": outcome, "cpu_after": time.process_time() - before}}))
"""
