#!/usr/bin/python3
"""Reading and folding an external agent's event stream: gax_runtime against plain Python.

A 50 MB stream of Claude Code stream-json events (a start-up record, assistant messages with text and
tool-use blocks, tool results, rate-limit notices and a final result) is written to a file, and a fake
agent program that prints it is pinned through GAX_CLAUDE_CODE_BIN. Timed, best of several rounds:

- ours: gax_runtime.agents_invoke_external("claude-code", ...): detection, the launch, reading the
  child's output line by line, parsing every event and folding it into the result;
- peer: the same program started with subprocess.Popen, its stdout read line by line and each line
  parsed with json.loads and folded the same way (session, turns, tool calls, answer, cost).

Both results must agree on the answer, the turn and tool-call counts and the session. Printed: each
side's best time, the stream's throughput and the ratio of the peer's time to ours (aim: 5x or more).

Usage: PYTHONPATH=build/python bench/external_agent_stream.py
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import gax_runtime

ROUNDS = 5
TARGET = 50 * 1024 * 1024
WORDS = ["alpha", "beta", "gamma", "naïve", "café", "quote\"d", "tab\tbed", "日本語", "emoji 🙂"]


def stream_lines():
    rng = random.Random(47)
    lines = [{"type": "system", "subtype": "init", "session_id": "S", "model": "m", "cwd": "/w",
              "tools": ["Bash", "Read", "Edit"], "permission_mode": "default"}]
    size = 0
    n = 0
    while size < TARGET:
        n += 1
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 40)))
        content = [{"type": "text", "text": text}]
        if n % 2 == 0:
            content.append({"type": "tool_use", "id": f"toolu_{n}", "name": "Bash",
                            "input": {"command": f"ls -la /w/{n}", "description": text[:30]}})
        ev = {"type": "assistant", "session_id": "S", "uuid": f"u{n}", "parent_tool_use_id": None,
              "message": {"id": f"msg_{n}", "role": "assistant", "model": "m", "content": content,
                          "usage": {"input_tokens": n, "output_tokens": 2 * n}}}
        lines.append(ev)
        if n % 2 == 0:
            lines.append({"type": "user", "session_id": "S", "uuid": f"r{n}",
                          "message": {"role": "user", "content": [
                              {"type": "tool_result", "tool_use_id": f"toolu_{n}", "content": text * 3,
                               "is_error": False}]}})
        if n % 500 == 0:
            lines.append({"type": "rate_limit_event", "rate_limit_info": {"status": "allowed"}, "session_id": "S",
                          "uuid": f"rl{n}"})
        size += sum(len(json.dumps(x, ensure_ascii=False)) for x in lines[-3:]) // 2
    lines.append({"type": "result", "subtype": "success", "is_error": False, "session_id": "S",
                  "result": "all done", "num_turns": n, "duration_ms": 1234, "total_cost_usd": 0.42,
                  "usage": {"input_tokens": 1}})
    return [json.dumps(x, ensure_ascii=False, separators=(",", ":")) for x in lines]


def python_fold(program):
    result = {"answer": "", "session_id": None, "turns": 0, "tool_calls": 0, "tool_uses": []}
    with subprocess.Popen([program, "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as proc:
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if not line:
                continue
            ev = json.loads(line)
            kind = ev.get("type")
            if kind == "system":
                result["session_id"] = result["session_id"] or ev["session_id"]
            elif kind == "assistant":
                result["turns"] += 1
                for block in (ev.get("message") or {}).get("content") or []:
                    if isinstance(block, dict) and block.get("type") == "tool_use":
                        result["tool_calls"] += 1
                        result["tool_uses"].append({"id": block.get("id", ""), "name": block.get("name", ""),
                                                    "input": block.get("input")})
            elif kind == "result":
                result["answer"] = ev.get("result", "")
                result["turns"] = ev.get("num_turns", result["turns"])
                result["total_cost_usd"] = ev.get("total_cost_usd")
    return result


def best(fn):
    times = []
    out = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "stream.jsonl")
        with open(data, "w", encoding="utf-8") as f:
            f.write("\n".join(stream_lines()) + "\n")
        size = os.path.getsize(data)
        program = os.path.join(d, "claude")
        with open(program, "w") as f:
            f.write(f'#!/bin/sh\nif [ "$1" = --version ]; then echo 1.0; exit 0; fi\n'
                    f'cat >/dev/null\nexec cat "{data}"\n')
        os.chmod(program, 0o755)
        os.environ["GAX_CLAUDE_CODE_BIN"] = program
        os.environ["HOME"] = d

        ours_t, ours = best(lambda: json.loads(gax_runtime.agents_invoke_external("claude-code", "bench")))
        peer_t, peer = best(lambda: python_fold(program))
        for key in ("answer", "session_id", "turns", "tool_calls"):
            assert ours[key] == peer[key], (key, ours[key], peer[key])
        assert len(ours["tool_uses"]) == len(peer["tool_uses"])
        mb = size / 1e6
        print(f"stream: {mb:.1f} MB, {ours['tool_calls']} tool calls")
        print(f"gax_runtime.agents_invoke_external: {ours_t * 1000:.0f} ms ({mb / ours_t:.0f} MB/s)")
        print(f"python readline + json.loads:       {peer_t * 1000:.0f} ms ({mb / peer_t:.0f} MB/s)")
        print(f"ratio (python / ours): {peer_t / ours_t:.1f}x")


if __name__ == "__main__":
    sys.exit(main())
