"""Runs bench_workflow_drive and the npm peer (bench/node/langgraph, installed
there with `npm ci`) on the same 1,000-stage linear workflow and prints the
per-stage times and the ratio ours / peer."""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent
build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build"
ours = subprocess.run([str(build / "bench" / "bench_workflow_drive"), "--benchmark_filter=^$"],
                      capture_output=True, text=True, check=True).stdout
print(ours.strip().splitlines()[-1])
m = re.search(r"workflow: ([0-9.]+) us/stage", ours)
peer = subprocess.run(["node", "linear_graph.js"], cwd=root / "bench" / "node" / "langgraph",
                      capture_output=True, text=True, check=True).stdout
print(peer.strip())
p = re.search(r"langgraph: ([0-9.]+) us/stage", peer)
print(f"per stage, ours / peer: {float(m.group(1)) / float(p.group(1)):.4f}")
