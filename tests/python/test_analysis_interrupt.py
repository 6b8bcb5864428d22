"""Ctrl-C reaches a long analysis although it holds the GIL.

Each case runs in a child process: after a tenth of a second of CPU time a SIGVTALRM handler sends
the process SIGINT, as Ctrl-C would; the analysis must end with KeyboardInterrupt long before it
would have finished. Latencies are counted in CPU time, which a busy machine does not stretch.
"""
import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, os, signal, sys, time
import gax_runtime as g

case = sys.argv[1]
n = 1000
actions = [{"id": f"a{i}", "type": "tool_call", "tool": "t", "expected_effects": {f"k{i}": 1}} for i in range(n)]
proposal = json.dumps({"id": "p", "actions": actions})
# Two operations bearing one id (and writing nothing) keep the writers' overlapping pairs on the
# pairwise walk: ordered writers of a batch whose ids are all distinct are passed over without it.
ops = json.dumps([{"id": f"o{i}", "write_set": ["k"], "read_at": 0, "commit_at": 10,
                   "depends_on": [f"o{i - 1}"] if i else []} for i in range(6000)]
                 + [{"id": "x"}, {"id": "x"}])
calls = {
    # 10,000 trials of 1,000 actions: seconds of work when left alone.
    "simulate_monte_carlo": lambda: g.simulate_monte_carlo(proposal, None, '{"t": 0.5}', None,
                                                           '{"trials": 10000, "seed": 1}'),
    # Every pair of 6,000 writers overlaps and each is ordered by a chain of dependencies.
    "analyze_concurrency": lambda: g.analyze_concurrency(ops),
}

sent = []
def send_sigint(signum, frame):
    sent.append(time.process_time())
    os.kill(os.getpid(), signal.SIGINT)

signal.signal(signal.SIGVTALRM, send_sigint)
outcome = "finished"
try:
    signal.setitimer(signal.ITIMER_VIRTUAL, 0.1)
    calls[case]()
except KeyboardInterrupt:
    outcome = "interrupted"
caught = time.process_time()
signal.setitimer(signal.ITIMER_VIRTUAL, 0)
# The module is still usable afterwards.
small = json.loads(g.simulate_monte_carlo(json.dumps({"id": "p", "actions": actions[:3]}), None, None, None,
                                          '{"trials": 5, "seed": 1}'))
print(json.dumps({"outcome": outcome, "sent": bool(sent), "latency": caught - sent[0] if sent else None,
                  "small_trials": small["trials"]}))
"""


@pytest.mark.parametrize("case", ["simulate_monte_carlo", "analyze_concurrency"])
def test_ctrl_c_interrupts_a_long_analysis(case, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run([sys.executable, str(script), case], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["sent"], report
    assert report["outcome"] == "interrupted", report
    # Seconds of CPU time when not interrupted; a check runs every thousand or so steps.
    assert report["latency"] < 0.5, report
    assert report["small_trials"] == 5
