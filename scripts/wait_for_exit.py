#!/usr/bin/python3
"""Returns once the process PID has ended: it exited and is a zombie its parent has not reaped
yet, or it is gone. Woken by the kernel (a pidfd), not by polling.

    scripts/wait_for_exit.py PID
"""
import os
import select
import sys

if len(sys.argv) != 2 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
    sys.exit("usage: wait_for_exit.py PID (a process id)")
try:
    fd = os.pidfd_open(int(sys.argv[1]))
except ProcessLookupError:
    sys.exit(0)  # gone already
# A pidfd turns readable when its process exits, zombie or not.
select.select([fd], [], [])
