#!/usr/bin/python3
"""Resuming paused workflows in a product home that holds a resume journal of earlier versions
(200,000 lines), against the same resumes in a home without one, in the same run.

Prints the first resume's time (it folds the journal in), the median time of the resumes after
it, the median of the resumes in the home without a journal, and the ratio of the two medians
(aim: about 1, the journal costs the resumes after the first nothing).

Usage: PYTHONPATH=build/python bench/resume_journal.py [journal lines] [resumes]
GAX_BENCH_DIR names where the homes go (default: the current directory).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def workflow():
    prep = {"type": "proposal", "proposal": {"id": "p", "actions": [
        {"type": "state_write", "parameters": {"key": "draft", "value": 1}}]}}
    gate = {"type": "approval", "prompt": "Go?", "output_key": "decision",
            "fields": [{"name": "ok", "field_type": "boolean", "required": True}]}
    return json.dumps({"id": "w", "name": "W", "start": "prep", "edges": [{"from": "prep", "to": "review"}],
                       "stages": [{"id": "prep", "name": "PREP", "step": prep},
                                  {"id": "review", "name": "REVIEW", "step": gate}]})


def resumes(home, count, journal_lines):
    """The times of `count` + 1 resumes in `home` (this process's product home)."""
    import gax_runtime
    wf = workflow()
    paused = []
    for _ in range(count + 1):
        r = json.loads(gax_runtime.run_workflow(wf))
        assert r["status"] == "paused", r
        paused.append(json.dumps(r["paused"]))
    if journal_lines:
        # Lines as earlier versions wrote them: [run id, gate, pause time].
        folder = os.path.join(home, "workflow")
        path = os.path.join(folder, "resumed.jsonl")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            for i in range(journal_lines):
                f.write(json.dumps([f"{i:032x}", "review", "2025-01-01T00:00:00Z"], separators=(",", ":")) + "\n")
    times = []
    for cp in paused:
        t0 = time.perf_counter()
        out = json.loads(gax_runtime.resume_workflow(cp, '{"ok": true}'))
        times.append(time.perf_counter() - t0)
        assert out["status"] == "completed", out
    if journal_lines:
        assert not os.path.exists(os.path.join(home, "workflow", "resumed.jsonl")), "the journal was not folded in"
    return times


def in_child(home, count, lines):
    """resumes() in a fresh interpreter whose product home is `home`."""
    env = dict(os.environ, GAX_HOME=home)
    out = subprocess.run([sys.executable, __file__, "--child", home, str(count), str(lines)], env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit(f"child failed ({out.returncode}): {out.stderr[-2000:]}")
    return json.loads(out.stdout)


def main():
    if sys.argv[1:2] == ["--child"]:
        print(json.dumps(resumes(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
        return
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    base = os.path.abspath(os.environ.get("GAX_BENCH_DIR", "."))
    with tempfile.TemporaryDirectory(dir=base) as with_journal, tempfile.TemporaryDirectory(dir=base) as without:
        plain = in_child(without, count, 0)
        journal = in_child(with_journal, count, lines)
    after = statistics.median(journal[1:])
    alone = statistics.median(plain[1:])
    print(f"journal of {lines:,} lines, {count} resumes after the first")
    print(f"  first resume (folds the journal): {journal[0] * 1000:.1f} ms")
    print(f"  resumes after it: median {after * 1000:.2f} ms")
    print(f"  resumes in a home without a journal: median {alone * 1000:.2f} ms")
    print(f"  ratio after/without: {after / alone:.2f}")


if __name__ == "__main__":
    main()
