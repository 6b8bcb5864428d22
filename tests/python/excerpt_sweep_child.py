"""The child interpreter of the error-excerpt sweep: reads a batch of calls (JSON on stdin), makes
them one by one and writes a line before and after each, so that the parent sees which call was
running when a child hangs or dies. A call is (entry, the arguments as data); a value
{"$big": n} is a text of n bytes, {"$json": v} the JSON text of v (with its big texts in place),
{"$concat": [a, b, ...]} the texts a, b, ... one after the other, {"$callable": x} a Python
function answering the JSON text of x, "$runtime" the runtime.

A call that returns is looked at too: an entry that reports failures as data (a JSON text with
"error" members, such as the steps of a browse script) must quote excerpts there as well, so the
longest such error text goes with the outcome."""
import json
import sys

import gax_runtime as g


def build(value, runtime):
    if isinstance(value, dict):
        if "$big" in value:
            return "Q" * value["$big"]
        if "$concat" in value:
            return "".join(build(v, runtime) for v in value["$concat"])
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


def error_texts(value):
    """The texts of the "error" members anywhere in a JSON-shaped value."""
    if isinstance(value, dict):
        for k, v in value.items():
            if k == "error" and isinstance(v, str):
                yield v
            else:
                yield from error_texts(v)
    elif isinstance(value, list):
        for v in value:
            yield from error_texts(v)


def longest_result_error(result):
    """The longest error text inside a returned JSON text, or None."""
    if not isinstance(result, str):
        return None
    try:
        value = json.loads(result)
    except ValueError:
        return None
    return max(error_texts(value), key=lambda t: len(t.encode("utf-8", "replace")), default=None)


def main():
    calls = json.load(sys.stdin)
    runtime = g.GaxRuntime()
    for call in calls:
        print(json.dumps({"begin": call["id"]}), flush=True)
        target = getattr(runtime, call["name"]) if call["method"] else getattr(g, call["name"])
        kwargs = {k: build(v, runtime) for k, v in call["kwargs"].items()}
        try:
            result = target(**kwargs)
            outcome = {"end": call["id"], "raised": None}
            error = longest_result_error(result)
            if error is not None:
                outcome.update(result_error_bytes=len(error.encode("utf-8", "replace")), head=error[:300])
        except BaseException as e:  # noqa: B036 - a KeyboardInterrupt or SystemExit is a finding too
            text = str(e)
            outcome = {"end": call["id"], "raised": type(e).__name__, "bytes": len(text.encode("utf-8", "replace")),
                       "head": text[:300]}
        print(json.dumps(outcome), flush=True)
    print(json.dumps({"done": True}), flush=True)


if __name__ == "__main__":
    main()
