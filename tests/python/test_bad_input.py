"""Bad input across every registered entry, in one process: each raises the
right exception with a clear text, and the interpreter goes on working."""
import json

import gax_runtime as g
import pytest

OK = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {}}]})


def ok_tool(name, params):
    return '"ok"'


def deep(n):
    return "[" * n + "]" * n


CASES = [
    # execute: argument binding
    (g.execute, (), {}, TypeError, r"^execute\(\) missing 3 required positional arguments: 'proposal_json', 'tool_names', and 'tool_fn'$"),
    (g.execute, (OK, []), {}, TypeError, r"^execute\(\) missing 1 required positional argument: 'tool_fn'$"),
    (g.execute, (OK, [], ok_tool, 1), {}, TypeError, r"^execute\(\) takes 3 positional arguments but 4 were given$"),
    (g.execute, (OK, [], ok_tool), {"tool_fn": ok_tool}, TypeError, r"^execute\(\) got multiple values for argument 'tool_fn'$"),
    (g.execute, (OK, [], ok_tool), {"extra": 1}, TypeError, r"^execute\(\) got an unexpected keyword argument 'extra'$"),
    # execute: wrong types, None, bytes, surrogates
    (g.execute, (None, [], ok_tool), {}, TypeError, r"^argument 'proposal_json': must be str, not None$"),
    (g.execute, (OK.encode(), [], ok_tool), {}, TypeError, r"^argument 'proposal_json': must be str, not bytes$"),
    (g.execute, (5, [], ok_tool), {}, TypeError, r"^argument 'proposal_json': must be str, not int$"),
    (g.execute, ({"id": "p"}, [], ok_tool), {}, TypeError, r"^argument 'proposal_json': must be str, not dict$"),
    (g.execute, ("\udcff", [], ok_tool), {}, UnicodeEncodeError, r"surrogates not allowed"),
    (g.execute, (OK, "t", ok_tool), {}, TypeError, r"^argument 'tool_names': must be a sequence of str, not str$"),
    (g.execute, (OK, None, ok_tool), {}, TypeError, r"^argument 'tool_names': must be a sequence of str, not None$"),
    (g.execute, (OK, b"t", ok_tool), {}, TypeError, r"^argument 'tool_names': item 0 must be str, not int$"),
    (g.execute, (OK, {"t": 1}, ok_tool), {}, TypeError, r"^argument 'tool_names': must be a sequence of str, not dict$"),
    (g.execute, (OK, ["t", 2**100], ok_tool), {}, TypeError, r"^argument 'tool_names': item 1 must be str, not int$"),
    (g.execute, (OK, [b"t"], ok_tool), {}, TypeError, r"^argument 'tool_names': item 0 must be str, not bytes$"),
    (g.execute, (OK, ["\ud800"], ok_tool), {}, UnicodeEncodeError, r"surrogates not allowed"),
    # execute: malformed proposals
    (g.execute, ("", [], ok_tool), {}, ValueError, r"^EOF while parsing a value at line 1 column 0$"),
    (g.execute, ("{", [], ok_tool), {}, ValueError, r"^EOF while parsing an object at line 1 column 1$"),
    (g.execute, ("[]", [], ok_tool), {}, ValueError, r"struct ActionProposal"),
    (g.execute, ("null", [], ok_tool), {}, ValueError, r"struct ActionProposal"),
    (g.execute, ('{"actions": 5}', [], ok_tool), {}, ValueError, r"^invalid type: integer `5`, expected a sequence"),
    (g.execute, ('{"actions": []} x', [], ok_tool), {}, ValueError, r"^trailing characters at line 1 column 17$"),
    (g.execute, (deep(100_000), [], ok_tool), {}, ValueError, r"^invalid type: sequence|recursion limit exceeded"),
    (g.execute, ('{"actions": [' + deep(5000) + "]}", [], ok_tool), {}, ValueError, r"recursion limit exceeded|invalid type"),
    (g.execute, ('{"actions": [{"id": "a", "type": "tool_call", "max_retries": 18446744073709551616}]}', [], ok_tool), {},
     ValueError, r"number out of range|invalid value|invalid type: floating point .*expected u32"),
    (g.execute, ('{"actions": [{"id": "a", "type": "tool_call", "max_retries": -1}]}', [], ok_tool), {},
     ValueError, r"^invalid value: integer `-1`, expected u32"),
    (g.execute, ('{"actions": [{"id": "a", "type": "warp"}]}', [], ok_tool), {}, ValueError, r"^unknown variant `warp`"),
    (g.execute, ('{"actions": [], "id": "\\ud800"}', [], ok_tool), {}, ValueError, r"lone leading surrogate|end of hex escape"),
    # the module's own functions
    (g.protocol_version, (None,), {}, TypeError, r"takes no arguments \(1 given\)$"),
    (g.client_version, (), {"x": None}, TypeError, r"takes no keyword arguments$"),
    (g.get_memory_namespace, (1,), {}, TypeError, r"takes no arguments \(1 given\)$"),
    (g.set_memory_namespace, (7,), {}, TypeError, r"^argument 'namespace': must be str, not int$"),
    (g.set_memory_namespace, (2**200,), {}, TypeError, r"^argument 'namespace': must be str, not int$"),
    (g.set_memory_namespace, (-1,), {}, TypeError, r"^argument 'namespace': must be str, not int$"),
    (g.set_memory_namespace, (b"ns",), {}, TypeError, r"^argument 'namespace': must be str, not bytes$"),
    (g.set_memory_namespace, (["ns"],), {}, TypeError, r"^argument 'namespace': must be str, not list$"),
    (g.set_memory_namespace, ("\udc80",), {}, UnicodeEncodeError, r"surrogates not allowed"),
    (g.set_memory_namespace, ("a", "b"), {}, TypeError, r"takes from 0 to 1 positional arguments but 2 were given$"),
    (g.set_memory_namespace, (), {"name": "x"}, TypeError, r"got an unexpected keyword argument 'name'$"),
]


@pytest.mark.parametrize("fn, args, kwargs, exc, pattern", CASES,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(CASES)])
def test_bad_input_raises_the_right_exception(fn, args, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        fn(*args, **kwargs)


# Tool functions that misbehave never raise out of execute: each is a failed
# action with a clear text, and the process goes on.
class Weird(Exception):
    pass


def raises_system_exit(name, params):
    raise SystemExit(3)


def raises_base(name, params):
    raise KeyError("missing")


def returns_bytes(name, params):
    return b'"ok"'


def returns_str_subclass(name, params):
    return type("S", (str,), {})('"sub"')


def returns_surrogate(name, params):
    return '"\udc80"'


def returns_deep(name, params):
    return deep(100_000)


def returns_huge(name, params):
    return "1" + "0" * 400


def returns_nan(name, params):
    return "NaN"


def recursion(name, params):
    return recursion(name, params)


def generator(name, params):
    yield '"x"'


TOOL_CASES = [
    (raises_system_exit, "failed", r"^Python tool error: SystemExit: 3$"),
    (raises_base, "failed", r"^Python tool error: KeyError: 'missing'$"),
    (returns_bytes, "failed", r"^Python tool error: TypeError: expected str, got bytes$"),
    (returns_str_subclass, "succeeded", None),
    (returns_surrogate, "failed", r"^Python tool error: UnicodeEncodeError: "),
    (returns_deep, "failed", r"^invalid tool result JSON: recursion limit exceeded"),
    (returns_nan, "failed", r"^invalid tool result JSON: expected value"),
    (recursion, "failed", r"^Python tool error: RecursionError: maximum recursion depth exceeded"),
    (generator, "failed", r"^Python tool error: TypeError: expected str, got generator$"),
    (lambda n, p: None, "failed", r"^Python tool error: TypeError: expected str, got NoneType$"),
    (lambda n: '"x"', "failed", r"^Python tool error: TypeError: .*positional argument"),
    ("not callable", "failed", r"^Python tool error: TypeError: 'str' object is not callable$"),
]


@pytest.mark.parametrize("fn, status, pattern", TOOL_CASES, ids=[str(i) for i in range(len(TOOL_CASES))])
def test_misbehaving_tool_functions_fail_their_action(fn, status, pattern):
    p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {},
                                            "max_retries": 0}]})
    r = json.loads(g.execute(p, ["t"], fn))["results"][0]
    assert r["status"] == status, r
    if pattern:
        import re

        assert re.search(pattern, r["error"]), r["error"]


def test_huge_numbers_in_a_tool_result_are_kept_or_refused_clearly():
    p = json.dumps({"id": "p", "actions": [{"id": "a", "type": "tool_call", "tool": "t", "parameters": {},
                                            "max_retries": 0}]})
    r = json.loads(g.execute(p, ["t"], returns_huge))["results"][0]
    assert r["status"] in ("succeeded", "failed")
    if r["status"] == "failed":
        assert r["error"].startswith("invalid tool result JSON: ")


def test_interpreter_survives_and_execute_still_works():
    r = json.loads(g.execute(OK, ["t"], ok_tool))["results"][0]
    assert r["status"] == "succeeded" and r["output"] == "ok"
