"""Whether a process's threads are idle, read from /proc: for the tests that read an idle keychain
helper's memory and for the keychain bench, which takes its CPU figures from idle to idle."""
import os


def thread_states(pid):
    """Each thread of `pid`: its state, its count of switches and its system call (the first two
    fields); None when a thread or the process ended while it was read (then it was not idle, and
    the caller looks again)."""
    states = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()[:2]
            switches = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
            states[tid] = (fields["State"].split()[0], switches, call)
    except (OSError, KeyError, ValueError):
        return None
    return states


def idle(pid, states):
    """Whether `states` (thread_states of `pid`) show it blocked reading its next request on stdin
    (read(0, ...): system call 0 on fd 0) and every other thread asleep."""
    return (states is not None and states.get(str(pid), (None, 0, []))[2] == ["0", "0x0"]
            and all(state == "S" for state, _, _ in states.values()))
