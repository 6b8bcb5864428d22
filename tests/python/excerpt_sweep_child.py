"""The child interpreter of the error-excerpt sweep: reads a batch of calls (JSON on stdin), makes
them one by one and writes a line before and after each, so that the parent sees which call was
running when a child hangs or dies. A call is (entry, the arguments as data); a value
{"$big": n} is a text of n bytes, {"$json": v} the JSON text of v (with its big texts in place),
{"$callable": x} a Python function answering the JSON text of x, "$runtime" the runtime."""
import json
import sys

import gax_runtime as g


def build(value, runtime):
    if isinstance(value, dict):
        if "$big" in value:
            return "Q" * value["$big"]
        if "$json" in value:
            return json.dumps(build(value["$json"], runtime))
        if "$callable" in value:
            answer = json.dumps(value["$callable"])
            return lambda *args, **kwargs: answer
        if "$bytes" in value:
            return bytes(value["$bytes"])
        return {build(k, runtime) if isinstance(k, str) else k: build(v, runtime) for k, v in value.items()}
    if isinstance(value, list):
        return [build(v, runtime) for v in value]
    if value == "$runtime":
        return runtime
    if isinstance(value, str) and value.startswith("$big:"):
        return "Q" * int(value[5:])
    return value


def main():
    calls = json.load(sys.stdin)
    runtime = g.GaxRuntime()
    for call in calls:
        print(json.dumps({"begin": call["id"]}), flush=True)
        target = getattr(runtime, call["name"]) if call["method"] else getattr(g, call["name"])
        kwargs = {k: build(v, runtime) for k, v in call["kwargs"].items()}
        try:
            target(**kwargs)
            outcome = {"end": call["id"], "raised": None}
        except BaseException as e:  # noqa: B036 - a KeyboardInterrupt or SystemExit is a finding too
            text = str(e)
            outcome = {"end": call["id"], "raised": type(e).__name__, "bytes": len(text.encode("utf-8", "replace")),
                       "head": text[:300]}
        print(json.dumps(outcome), flush=True)
    print(json.dumps({"done": True}), flush=True)


if __name__ == "__main__":
    main()
