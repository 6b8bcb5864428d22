"""A credential holding a line break or a NUL never changes an HTTP request, whatever its source.

Each source (the environment, the home's dotenv file, the keychain, the daemon's secret broker in a
supervised child, an OAuth token reply) hands the Microsoft Graph client a token with CR LF in it;
the server records every connection and every header it receives. The request must fail before it
is sent, naming the header and never quoting the token; a clean token from the same source works.
"""
import json
import os
import subprocess
import sys

import pytest

import gax_runtime
from session_bus import bus_address
from test_personal_methods import FakeCloud
from test_secrets import child_env, ok, run_calls

MESSAGES = "/v1.0/me/mailFolders/inbox/messages"
REFUSED = "header Authorization holds a line break or a NUL character; nothing was sent"
INJECTED = "T0K3N\r\nX-Injected: yes"
SMUGGLED = "T0K3N\r\n\r\nGET /v1.0/smuggled HTTP/1.1\r\nHost: x"


def recording_cloud():
    """A FakeCloud that also counts connections and keeps every request's headers."""
    cloud = FakeCloud()
    cloud.connections = 0
    cloud.headers = []
    base = cloud.server.RequestHandlerClass

    class Recording(base):
        def setup(self):
            cloud.connections += 1
            super().setup()

        def answer(self):
            cloud.headers.append(dict(self.headers))
            super().answer()

        do_GET = do_POST = do_PATCH = do_DELETE = answer

    cloud.server.RequestHandlerClass = Recording
    cloud.routes[MESSAGES] = [(200, '{"value": []}')]
    return cloud


def assert_refused(listing, cloud):
    assert listing["available"] is False, listing
    assert REFUSED in listing["reason"], listing["reason"]
    for part in ("T0K3N", "Injected", "smuggled"):
        assert part not in listing["reason"]
    assert cloud.connections == 0 and cloud.requests == [] and cloud.headers == []


@pytest.fixture
def cloud(tmp_path, monkeypatch):
    for var in ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID", "GAX_MSGRAPH_TENANT", "XDG_CONFIG_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    c = recording_cloud()
    monkeypatch.setenv("GAX_MSGRAPH_ENDPOINT", c.url + "/v1.0")
    monkeypatch.setenv("GAX_MSGRAPH_LOGIN_URL", c.url)
    yield c
    c.stop()


@pytest.mark.parametrize("token", [INJECTED, SMUGGLED, "T0K3N\n", "T0K3N\rX-Injected: yes"])
def test_a_token_from_the_environment(cloud, monkeypatch, token):
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", token)
    assert_refused(json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":1}')), cloud)
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "clean")
    assert json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":1}'))["available"] is True
    assert [h.get("Authorization") for h in cloud.headers] == ["Bearer clean"]
    assert all("X-Injected" not in h for h in cloud.headers)


def test_a_token_longer_than_a_request_head_can_carry(cloud, monkeypatch):
    """libcurl builds a request's head in a 1 MiB buffer and fails past it as "Out of memory"; the
    refusal names the header, its size and the limit instead, and never quotes the token."""
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "T0K3N" * (1 << 18))  # 1.25 MiB
    listing = json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":1}'))
    assert listing["available"] is False, listing
    want = ("header Authorization takes 1310744 bytes, more than the 1048575 bytes libcurl can send as a "
            "request's head; nothing was sent")
    assert want in listing["reason"], listing["reason"]
    assert "T0K3N" not in listing["reason"] and "Out of memory" not in listing["reason"]
    assert cloud.connections == 0 and cloud.requests == []


def run_child(tmp_path, cloud, **env):
    script = tmp_path / "mail.py"
    script.write_text("import gax_runtime as g\nprint(g.GaxRuntime().mail_messages('{\"limit\":1}'))\n")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                         env=child_env(tmp_path, GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0", GAX_MSGRAPH_TOKEN=None,
                                       GAX_MSGRAPH_CLIENT_ID=None,
                                       DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"), **env))
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_a_token_from_the_home_env_file(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    cloud = recording_cloud()
    try:
        # The dotenv reader turns "\n" inside double quotes into a line feed.
        (home / "env").write_text('GAX_MSGRAPH_TOKEN="T0K3N\\nX-Injected: yes"\n')
        assert_refused(run_child(tmp_path, cloud), cloud)
        (home / "env").write_text("GAX_MSGRAPH_TOKEN=clean\n")
        assert run_child(tmp_path, cloud)["available"] is True
    finally:
        cloud.stop()
    assert [h.get("Authorization") for h in cloud.headers] == ["Bearer clean"]


def test_a_token_from_the_keychain(tmp_path):
    cloud = recording_cloud()
    try:
        calls = [["secret_put", ["GAX_MSGRAPH_TOKEN", SMUGGLED], {}],
                 ["mail_messages", ['{"limit":1}'], {}]]
        r = run_calls(tmp_path, calls, GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0", GAX_MSGRAPH_TOKEN=None,
                      GAX_MSGRAPH_CLIENT_ID=None)
        ok(r[0])
        assert_refused(json.loads(ok(r[1])), cloud)
    finally:
        cloud.stop()


def test_a_token_from_the_daemons_secret_broker(tmp_path):
    from daemon.scripted_daemon import ScriptedDaemon
    cloud = recording_cloud()
    daemon = ScriptedDaemon({"methods": {"secret.get": {"result": {"value": INJECTED}}}}).start()
    try:
        r = run_calls(tmp_path, [["mail_messages", ['{"limit":1}'], {}]], keyring=False, GAX_DAEMON_URL=daemon.url,
                      GAX_AGENT_ID="agent-7", GAX_AGENT_TOKEN="tok-7", GAX_NO_VERSION_WARNING="1",
                      GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0", GAX_MSGRAPH_TOKEN=None, GAX_MSGRAPH_CLIENT_ID=None,
                      GAX_AUTH_TOKEN=None, DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
        assert {"key": "GAX_MSGRAPH_TOKEN"} in [f["params"] for f in daemon.frames(method="secret.get")]
    finally:
        daemon.stop()
        cloud.stop()
    assert_refused(json.loads(ok(r[0])), cloud)


def test_an_access_token_from_an_oauth_reply(cloud, monkeypatch):
    monkeypatch.setenv("GAX_MSGRAPH_CLIENT_ID", "app-%d" % os.getpid())
    monkeypatch.setenv("GAX_MSGRAPH_TENANT", "t%d" % id(cloud))  # a sign-in of this test alone
    tenant = os.environ["GAX_MSGRAPH_TENANT"]
    cloud.routes["/%s/oauth2/v2.0/devicecode" % tenant] = [(200, json.dumps({
        "device_code": "DC", "user_code": "UC", "message": "enter UC", "interval": 0, "expires_in": 60}))]
    cloud.routes["/%s/oauth2/v2.0/token" % tenant] = [(200, json.dumps({
        "access_token": SMUGGLED, "refresh_token": "RT", "expires_in": 3600}))]
    listing = json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":1}'))
    assert listing["available"] is False and REFUSED in listing["reason"], listing
    assert "T0K3N" not in listing["reason"]
    # The sign-in itself was asked for; the Graph request carrying the token never left.
    assert [r["path"] for r in cloud.requests] == ["/%s/oauth2/v2.0/devicecode" % tenant,
                                                 "/%s/oauth2/v2.0/token" % tenant]
    assert all("X-Injected" not in h for h in cloud.headers)
