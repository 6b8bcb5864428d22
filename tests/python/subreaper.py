"""Runs a command as the subreaper of all it starts, and says what outlived it.

    python3 subreaper.py REPORT LIMIT GRACE -- ARGV...

A session bus and what it activates, a daemonized keyring and a browser's processes are orphaned
when their parents end; marked the subreaper, this process adopts them, so that what a run left
behind is found through the children lists of its own tree, never by reading every process of the
machine. ARGV runs at most LIMIT seconds (then its whole tree is killed); once it has ended, what
is left below gets GRACE seconds to end by itself (a program that sees its bus close), then is
listed in REPORT (JSON: "status", the command's wait status or null when it was killed at its
limit, and "left", each process still running at the end of the grace with its argv and whether
it carried the sanitizer's variables) and killed. The exit status is the command's (128 + signal
when a signal ended it, 124 at the limit). The command gets the default signal mask; its output is
this process's, which the caller gives files: a process that outlives the command then holds no
pipe anyone waits on.
"""
import ctypes
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sanitizer_env import sanitizer_env  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


def children(pid):
    """The children of `pid`, from its threads' children lists."""
    out = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return out


def descendants():
    """Every process below this one, parents before their children."""
    out, todo = [], children(os.getpid())
    while todo:
        pid = todo.pop(0)
        out.append(pid)
        todo.extend(children(pid))
    return out


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = dict(e.decode(errors="replace").partition("=")[::2] for e in f.read().split(b"\0") if e)
    except OSError:
        return None
    return {"pid": pid, "argv": argv, "sanitizer": bool(sanitizer_env(env)) or any(
        k in env for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"))}


def main():
    report, limit, grace = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    assert sys.argv[4] == "--", sys.argv
    argv = sys.argv[5:]
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"subreaper: prctl failed: {os.strerror(ctypes.get_errno())}")
    # Every end of a child is a SIGCHLD taken here, in turn, by sigtimedwait: none is missed
    # between a look at the children and the wait.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    main_pid = os.posix_spawnp(argv[0], argv, os.environ, setsigmask=set(), setsigdef={signal.SIGCHLD})
    status = None

    def reap():
        """Reaps every child that has ended (each turn one), keeping the session's status."""
        nonlocal status
        try:
            while (ended := os.waitpid(-1, os.WNOHANG))[0] != 0:
                if ended[0] == main_pid:
                    status = ended[1]
        except ChildProcessError:
            pass  # no child left

    def wait_until(done, seconds):
        end = time.monotonic() + seconds
        reap()
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                return False
            signal.sigtimedwait({signal.SIGCHLD}, left)
            reap()
        return True

    timed_out = not wait_until(lambda: status is not None, limit)
    if not timed_out:
        wait_until(lambda: not [p for p in descendants() if running(p)], grace)
    left = [d for d in (describe(p) for p in descendants() if running(p)) if d is not None]
    # Killed parents first: their children come here and are killed in a later round.
    for _ in range(100):
        reap()
        below = descendants()
        if not below:
            break
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        signal.sigtimedwait({signal.SIGCHLD}, 0.1)
    with open(report, "w") as f:
        json.dump({"status": None if timed_out else status, "left": left}, f)
    if timed_out:
        sys.exit(124)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
