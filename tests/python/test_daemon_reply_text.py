"""Daemon replies carry outside text (fetched pages, search results, model output): a reply whose
JSON holds lone surrogate escapes, as JavaScript writes them, or bytes that are not UTF-8 is read
with U+FFFD in their place, and one that still cannot be read fails its own call at once. The read
time-out is set far past every bound here, so a reply dropped unread fails a bounded wait instead
of passing slowly. A secret is the exception: one that had to be mended is refused. Graph pages,
which quote mail from anyone, read the same way."""
import concurrent.futures
import json

import pytest

import gax_runtime
from daemon.runtime_env import captured_output, daemon_env  # noqa: F401  (fixture)
from session_bus import bus_address
from test_personal_methods import cloud, home  # noqa: F401  (fixtures)

R = "\ufffd"
# Far past the bounds of these tests: a call that waits it out fails them.
LONG_TIMEOUT = "600"
BOUND = 30


def frame(result_text):
    return '{"id":$id,"jsonrpc":"2.0","result":%s}' % result_text


# method -> (step the daemon answers with, result it reads as)
MENDED = {
    "lone_leading": ({"reply_raw": frame(r'{"v":"a\ud800b"}')}, {"v": "a" + R + "b"}),
    "lone_trailing": ({"reply_raw": frame(r'{"v":"\udc00"}')}, {"v": R}),
    "reversed_pair": ({"reply_raw": frame(r'{"v":"\udc00\ud800"}')}, {"v": R + R}),
    "in_a_key": ({"reply_raw": frame(r'{"\ud800":"k"}')}, {R: "k"}),
    "raw_bytes": ({"reply_raw_bytes": frame('{"v":"a\xff\xc3b"}').encode("latin-1").hex()},
                  {"v": "a" + R + R + "b"}),
    # A pair written as escapes is one character, read as written.
    "pair": ({"reply_raw": frame(r'{"v":"\ud83d\ude00"}')}, {"v": "\U0001F600"}),
}


@pytest.fixture
def runtime(daemon_env, monkeypatch):
    """start(methods) -> (runtime, daemon, call) with the long read time-out: call(method) waits
    for the result within the bound, call(method, wait=False) gives its future."""
    made = []

    def start(methods):
        d = daemon_env({"methods": methods})
        monkeypatch.setenv("GAX_DAEMON_TIMEOUT", LONG_TIMEOUT)
        rt = gax_runtime.GaxRuntime()
        pool = concurrent.futures.ThreadPoolExecutor(2)
        made.append((rt, pool))

        def call(method, wait=True):
            # Run aside so that a reply dropped unread fails here within the bound.
            future = pool.submit(rt.daemon_call, method, "null")
            return future.result(timeout=BOUND) if wait else future

        return rt, d, call

    yield start
    for rt, pool in made:
        rt.close()  # fails a call still waiting, so the worker ends
        pool.shutdown(wait=True)


def test_text_that_is_not_unicode_reads_as_replacement_characters(runtime):
    rt, d, call = runtime({m: {"steps": [step]} for m, (step, _) in MENDED.items()})
    for method, (_, want) in MENDED.items():
        assert json.loads(call(method)) == want, method
    assert d.connection_count() == 1


@pytest.mark.parametrize("method, text, why", [
    ("cut_after_a_surrogate", '{"id":$id,"jsonrpc":"2.0","result":{"v":"a\\ud800"}', "EOF while parsing an object"),
    ("bad_escape", '{"id":$id,"jsonrpc":"2.0","result":"\\u12"}', "invalid escape"),
    ("malformed_error", '{"id":$id,"jsonrpc":"2.0","error":{"code":1}}', "missing field `message`"),
])
def test_a_reply_that_cannot_be_read_fails_its_call_at_once(runtime, method, text, why):
    rt, d, call = runtime({method: {"steps": [{"reply_raw": text}]}, "ok": {"result": 1}})
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        call(method)
    assert e.value.code == -32700
    assert e.value.message.startswith("daemon reply to %s could not be read: " % method), e.value.message
    assert why in e.value.message
    # The connection goes on serving.
    assert call("ok") == "1"
    assert d.connection_count() == 1


# One fault in a reply of each member order (the system's sorted one, "jsonrpc" first, "id" last):
# where its id is certain, its call fails at once. "jsonrpc":"2.0" is the protocol's constant and
# holds no raw quote, so an id after it is as certain as the first key.
@pytest.mark.parametrize("order, text", [
    ("sorted, a raw quote", '{"id":$id,"jsonrpc":"2.0","result":"he said "hi" to me"}'),
    ("jsonrpc first, a raw quote", '{"jsonrpc":"2.0","id":$id,"result":"he said "hi" to me"}'),
    ("jsonrpc first, an error", '{"jsonrpc":"2.0","id":$id,"error":{"code":1,"message":"he said "hi""}}'),
    ("jsonrpc first, a backslash", '{"jsonrpc":"2.0","id":$id,"result":"C:\\q"}'),
    ("id last, a backslash", '{"jsonrpc":"2.0","result":"C:\\q","id":$id}'),
    ("sorted error, a backslash", '{"error":{"code":1,"message":"C:\\q"},"id":$id,"jsonrpc":"2.0"}'),
    ("jsonrpc first, cut inside a string", '{"jsonrpc":"2.0","id":$id,"result":{"x":"ab'),
    ("jsonrpc first, cut outside a string", '{"jsonrpc":"2.0","id":$id,"result":{"ok":true,"n":1,'),
    ("sorted, cut outside a string", '{"id":$id,"jsonrpc":"2.0","result":{"ok":true,"n":1 '),
])
def test_a_reply_of_each_member_order_whose_id_is_certain_fails_its_call_at_once(runtime, order, text):
    rt, d, call = runtime({"bad": {"steps": [{"reply_raw": text}]}, "ok": {"result": 1}})
    with pytest.raises(gax_runtime.DaemonRpcError) as e:
        call("bad")
    assert e.value.code == -32700, order
    assert e.value.message.startswith("daemon reply to bad could not be read: "), e.value.message
    assert call("ok") == "1"
    assert d.connection_count() == 1


@pytest.mark.parametrize("shape, why", [
    # Past a trailing comma, a string that does not stand where strings stand.
    ('{"jsonrpc":"2.0","result":{"a":1,},"note":"5" tall, "id":%(held)d, so","id":%(own)d}', "trailing comma"),
    # A string begun before "id":<held> that holds raw quotes, up to a first break that is a string
    # followed by a letter, or a trailing comma and then such a string: the scan reads "id":<held>
    # as a key before the break.
    ('{"jsonrpc":"2.0","result":"he said ","id":%(held)d,"h":"5" tall","id":%(own)d}', "expected `,` or `}`"),
    ('{"jsonrpc":"2.0","result":"he said ","id":%(held)d,"n":[1,],"h":"5" tall","id":%(own)d}',
     "trailing comma"),
    # "id" last, after a raw quote: the string before it may hold it.
    ('{"jsonrpc":"2.0","result":"he said "hi" to me","id":%(held)d}', "expected `,` or `}`"),
    ('{"error":{"code":1,"message":"he said "hi""},"id":%(held)d,"jsonrpc":"2.0"}', "expected `,` or `}`"),
    # Cut short outside any string, the held call's id after a string that may run past the cut.
    ('{"error":{"code":-32000,"message":"upstream said: "},"id":%(held)d,"result":{"ok":true,"n":1,',
     "EOF while parsing"),
    ('{"jsonrpc":"2.0","error":{"code":1,"message":"upstream said: "},"id":%(held)d,"result":{"ok":true,"n":1 ',
     "EOF while parsing"),
])
def test_a_frame_that_may_answer_another_call_fails_none_and_is_dropped(runtime, capfd, shape, why):
    """A frame for one call holds text that reads as the id of a call that waits ("id":<held>,
    inside a string whose quote was not escaped): neither id is certain, so the frame fails no call
    and is dropped, logged by its size only. Each call takes its own reply."""
    rt, d, call = runtime({"hold": {"never": True}, "own": {"never": True}})
    held = call("hold", wait=False)
    assert d.wait_for(lambda: d.frames(method="hold"))
    own = call("own", wait=False)
    assert d.wait_for(lambda: d.frames(method="own"))
    held_id, own_id = d.frames(method="hold")[0]["id"], d.frames(method="own")[0]["id"]
    text = shape % {"held": held_id, "own": own_id}
    d.send_raw(text)
    d.send_raw(json.dumps({"jsonrpc": "2.0", "id": held_id, "result": "held"}))
    # The frame was read, and dropped, before the held call's reply.
    assert held.result(timeout=BOUND) == '"held"'
    logged = captured_output(capfd)
    assert "parse incoming frame failed; dropped size=%d error=%s" % (len(text), why) in logged, logged
    assert "tall" not in logged
    d.send_raw(json.dumps({"jsonrpc": "2.0", "id": own_id, "result": "own"}))
    assert own.result(timeout=BOUND) == '"own"'
    assert d.connection_count() == 1


def test_a_daemon_request_cut_short_with_its_id_first_is_answered_at_once(runtime):
    """A request of the daemon's cut short inside its params: its id is the frame's first key, so
    it is answered with -32700 and that id at once, instead of the daemon waiting out its own
    time-out."""
    rt, d, call = runtime({"ok": {"result": 1}})
    assert call("ok") == "1"
    d.send_raw('{"id":4242,"jsonrpc":"2.0","method":"host.ask","params":{"x":"sk-live-1 and mo')

    def answers():
        return [ev["frame"] for ev in list(d.events)
                if ev.get("event") == "client_reply" and ev["frame"].get("id") == 4242]

    assert d.wait_for(lambda: answers(), timeout=BOUND)
    (answer,) = answers()
    assert answer["error"]["code"] == -32700, answer
    assert answer["error"]["message"].startswith("request could not be read: "), answer
    assert "sk-live" not in answer["error"]["message"], answer
    assert call("ok") == "1"
    assert d.connection_count() == 1


def test_a_daemon_request_of_each_member_order_is_answered_where_its_id_is_certain(runtime):
    """The daemon's requests that cannot be read, one fault each: answered with -32700 and their
    id at once where the id is certain ("jsonrpc":"2.0" before it counting as the protocol's
    constant), never where a string before the id may hold it. A readable request sent last is
    answered after every one before it."""
    rt, d, call = runtime({"ok": {"result": 1}})
    assert call("ok") == "1"
    answered = {
        4300: '{"jsonrpc":"2.0","id":4300,"method":"host.ask","params":{"q":"he said "hi""}}',
        4301: '{"id":4301,"jsonrpc":"2.0","method":"host.ask","params":{"q":"he said "hi""}}',
        4302: '{"jsonrpc":"2.0","id":4302,"method":"host.ask","params":{"q":"C:\\q"}}',
        4303: '{"jsonrpc":"2.0","method":"host.ask","params":{"q":"C:\\q"},"id":4303}',
        4304: '{"jsonrpc":"2.0","id":4304,"method":"host.ask","params":{"q":"a","n":1,',
        4305: '{"jsonrpc":"2.0","id":4305,"method":"host.ask","params":{"q":"ab',
    }
    left = {
        4306: '{"jsonrpc":"2.0","method":"host.ask","params":{"q":"he said "hi""},"id":4306}',
        4307: '{"jsonrpc":"2.0","method":"host.ask","params":{"q":"upstream said: "},"id":4307,"x":{"n":1,',
    }
    for text in list(answered.values()) + list(left.values()):
        d.send_raw(text)
    d.send_raw('{"id":4399,"jsonrpc":"2.0","method":"host.ask","params":{}}')

    def replies():
        return {ev["frame"].get("id"): ev["frame"] for ev in list(d.events) if ev.get("event") == "client_reply"}

    assert d.wait_for(lambda: 4399 in replies(), timeout=BOUND)
    got = replies()
    for rid in answered:
        assert rid in got, (rid, got)
        assert got[rid]["error"]["code"] == -32700, got[rid]
        assert got[rid]["error"]["message"].startswith("request could not be read: "), got[rid]
    assert not set(left) & set(got), got
    assert call("ok") == "1"
    assert d.connection_count() == 1


def test_a_brokered_secret_whose_text_had_to_be_mended_is_refused_at_once(tmp_path):
    """A supervised child reads its token through the daemon's secret broker: a secret.get reply
    whose value holds a lone surrogate is not the secret the daemon holds, so the read is refused
    at once, never waited out and never used mended."""
    from daemon.scripted_daemon import ScriptedDaemon
    from test_secrets import ok, run_calls
    reply = frame(r'{"value":"T0K\ud800EN"}')
    daemon = ScriptedDaemon({"methods": {"secret.get": {"steps": [{"reply_raw": reply}]}}}).start()
    logs = []
    try:
        r = run_calls(tmp_path, [["mail_messages", ['{"limit":1}'], {}]], keyring=False, stderr=logs,
                      GAX_DAEMON_URL=daemon.url, GAX_DAEMON_TIMEOUT=LONG_TIMEOUT,
                      GAX_AGENT_ID="agent-7", GAX_AGENT_TOKEN="tok-7", GAX_NO_VERSION_WARNING="1",
                      GAX_MSGRAPH_ENDPOINT="http://127.0.0.1:9/v1.0", GAX_MSGRAPH_TOKEN=None,
                      GAX_MSGRAPH_CLIENT_ID=None, GAX_AUTH_TOKEN=None,
                      DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
        assert {"key": "GAX_MSGRAPH_TOKEN"} in [f["params"] for f in daemon.frames(method="secret.get")]
    finally:
        daemon.stop()
    listing = json.loads(ok(r[0]))
    assert listing["available"] is False, listing
    assert "daemon reply to secret.get could not be read" in logs[0], logs[0][-2000:]
    assert "T0K" not in logs[0]


def test_a_graph_page_holding_a_lone_surrogate_lists_every_message(cloud, monkeypatch):
    """Mail quotes anyone: a subject with a lone surrogate (written as JSON writes it, an escape)
    reads as U+FFFD, and the page is not refused whole."""
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "tok")
    rows = [{"id": "m%d" % i, "subject": subject, "from": {"emailAddress": {"address": "a@x"}}, "isRead": True,
             "receivedDateTime": "2024-05-01T10:00:00Z", "toRecipients": []}
            for i, subject in enumerate(["cut \ud83d", "plain"])]
    cloud.routes["/v1.0/me/mailFolders/inbox/messages"] = [(200, json.dumps({"value": rows}))]
    got = json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":2}'))
    assert got["available"] is True, got
    assert [m["subject"] for m in got["messages"]] == ["cut " + R, "plain"]
