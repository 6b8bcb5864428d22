"""Tables of daemon-forwarding method calls, run against the scripted daemon.

A good row is (python method, args, kwargs, daemon method, params text sent,
daemon result, python value): the call must send exactly one request frame
whose params are that text, byte for byte, and return that value."""

from __future__ import annotations

import json

import pytest

from daemon.runtime_env import sent_frames, without_id


def request(method, params):
    return '{"jsonrpc":"2.0","method":%s,"params":%s}' % (json.dumps(method), params)


def script(rows):
    """Answers each daemon method with the rows' results, in row order."""
    seq = {}
    for row in rows:
        seq.setdefault(row[3], []).append({"result": row[5]})
    return {"methods": {m: {"sequence": s} for m, s in seq.items()}}


def check_good(d, rt, rows):
    seen = {}
    for name, args, kwargs, method, params, _reply, value in rows:
        got = getattr(rt, name)(*args, **kwargs)
        assert got == value and type(got) is type(value), (name, args, kwargs, got)
        i = seen.get(method, 0)
        seen[method] = i + 1
        assert without_id(sent_frames(d, method)[i]) == request(method, params), (name, args, kwargs)


def check_error_reply(rt, rows):
    for name, args, kwargs, *_ in rows:
        with pytest.raises(RuntimeError) as e:
            getattr(rt, name)(*args, **kwargs)
        assert type(e.value) is RuntimeError and str(e.value) == "-32601 no such method", name


def check_closed(rt, rows):
    for name, args, kwargs, method, *_ in rows:
        with pytest.raises(RuntimeError) as e:
            getattr(rt, name)(*args, **kwargs)
        assert str(e.value) == "rpc channel closed for %s" % method, name
