"""Shared inputs of the analysis-function tests: small proposals and records whose analysis results
the tests spell out in full."""
import json

TS = "2026-01-01T00:00:00Z"


def proposal(actions, pid="p1"):
    return json.dumps({"id": pid, "source": "t", "timestamp": TS, "actions": actions}, separators=(",", ":"))


def tool(aid, name, **extra):
    return {"id": aid, "type": "tool_call", "tool": name, **extra}


EMPTY = proposal([])
# Two unordered writers of "k" (their write sets), and one action with a declared effect.
WRITERS = proposal([tool("a", "t", write_set=["k"]), tool("b", "t", write_set=["k"])])
EFFECTS = proposal([tool("a", "echo", parameters={"x": 1}, expected_effects={"k": 1}),
                    tool("b", "echo", expected_effects={"k": 2})])
