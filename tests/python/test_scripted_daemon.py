"""The scripted daemon fixture itself: what later tests rely on."""
import asyncio
import json

import websockets

from daemon.scripted_daemon import ScriptedDaemon


def _session(url, frames, expect):
    """Sends frames in order, then reads `expect` frames back."""
    async def run():
        got = []
        async with websockets.connect(url, compression=None) as ws:
            for f in frames:
                await ws.send(f if isinstance(f, str) else json.dumps(f))
            while len(got) < expect:
                got.append(json.loads(await asyncio.wait_for(ws.recv(), 5)))
        return got
    return asyncio.run(run())


def req(i, method, params=None):
    return {"id": i, "jsonrpc": "2.0", "method": method, "params": params}


def test_handshake_auth_and_fixed_replies():
    script = {"auth": {"mode": "tokens", "accept_tokens": ["good"], "message": "token mismatch"},
              "methods": {"state.get": {"result": {"v": 1}}, "boom": {"error": {"code": 7, "message": "no"}},
                          "echo": {"echo": True}}}
    with ScriptedDaemon(script) as d:
        got = _session(d.url, [req(0, "session.auth", {"token": "bad"}),
                               req(2, "server.handshake", {"required_capabilities": ["x"]}),
                               req(3, "state.get"), req(4, "boom"), req(5, "echo", [1])], 5)
        by_id = {g["id"]: g for g in got}
        assert by_id[0]["error"]["message"] == "token mismatch"
        assert by_id[2]["result"]["protocol_version"] == 3
        assert by_id[2]["result"]["negotiated_capabilities"] == ["x"]
        assert by_id[3]["result"] == {"v": 1}
        assert by_id[4]["error"] == {"code": 7, "message": "no"}
        assert by_id[5]["result"] == [1]
        assert [f["id"] for f in d.frames(method="state.get")] == [3]


def test_progress_carries_call_id_and_sequence_per_call():
    script = {"methods": {"infer": {"sequence": [{"progress": {"count": 2, "interval": 0}, "result": "a"},
                                                 {"result": "b"}]}}}
    with ScriptedDaemon(script) as d:
        got = _session(d.url, [req(9, "infer"), req(10, "infer")], 4)
        progress = [g for g in got if g.get("method") == "infer.progress"]
        assert [p["params"]["id"] for p in progress] == [9, 9]
        results = {g["id"]: g["result"] for g in got if "result" in g}
        assert results == {9: "a", 10: "b"}


def test_call_back_into_client_records_reply():
    script = {"methods": {"trigger": {"steps": [{"call": {"method": "tools.execute", "params": {"n": 1}}},
                                                {"reply": {"result": "$last_client_reply"}}]}}}
    with ScriptedDaemon(script) as d:
        async def run():
            async with websockets.connect(d.url) as ws:
                await ws.send(json.dumps(req(3, "trigger")))
                call = json.loads(await ws.recv())
                assert call["method"] == "tools.execute" and call["params"] == {"n": 1}
                await ws.send(json.dumps({"id": call["id"], "jsonrpc": "2.0", "result": 42}))
                return json.loads(await ws.recv())
        final = asyncio.run(run())
        assert final["id"] == 3 and final["result"]["result"] == 42


def test_per_connection_overrides_and_drop():
    script = {"methods": {"m": {"result": 1}}, "connections": [{"methods": {"m": {"drop": True}}}]}
    with ScriptedDaemon(script) as d:
        async def first():
            async with websockets.connect(d.url) as ws:
                await ws.send(json.dumps(req(3, "m")))
                try:
                    await asyncio.wait_for(ws.recv(), 5)
                except websockets.exceptions.ConnectionClosed:
                    return "closed"
        assert asyncio.run(first()) == "closed"
        assert _session(d.url, [req(3, "m")], 1)[0]["result"] == 1
        assert d.connection_count() == 2


def test_misbehaving_auth_sends_noise_first():
    script = {"auth": {"before_reply": ["ping", "binary", {"send_raw": "{oops"}]}}
    with ScriptedDaemon(script) as d:
        async def run():
            async with websockets.connect(d.url) as ws:
                await ws.send(json.dumps(req(0, "session.auth", {"token": "t"})))
                first = await ws.recv()
                second = await ws.recv()
                third = await ws.recv()
                return first, second, third
        first, second, third = asyncio.run(run())
        assert isinstance(first, bytes) and second == "{oops"
        assert json.loads(third)["result"] == {"ok": True}


def test_a_method_that_is_not_a_string_is_refused_and_the_connection_goes_on():
    script = {"methods": {"state.get": {"result": {"v": 1}}}, "default": {"result": "any"}}
    with ScriptedDaemon(script) as d:
        odd = [{"id": i, "jsonrpc": "2.0", "method": m} for i, m in
               ((1, ["state.get"]), (2, {"name": "state.get"}), (3, 7), (4, None), (5, True))]
        got = _session(d.url, odd + [req(6, "state.get")], 6)
        by_id = {g["id"]: g for g in got}
        for i in range(1, 6):
            assert by_id[i]["error"]["code"] == -32600, by_id[i]
        assert by_id[6]["result"] == {"v": 1}
