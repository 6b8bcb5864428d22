"""Faults of the daemon link reproduced from Python: a daemon that uses
array or object ids, hosts that only look like loopback addresses."""
import json

import gax_runtime
from daemon.runtime_env import daemon_env  # noqa: F401


def test_requests_with_array_and_object_ids_are_answered_and_the_daemon_survives(daemon_env):
    d = daemon_env({"methods": {"ping": {"result": True}}})
    rt = gax_runtime.GaxRuntime()
    assert rt.daemon_call("ping", "null") == "true"
    rt.register_daemon_handler("host.echo", lambda p: p)
    for rid in ([1, 2], {"k": "v"}):
        d.send_raw(json.dumps({"jsonrpc": "2.0", "id": rid, "method": "host.echo", "params": {"x": 1}}))
    d.send_raw(json.dumps({"jsonrpc": "2.0", "id": [3], "method": "nobody.serves", "params": None}))

    def replies():
        return [e["frame"] for e in d.events if e.get("event") == "client_reply"]

    assert d.wait_for(lambda: len(replies()) == 3)
    by_id = {json.dumps(r["id"], sort_keys=True): r for r in replies()}
    assert by_id['[1, 2]']["result"] == {"x": 1}
    assert by_id['{"k": "v"}']["result"] == {"x": 1}
    assert by_id['[3]']["error"]["code"] == -32601
    # The connection is still served.
    assert rt.daemon_call("ping", "null") == "true"
    assert d.connection_count() == 1
