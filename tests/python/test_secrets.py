"""GaxRuntime's secret, keychain and account methods against a real Secret Service.

Each scenario runs in a child interpreter inside a private session bus (dbus-run-session) where
gnome-keyring's secrets component was unlocked non-interactively; the product home is a temporary
folder. Where those programs are missing the keyring scenarios are skipped with the reason.
"""
import json
import os
import shutil
import shlex
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import gax_runtime
from session_bus import UNLOCKED_KEYRING_SESSION, bus_address, private_bus_config, run_on_bus, service_file

CHILD = r"""
import json, os, subprocess, sys
import gax_runtime as g
from sanitizer_env import without_sanitizer
rt = g.GaxRuntime()
out = []
for name, args, kwargs in json.loads(sys.argv[1]):
    if name == "__lock_keychain__":
        # Locks the default collection; no prompt can unlock it again in this session.
        done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                               "array:objpath:/org/freedesktop/secrets/aliases/default"],
                              capture_output=True, text=True, timeout=30, env=without_sanitizer(os.environ))
        out.append({"ok": str(done.returncode)})
        continue
    # ["__repeat__", text, n] stands for text * n (a value too long for the command line).
    args = [a[1] * a[2] if isinstance(a, list) and a[:1] == ["__repeat__"] else a for a in args]
    try:
        out.append({"ok": getattr(rt, name)(*args, **kwargs)})
    except Exception as e:
        out.append({"error": type(e).__name__, "text": str(e)})
print(json.dumps(out))
"""

SESSION = UNLOCKED_KEYRING_SESSION

RESERVED = ("reserved_private_secret: this daemon-owned credential metadata is available only through its "
            "dedicated connection surface")
NO_SETTINGS = ('{"code":"backend","message":"accounts backend failed: No standard account settings UI on Linux; '
               "open your DE's account manager manually (GNOME Online Accounts, KDE System Settings, etc.)\"}")


def child_env(tmp_path, **extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["HOME"] = str(tmp_path)
    env["GAX_HOME"] = str(tmp_path / "home")
    run = tmp_path / "run"
    run.mkdir(mode=0o700, exist_ok=True)
    env["XDG_RUNTIME_DIR"] = str(run)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_calls(tmp_path, calls, keyring=True, stderr=None, bus_config=None, **extra):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    argv = [sys.executable, str(script), json.dumps(calls)]
    env = child_env(tmp_path, **extra)
    if keyring:
        for program in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send"):
            if shutil.which(program) is None:
                pytest.skip(f"{program} is not on PATH: no private Secret Service can be started")
        out = run_on_bus(tmp_path, argv, env, config=bus_config, session=SESSION)
        if out.returncode == 97:
            pytest.skip("gnome-keyring did not start on the private session bus: " + out.stderr[-300:])
        assert out.left == [], out.left
    else:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    if stderr is not None:
        stderr.append(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ok(result):
    assert "ok" in result, result
    return result["ok"]


def error(result, kind="RuntimeError"):
    assert result.get("error") == kind, result
    return result["text"]


def test_secret_round_trip_in_the_default_service(tmp_path):
    r = run_calls(tmp_path, [
        ["secret_put", ["API", "v\u00e9 1"], {}],
        ["secret_get", ["API"], {}],
        ["secret_status", ["API"], {}],
        ["secret_put", ["API", "second"], {"service": None}],
        ["secret_get", ["API"], {"service": "gax"}],
        ["secret_get", ["API"], {"service": ""}],
        ["secret_delete", ["API"], {}],
        ["secret_status", ["API"], {}],
        ["secret_delete", ["API"], {}],
        ["secret_get", ["API"], {}],
    ])
    assert ok(r[0]) == '{"key":"API","service":"gax","stored":true}'
    assert json.loads(ok(r[1])) == {"key": "API", "service": "gax", "value": "v\u00e9 1"}
    assert ok(r[2]) == '{"exists":true,"key":"API","service":"gax"}'
    assert ok(r[4]) == '{"key":"API","service":"gax","value":"second"}'
    # An empty service is a service of its own, not the default.
    assert json.loads(error(r[5])) == {"code": "not_found", "context": {"key": "API", "service": ""},
                                       "message": 'no entry for service="" key="API"'}
    assert ok(r[6]) == '{"deleted":true,"key":"API","service":"gax"}'
    assert ok(r[7]) == '{"exists":false,"key":"API","service":"gax"}'
    assert ok(r[8]) == '{"deleted":true,"key":"API","service":"gax"}'
    text = error(r[9])
    assert text.startswith('{"code":"not_found","context":{"key":"API","service":"gax"},"message":'), text


def test_a_value_past_the_size_limit_is_refused_before_the_keychain(tmp_path):
    limit = 4 * 1024 * 1024
    r = run_calls(tmp_path, [
        ["secret_put", ["BIG", ["__repeat__", "v", limit]], {}],
        ["secret_put", ["BIG", ["__repeat__", "w", limit + 1]], {}],
        ["secret_put", ["BIG", ["__repeat__", "w", 65 * 1024 * 1024]], {}],
        ["secret_status", ["BIG"], {}],
        ["secret_put", ["SMALL", "s"], {}],
        ["secret_get", ["SMALL"], {}],
        ["secret_available", [], {}],
    ])
    assert ok(r[0]) == '{"key":"BIG","service":"gax","stored":true}'
    assert error(r[1], "ValueError") == (
        "value is 4194305 bytes, more than the 4194304 bytes (4 MiB) a secret value may hold")
    assert error(r[2], "ValueError") == (
        "value is 68157440 bytes, more than the 4194304 bytes (4 MiB) a secret value may hold")
    assert ok(r[3]) == '{"exists":true,"key":"BIG","service":"gax"}'
    assert json.loads(ok(r[5]))["value"] == "s"
    assert json.loads(ok(r[6]))["available"] is True


# A session bus whose messages may hold 1 MB: a 2 MiB value (inside the store's own limit) makes the
# bus drop the keychain's connection.
SMALL_MESSAGE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <limit name="max_message_size">1000000</limit>
</busconfig>
"""


def test_a_keychain_call_that_loses_the_connection_leaves_the_next_one_working(tmp_path):
    if not os.path.exists("/usr/share/dbus-1/session.conf"):
        pytest.skip("no session bus configuration to start a bus with a smaller message limit from")
    config = tmp_path / "small-bus.conf"
    config.write_text(SMALL_MESSAGE_BUS)
    r = run_calls(tmp_path, [
        ["secret_put", ["A", "first"], {}],
        ["secret_put", ["BIG", ["__repeat__", "v", 2 * 1024 * 1024]], {}],
        ["secret_put", ["A", "second"], {}],
        ["secret_get", ["A"], {}],
        ["secret_available", [], {}],
    ], bus_config=config)
    ok(r[0])
    assert json.loads(error(r[1]))["code"] == "unavailable"
    assert ok(r[2]) == '{"key":"A","service":"gax","stored":true}'
    assert json.loads(ok(r[3]))["value"] == "second"
    assert json.loads(ok(r[4]))["available"] is True


def test_list_follows_the_index_of_stored_names(tmp_path):
    index = tmp_path / "home" / "secret_index.json"
    r = run_calls(tmp_path, [
        ["secret_list", [], {}],
        ["secret_put", ["x", "1"], {"service": "b"}],
        ["secret_put", ["y", "1"], {"service": "a"}],
        ["secret_put", ["k2", "1"], {"service": "a"}],
        ["secret_put", ["k1", "1"], {"service": "a"}],
        ["secret_put", ["x", "2"], {"service": "b"}],
        ["secret_list", [], {}],
        ["secret_delete", ["y"], {"service": "a"}],
        ["secret_list", [], {}],
    ])
    assert ok(r[0]) == '{"secrets":[]}'
    listed = json.loads(ok(r[6]))["secrets"]
    assert [(s["service"], s["key"], s["exists"]) for s in listed] == [
        ("a", "k1", True), ("a", "k2", True), ("a", "y", True), ("b", "x", True)]
    assert [(s["service"], s["key"]) for s in json.loads(ok(r[8]))["secrets"]] == [("a", "k1"), ("a", "k2"), ("b", "x")]
    # Names only, each once, in the order first stored; never a value.
    doc = json.loads(index.read_text())
    assert doc == {"entries": [{"service": "b", "key": "x"}, {"service": "a", "key": "k2"},
                               {"service": "a", "key": "k1"}]}
    assert "1" not in index.read_text().replace("k1", "")
    before = (index.read_bytes(), index.stat().st_mtime_ns)
    r = run_calls(tmp_path, [["secret_delete", ["never"], {"service": "stored"}]], keyring=True)
    assert ok(r[0]) == '{"deleted":true,"key":"never","service":"stored"}'
    assert (index.read_bytes(), index.stat().st_mtime_ns) == before


def test_daemon_credentials_are_refused_before_the_store(tmp_path):
    r = run_calls(tmp_path, [
        ["secret_put", ["TINDLOW_ACCESS_TOKEN", "t"], {}],
        ["secret_get", ["TINDLOW_AUTH_STATE_V2"], {}],
        ["secret_status", ["TINDLOW_TOKENS_acct"], {"service": "gax"}],
        ["secret_delete", ["TINDLOW_REFRESH_TOKEN"], {}],
        ["secret_put", ["TINDLOW_ACCESS_TOKEN", "t"], {"service": ""}],
        ["secret_get", ["TINDLOW_ACCESS_TOKEN"], {"service": ""}],
    ])
    for res in r[:4]:
        assert error(res) == RESERVED
    assert ok(r[4]) == '{"key":"TINDLOW_ACCESS_TOKEN","service":"","stored":true}'
    assert json.loads(ok(r[5]))["value"] == "t"
    entries = json.loads((tmp_path / "home" / "secret_index.json").read_text())["entries"]
    assert entries == [{"service": "", "key": "TINDLOW_ACCESS_TOKEN"}]


def test_locked_keychain_is_an_unavailable_store_not_a_missing_entry(tmp_path):
    r = run_calls(tmp_path, [
        ["secret_put", ["K", "SECRET-VALUE-42"], {}],
        ["__lock_keychain__", [], {}],
        ["secret_get", ["K"], {}],
        ["secret_status", ["K"], {}],
        ["secret_delete", ["K"], {}],
        ["secret_list", [], {}],
        ["secret_delete", ["NEVER_STORED"], {}],
    ])
    assert ok(r[1]) == "0"
    got = json.loads(error(r[2]))
    assert got["code"] == "unavailable", got
    assert got["message"] == "secret store unavailable: get_password: the keychain is locked", got
    assert "SECRET-VALUE-42" not in json.dumps(r[2:])
    assert json.loads(error(r[3]))["code"] == "unavailable"
    # The delete could not happen (no prompt can unlock the collection here): it says so, and the
    # name stays listed, as the item stays in the keyring.
    assert json.loads(error(r[4])) == {"code": "unavailable",
                                       "message": "secret store unavailable: delete_credential: the keychain is locked"}
    assert ok(r[5]) == '{"secrets":[{"exists":null,"key":"K","service":"gax"}]}'
    assert json.loads((tmp_path / "home" / "secret_index.json").read_text()) == {
        "entries": [{"service": "gax", "key": "K"}]}
    # Nothing to delete needs no unlock.
    assert ok(r[6]) == '{"deleted":true,"key":"NEVER_STORED","service":"gax"}'


def test_names_holding_a_nul_are_value_errors_before_any_lookup(tmp_path):
    home = tmp_path / "home"
    r = run_calls(tmp_path, [
        ["secret_put", ["a", "A"], {}],
        ["secret_put", ["a\0b", "B"], {}],
        ["secret_put", ["TINDLOW_AUTH_STATE_V2", "forged"], {"service": "gax\0"}],
        ["secret_get", ["TINDLOW_AUTH_STATE_V2"], {"service": "gax\0x"}],
        ["secret_get", ["K\0evil"], {}],
        ["secret_status", ["a\0"], {}],
        ["secret_delete", ["a"], {"service": "gax\0"}],
        ["secret_get", ["a"], {}],
        ["secret_list", [], {}],
    ])
    assert ok(r[0])
    key, service = "key holds a NUL character", "service holds a NUL character"
    assert [error(x, "ValueError") for x in r[1:7]] == [key, service, service, key, key, service]
    # Neither the secret a cut name would address nor the daemon's own item was touched.
    assert json.loads(ok(r[7]))["value"] == "A"
    assert ok(r[8]) == '{"secrets":[{"exists":true,"key":"a","service":"gax"}]}'
    assert json.loads((home / "secret_index.json").read_text()) == {"entries": [{"service": "gax", "key": "a"}]}
    # Refused before the store is reached: without a Secret Service the answer is the same.
    r = run_calls(tmp_path, [["secret_get", ["a"], {}], ["secret_get", ["a\0b"], {"service": None}]],
                  keyring=False, DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
    assert json.loads(error(r[0]))["code"] == "unavailable"
    assert error(r[1], "ValueError") == key


def test_an_index_that_cannot_be_written_is_said_beside_the_stored_secret(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    home.chmod(0o775)
    r = run_calls(tmp_path, [
        ["secret_put", ["K", "v"], {}],
        ["secret_list", [], {}],
        ["secret_get", ["K"], {}],
        ["secret_delete", ["K"], {}],
    ])
    why = f"the secret index was not updated: {home}: private directory is writable by other users"
    assert json.loads(ok(r[0])) == {"index_error": why, "key": "K", "service": "gax", "stored": True}
    assert ok(r[1]) == '{"secrets":[]}'
    assert json.loads(ok(r[2]))["value"] == "v"
    assert json.loads(ok(r[3])) == {"deleted": True, "index_error": why, "key": "K", "service": "gax"}
    # The folder is refused, never loosened, and nothing was put in it.
    assert home.stat().st_mode & 0o777 == 0o775
    assert list(home.iterdir()) == []


def test_available_keychain_reports_itself(tmp_path):
    r = run_calls(tmp_path, [["secret_available", [], {}], ["keychain_status", [], {}]])
    assert ok(r[0]) == '{"available":true}'
    assert ok(r[1]) == '{"available":true,"backend":"keychain","reason":null}'


def test_unreachable_keychain_is_reported_not_raised_where_documented(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "secret_index.json").write_text('{"entries": [{"service": "gax", "key": "K"}]}')
    r = run_calls(tmp_path, [
        ["secret_available", [], {}],
        ["keychain_status", [], {}],
        ["secret_get", ["K"], {}],
        ["secret_put", ["K2", "v"], {}],
        ["secret_list", [], {}],
    ], keyring=False, DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
    available = json.loads(ok(r[0]))
    assert available["available"] is False and available["reason"].startswith("platform failure: "), available
    status = json.loads(ok(r[1]))
    assert status["available"] is False and status["backend"] == "keychain"
    assert status["reason"].startswith("platform failure: ")
    assert json.loads(error(r[2]))["code"] == "unavailable"
    assert json.loads(error(r[3]))["code"] == "unavailable"
    assert ok(r[4]) == '{"secrets":[{"exists":null,"key":"K","service":"gax"}]}'
    # A failed store leaves the index as it was.
    assert json.loads((home / "secret_index.json").read_text()) == {"entries": [{"service": "gax", "key": "K"}]}


def fake_settings(tmp_path, body):
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    program = bindir / "gnome-control-center"
    program.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    program.chmod(0o755)
    return str(bindir) + os.pathsep + os.environ.get("PATH", "")


def test_accounts_list_and_open(tmp_path):
    r = run_calls(tmp_path, [["accounts_list", [], {}]], keyring=False)
    assert ok(r[0]) == ('{"accounts":[],"available":false,"provider":"none","reason":"Linux has no standard OS-level '
                        'account registry. Use gax-secrets to store credentials and run OAuth flows from the app '
                        'layer."}')
    path = fake_settings(tmp_path, f'echo "$@" >> {shlex.quote(str(tmp_path / "args"))}\nexit 0\n')
    r = run_calls(tmp_path, [["accounts_open", [], {}], ["accounts_open", ["acct-1"], {}]], keyring=False, PATH=path)
    assert [ok(x) for x in r] == ['{"opened":true}', '{"opened":true}']
    assert (tmp_path / "args").read_text() == "online-accounts\nonline-accounts\n"
    path = fake_settings(tmp_path, "exit 3\n")
    r = run_calls(tmp_path, [["accounts_open", [], {}]], keyring=False, PATH=path)
    assert error(r[0]) == NO_SETTINGS
    r = run_calls(tmp_path, [["accounts_open", [], {}]], keyring=False, PATH=str(tmp_path / "empty"))
    assert error(r[0]) == NO_SETTINGS


OPEN_WHILE_THREAD_RUNS = r"""
import json, os, sys, threading
import gax_runtime as g
flag = sys.argv[1]
# The settings program waits for this thread's file: it can only appear while accounts_open
# waits with the GIL released.
threading.Timer(0.05, lambda: open(flag, "w").close()).start()
print(json.dumps(g.GaxRuntime().accounts_open()))
"""

OPEN_THEN_CTRL_C = r"""
import json, os, signal, sys, threading, time
import gax_runtime as g
started = sys.argv[1]
def interrupt():
    deadline = time.monotonic() + 30
    while not os.path.exists(started) and time.monotonic() < deadline:
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
try:
    g.GaxRuntime().accounts_open()
    print(json.dumps("returned"))
except KeyboardInterrupt:
    print(json.dumps("interrupted"))
"""


def test_accounts_open_waits_with_the_gil_released(tmp_path):
    flag = tmp_path / "flag"
    path = fake_settings(tmp_path, f"""
        i=0
        while [ ! -e {flag} ]; do i=$((i+1)); [ $i -lt 1000 ] || exit 1; sleep 0.01; done
        exit 0
    """)
    script = tmp_path / "open.py"
    script.write_text(OPEN_WHILE_THREAD_RUNS)
    out = subprocess.run([sys.executable, str(script), str(flag)], capture_output=True, text=True, timeout=60,
                         env=child_env(tmp_path, PATH=path))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == '{"opened":true}'


def test_ctrl_c_ends_accounts_open_and_its_program(tmp_path):
    started = tmp_path / "started"
    pidfile = tmp_path / "pid"
    path = fake_settings(tmp_path, f"""
        echo $$ > {shlex.quote(str(pidfile))}
        touch {shlex.quote(str(started))}
        exec sleep 60
    """)
    script = tmp_path / "ctrl_c.py"
    script.write_text(OPEN_THEN_CTRL_C)
    t0 = time.monotonic()
    out = subprocess.run([sys.executable, str(script), str(started)], capture_output=True, text=True, timeout=60,
                         env=child_env(tmp_path, PATH=path))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == "interrupted"
    assert time.monotonic() - t0 < 30
    pid = int(pidfile.read_text())
    # The settings program (its sleep) was killed with its group, not left behind.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1].startswith("Z"):
                    break
        except OSError:
            break  # gone, reaped since it was signalled or while its stat was read
        time.sleep(0.01)
    else:
        pytest.fail("the settings program outlived the interrupted call")


@pytest.mark.parametrize("call", [
    lambda rt: rt.secret_get(1),
    lambda rt: rt.secret_get("k", service=5),
    lambda rt: rt.secret_put("k", None),
    lambda rt: rt.secret_put("k"),
    lambda rt: rt.secret_status(),
    lambda rt: rt.accounts_open(account_id=1),
    lambda rt: rt.secret_list("x"),
])
def test_wrong_argument_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call(gax_runtime.GaxRuntime())


def test_text_signatures_and_docstrings():
    rt = gax_runtime.GaxRuntime
    assert rt.secret_get.__text_signature__ == "($self, key, service=None)"
    assert rt.secret_put.__text_signature__ == "($self, key, value, service=None)"
    assert rt.accounts_open.__text_signature__ == "($self, account_id=None)"
    assert rt.secret_list.__text_signature__ == "($self)"
    assert rt.secret_get.__doc__.endswith("Read a UTF-8 secret. Raises if not found.")
    assert rt.secret_delete.__doc__.endswith("Delete a secret (idempotent).")
    assert rt.secret_available.__doc__.endswith("Is an OS secret store backend available on this host?")


@pytest.mark.skipif(shutil.which("chromium") is None, reason="the browser cannot start here: no chromium on PATH")
def test_browse_scripts_expand_session_refs_from_the_store(tmp_path):
    bundle = json.dumps({"headers": {"X-Session": "s"}})
    with_ref = lambda service, key: json.dumps({"operations": [], "session_ref": {"service": service, "key": key}})
    r = run_calls(tmp_path, [
        ["secret_put", ["bundle", bundle], {"service": "web"}],
        ["browser_run", [with_ref("web", "bundle")], {}],
        ["browser_run", [with_ref("web", "missing")], {}],
        ["browser_run", [with_ref(None, "TINDLOW_ACCESS_TOKEN")], {}],
        ["browser_close", [], {}],
    ])
    ok(r[0])
    steps = json.loads(ok(r[1]))["steps"]
    assert [(s["op"], s["status"]) for s in steps] == [("set_extra_headers", "ok")], steps
    missing = error(r[2])
    assert missing.startswith("session_ref: "), missing
    assert json.loads(missing[len("session_ref: "):]) == {
        "code": "not_found", "context": {"key": "missing", "service": "web"},
        "message": 'no entry for service="web" key="missing"'}
    assert error(r[3]) == "session_ref: " + RESERVED
    assert r[4] == {"ok": None}


def test_a_personal_data_sign_in_is_kept_in_the_secret_store(tmp_path):
    from test_personal_methods import FakeCloud
    cloud = FakeCloud()
    try:
        cloud.routes["/t1/oauth2/v2.0/devicecode"] = [(200, json.dumps({
            "device_code": "DC", "user_code": "UC", "message": "enter UC", "interval": 0, "expires_in": 60}))]
        cloud.routes["/t1/oauth2/v2.0/token"] = [(200, json.dumps({
            "access_token": "AT", "refresh_token": "RT", "expires_in": 3600}))]
        cloud.routes["/v1.0/me/mailFolders/inbox"] = [(200, '{"unreadItemCount":2,"totalItemCount":9}')]
        r = run_calls(tmp_path, [
            ["secret_status", ["GAX_MSGRAPH_SIGN_IN"], {}],
            ["mail_inbox", [], {}],
            ["secret_status", ["GAX_MSGRAPH_SIGN_IN"], {}],
            ["secret_get", ["GAX_MSGRAPH_SIGN_IN"], {}],
        ], GAX_MSGRAPH_CLIENT_ID="app", GAX_MSGRAPH_TENANT="t1", GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0",
            GAX_MSGRAPH_LOGIN_URL=cloud.url)
    finally:
        cloud.stop()
    assert json.loads(ok(r[0]))["exists"] is False
    assert json.loads(ok(r[1]))["available"] is True
    # Where every other process of this user finds it.
    assert json.loads(ok(r[2]))["exists"] is True
    kept = json.loads(json.loads(ok(r[3]))["value"])
    assert kept["access_token"] == "AT" and kept["refresh_token"] == "RT"


GRAPH_MESSAGES = "/v1.0/me/mailFolders/inbox/messages"


def test_a_dotenv_line_that_cannot_be_read_hides_only_itself(tmp_path):
    from test_personal_methods import FakeCloud
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    (home / "env").write_text('# tokens\nOTHER="pre $UNSET"\nGAX_MSGRAPH_TOKEN=from-dotenv\n')
    cloud = FakeCloud()
    try:
        cloud.routes[GRAPH_MESSAGES] = [(200, '{"value": []}')]
        script = tmp_path / "dotenv.py"
        script.write_text("import gax_runtime as g\nprint(g.GaxRuntime().mail_messages('{\"limit\":1}'))\n")
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                             env=child_env(tmp_path, GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0", GAX_MSGRAPH_TOKEN=None,
                                           GAX_MSGRAPH_CLIENT_ID=None, DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus")))
    finally:
        cloud.stop()
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["available"] is True
    assert [req["auth"] for req in cloud.to(GRAPH_MESSAGES)] == ["Bearer from-dotenv"]
    assert f"skipped a dotenv line that cannot be read path={home / 'env'} line=2 " in out.stderr, out.stderr
    assert "pre" not in out.stderr


BROKER_ANSWERS = [
    # (the daemon's answer to secret.get, the bearer Graph then sees, what the child logs)
    ({"result": {"value": "from-broker"}}, ["Bearer from-broker"], None),
    # A broker that does not know the secret, refuses it or cannot be reached leaves the child
    # without it: neither the dotenv file nor the keychain is read in its place.
    ({"error": {"code": -32000, "message": '{"code":"not_found"}'}}, [], None),
    ({"error": {"code": -32003, "message": "agent may not read this secret"}}, [],
     "daemon secret broker refused credential read env_var=GAX_MSGRAPH_TOKEN error=agent may not read this secret"),
    (None, [], "daemon secret broker unavailable; refusing child-local credential read env_var=GAX_MSGRAPH_TOKEN"),
    # A refusal text is outside text: the log line quotes it short.
    ({"error": {"code": -32003, "message": "r" * 1_000_000}}, [],
     "daemon secret broker refused credential read env_var=GAX_MSGRAPH_TOKEN error=" + "r" * 256 + "\u2026\n"),
]


@pytest.mark.parametrize("answer,bearers,logged", BROKER_ANSWERS)
def test_a_supervised_agent_child_gets_its_secrets_from_the_daemons_broker_only(tmp_path, answer, bearers, logged):
    from daemon.scripted_daemon import ScriptedDaemon
    from test_personal_methods import FakeCloud
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    (home / "env").write_text("GAX_MSGRAPH_TOKEN=from-dotenv\n")
    calls = [
        # The keychain holds one too (the facade stores it directly, also in a supervised child).
        ["secret_put", ["GAX_MSGRAPH_TOKEN", "from-keychain"], {}],
        ["mail_messages", ['{"limit":1}'], {}],
    ]
    cloud = FakeCloud()
    cloud.routes[GRAPH_MESSAGES] = [(200, '{"value": []}')]
    daemon = ScriptedDaemon({"methods": {"secret.get": answer or {"result": {}}}}).start()
    url = daemon.url
    if answer is None:
        daemon.stop()  # nothing listens there any more
    stderr = []
    try:
        r = run_calls(tmp_path, calls, stderr=stderr, GAX_DAEMON_URL=url, GAX_AGENT_ID="agent-7",
                      GAX_AGENT_TOKEN="tok-7", GAX_NO_VERSION_WARNING="1", GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0",
                      GAX_MSGRAPH_TOKEN=None, GAX_MSGRAPH_CLIENT_ID=None, GAX_AUTH_TOKEN=None)
    finally:
        if answer is not None:
            daemon.stop()
        cloud.stop()
    ok(r[0])
    messages = json.loads(ok(r[1]))
    assert messages["available"] is bool(bearers), messages
    assert [q["auth"] for q in cloud.to(GRAPH_MESSAGES)] == bearers
    if logged:
        assert logged in stderr[0], stderr[0]
    if answer is not None:
        # Asked as the agent, for the secret by name, in the default service.
        sessions = daemon.frames(method="session.auth")
        assert {"agent_id": "agent-7", "token": "tok-7"}.items() <= sessions[0]["params"].items()
        assert {"key": "GAX_MSGRAPH_TOKEN"} in [f["params"] for f in daemon.frames(method="secret.get")]


CTRL_C_WHILE_THE_BROKER_WAITS = """
import json, os, sys, gax_runtime as g
from waiting import eventually
log = sys.argv[1]
os.dup2(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
try:
    g.GaxRuntime().mail_messages('{"limit":1}')
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
# The interrupted call's job ends behind the exception; the lookup then logs how its read ended.
ended = eventually(lambda: "secret broker unavailable" in open(log).read(), limit=30, step=0.01)
print(json.dumps({"outcome": outcome, "job_ended": ended}))
"""


def test_ctrl_c_ends_a_wait_on_the_daemons_broker(tmp_path):
    """A supervised child whose broker never answers: Ctrl-C ends the read itself (the blocking job
    that waits for it), not only the Python call; the daemon's read timeout is set far past the
    test's limits."""
    from daemon.scripted_daemon import ScriptedDaemon
    script = tmp_path / "held.py"
    script.write_text(CTRL_C_WHILE_THE_BROKER_WAITS)
    log = tmp_path / "stderr.log"
    daemon = ScriptedDaemon({"methods": {"secret.get": {"never": True}}}).start()
    try:
        env = child_env(tmp_path, GAX_DAEMON_URL=daemon.url, GAX_AGENT_ID="agent-7", GAX_AGENT_TOKEN="tok-7",
                        GAX_NO_VERSION_WARNING="1", GAX_DAEMON_TIMEOUT="600", GAX_MSGRAPH_TOKEN=None,
                        GAX_MSGRAPH_CLIENT_ID=None, GAX_MSGRAPH_ENDPOINT="http://127.0.0.1:9/v1.0",
                        GAX_AUTH_TOKEN=None, DBUS_SESSION_BUS_ADDRESS=bus_address("unix", path=tmp_path / "no-bus"))
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env["PYTHONPATH"]])
        child = subprocess.Popen([sys.executable, str(script), str(log)], stdout=subprocess.PIPE, text=True, env=env)
        try:
            assert daemon.wait_for(lambda: daemon.frames(method="secret.get"), timeout=60), "the broker never asked"
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=90)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
    finally:
        daemon.stop()
    text = log.read_text()
    assert child.returncode == 0, text
    assert json.loads(out.strip().splitlines()[-1]) == {"outcome": "interrupted", "job_ended": True}, text
    assert "env_var=GAX_MSGRAPH_TOKEN error=the read was cancelled" in text, text


# What the scenarios share: the keyring's pid, the bus's client connections, a bounded wait.
KEYRING_TOOLS = r"""
import json, os, signal, subprocess, sys, threading, time
import gax_runtime as g
from sanitizer_env import without_sanitizer
from waiting import eventually

def bus(method, *args):
    done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus." + method, *args],
                          capture_output=True, text=True, timeout=30, env=without_sanitizer(os.environ))
    return done.stdout if done.returncode == 0 else ""

def keyring_pid():
    reply = bus("GetConnectionUnixProcessID", "string:org.freedesktop.secrets")
    return int(reply.split("uint32 ")[1].split()[0]) if "uint32 " in reply else None

def connections():
    # The unique names on the bus that keychain helpers hold: a browser that is starting holds
    # names of its own, and the dbus-send that asks holds one.
    out = set()
    for name in (w.strip('"') for w in bus("ListNames").split() if w.startswith('":')):
        reply = bus("GetConnectionUnixProcessID", "string:" + name)
        try:
            with open(f"/proc/{reply.split('uint32 ')[1].split()[0]}/comm") as f:
                if f.read().strip() == "gax-keychain":
                    out.add(name)
        except (IndexError, OSError):
            pass  # gone since it was listed, or the dbus-send itself
    return out

def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])

def keychain_helpers():
    # This process's keychain helpers: each gax-keychain under its keeper, a child of this process.
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "gax-keychain":
                    continue
            if parent_of(parent_of(int(entry))) == os.getpid():
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found

def on_the_bus(pid):
    return any(f"uint32 {pid}\n" in bus("GetConnectionUnixProcessID", "string:" + name) for name in connections())

def helper_waiting():
    # A keychain helper of this process that is on the bus in the middle of a request: not blocked
    # reading its next request from stdin (read(0, ...), system call 0 on fd 0).
    for pid in keychain_helpers():
        try:
            with open(f"/proc/{pid}/syscall") as f:
                call = f.read().split()
        except OSError:
            continue
        if call[:2] != ["0", "0x0"] and on_the_bus(pid):
            return pid
    return None

def report(value):
    print(json.dumps(value), flush=True)

def sanitizer_on_bus():
    # Whether the bus daemon and the services it started (the keyring, the accessibility bus a
    # browser asks for) carry the sanitizer's variables, by the names they own now. The
    # accessibility bus is asked for here too: a browser does not always ask before it is closed.
    bus("StartServiceByName", "string:org.a11y.Bus", "uint32:0")
    out = {}
    for name in ("org.freedesktop.DBus", "org.freedesktop.secrets", "org.a11y.Bus"):
        reply = bus("GetConnectionUnixProcessID", "string:" + name)
        if "uint32 " in reply:
            with open(f"/proc/{reply.split('uint32 ')[1].split()[0]}/environ", "rb") as f:
                env = f.read().decode(errors="replace")
            out[name] = any(k in env for k in ("libasan", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="))
    return out
"""


def run_keyring_scenario(tmp_path, scenario, reactivating=False, **extra):
    for program in ("dbus-run-session", "gnome-keyring-daemon", "dbus-send"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not on PATH: no private Secret Service can be started")
    script = tmp_path / "scenario.py"
    script.write_text(KEYRING_TOOLS + textwrap.dedent(scenario))
    env = child_env(tmp_path, **extra)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env["PYTHONPATH"]])
    config = None
    if reactivating:
        # A session bus of the test's own whose only activatable service is the keyring, started
        # unlocked with the same password and data: a keyring that dies is started again by the
        # next call to it, as a desktop session re-activates a crashed one.
        services = tmp_path / "services"
        services.mkdir()
        start = tmp_path / "start-keyring"
        start.write_text("#!/bin/sh\nprintf pw | exec gnome-keyring-daemon --unlock --foreground --components=secrets\n")
        start.chmod(0o755)
        service_file(services, "org.freedesktop.secrets", start)
        conf = tmp_path / "bus.conf"
        conf.write_text(private_bus_config(f"unix:tmpdir={tmp_path}", services))
        config = conf
    out = run_on_bus(tmp_path, [sys.executable, str(script)], env, config=config, session=SESSION)
    if out.returncode == 97:
        pytest.skip("gnome-keyring did not start on the private session bus: " + out.stderr[-300:])
    assert out.returncode == 0, (out.stdout, out.stderr)
    # Nothing the session started outlives it: the keyring, the bus's services, a browser.
    assert out.left == [], out.left
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith(("{", "["))], out.stderr


FORKED_CHILD = r"""
from test_personal_methods import FakeCloud  # noqa: F401 (the child needs none; keeps imports alike)
rt = g.GaxRuntime()
rt.secret_put("K", "from-parent")
rt.secret_put("GAX_MSGRAPH_TOKEN", "from-keychain")
read_end, write_end = os.pipe()
started = time.monotonic()
pid = os.fork()
if pid == 0:
    out = {}
    try:
        out["fresh_get"] = json.loads(g.GaxRuntime().secret_get("K"))["value"]
        out["get"] = json.loads(rt.secret_get("K"))["value"]
        out["put"] = json.loads(rt.secret_put("C", "from-child"))["stored"]
        out["available"] = json.loads(rt.secret_available())["available"]
        out["messages"] = json.loads(rt.mail_messages('{"limit":1}'))["available"]
    except BaseException as e:
        out["error"] = repr(e)
    os.write(write_end, json.dumps(out).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as f:
    child = json.loads(f.read())
_, status = os.waitpid(pid, 0)
child["seconds"] = time.monotonic() - started
child["status"] = status
# The parent's keychain works as before, and sees what the child stored.
child["parent_reads_child"] = json.loads(rt.secret_get("C"))["value"]
report(child)
"""


def test_a_forked_child_reaches_the_keychain_after_its_parent_used_it(tmp_path):
    from test_personal_methods import FakeCloud
    cloud = FakeCloud()
    cloud.routes[GRAPH_MESSAGES] = [(200, '{"value": []}')]
    try:
        (child,), _ = run_keyring_scenario(
            tmp_path, FORKED_CHILD, GAX_MSGRAPH_ENDPOINT=cloud.url + "/v1.0", GAX_MSGRAPH_TOKEN=None,
            GAX_MSGRAPH_CLIENT_ID=None, GAX_DAEMON_URL=None, GAX_AGENT_ID=None, GAX_AGENT_TOKEN=None)
    finally:
        cloud.stop()
    assert child["status"] == 0, child
    assert {k: child.get(k) for k in ("fresh_get", "get", "put", "available", "messages", "parent_reads_child")} == {
        "fresh_get": "from-parent", "get": "from-parent", "put": True, "available": True, "messages": True,
        "parent_reads_child": "from-child"}, child
    # The child's token lookup read the keychain.
    assert [q["auth"] for q in cloud.to(GRAPH_MESSAGES)] == ["Bearer from-keychain"]
    # A sanity bound only: five calls that each waited out the bus's 25 s timeout took minutes.
    assert child["seconds"] < 20, child


RESTARTED_BETWEEN_CALLS = r"""
how = sys.argv[1]
rt = g.GaxRuntime()
rt.secret_put("K", "before")
helper = keychain_helpers()

def restart():
    first = keyring_pid()
    if how == "replaced":
        # A new login replaces the running keyring, which hands the name over and exits.
        subprocess.run("printf pw | gnome-keyring-daemon --replace --unlock --components=secrets --daemonize"
                       " >/dev/null", shell=True, check=True, timeout=60, env=without_sanitizer(os.environ))
        return eventually(lambda: keyring_pid() not in (None, first), limit=30)
    os.kill(first, signal.SIGKILL)
    gone = eventually(lambda: keyring_pid() is None, limit=30)
    if how == "started_again":
        # Killed, then started again by hand before the next call.
        subprocess.run("printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null",
                       shell=True, check=True, timeout=60, env=without_sanitizer(os.environ))
        return gone and eventually(lambda: keyring_pid() not in (None, first), limit=30)
    # Killed; the next call to the name starts it again (bus activation).
    return gone

calls = {
    "put": lambda: rt.secret_put("K", "after"),
    "get": lambda: rt.secret_get("K"),
    "status": lambda: rt.secret_status("K"),
    "list": lambda: rt.secret_list(),
    "delete": lambda: rt.secret_delete("K"),
    "available": lambda: rt.secret_available(),
}
for name, call in calls.items():
    # Each kind of call is the first the helper gets from a keyring that restarted since the last.
    rt.secret_put("K", "before")
    out = {"first": name, "restarted": restart()}
    try:
        out["answer"] = json.loads(call())
    except Exception as e:
        out["answer"] = repr(e)
    out["same_helper"] = keychain_helpers() == helper
    out["value_after"] = json.loads(rt.secret_get("K")).get("value") if name != "delete" else None
    report(out)
"""

# What each first call answers once the keyring restarted: the value stored before it, as the same
# helper served it.
FIRST_AFTER_RESTART = {
    "put": {"stored": True, "key": "K", "service": "gax"},
    "get": {"key": "K", "service": "gax", "value": "before"},
    "status": {"exists": True, "key": "K", "service": "gax"},
    "list": {"secrets": [{"exists": True, "key": "K", "service": "gax"}]},
    "delete": {"deleted": True, "key": "K", "service": "gax"},
    "available": {"available": True},
}


@pytest.mark.parametrize("how", ["reactivated", "started_again", "replaced"])
def test_the_keychain_answers_from_a_restarted_keyring_at_the_next_call(tmp_path, how):
    scenario = RESTARTED_BETWEEN_CALLS.replace("sys.argv[1]", repr(how))
    outs, stderr = run_keyring_scenario(tmp_path, scenario, reactivating=True)
    assert [o["first"] for o in outs] == list(FIRST_AFTER_RESTART), (outs, stderr)
    for out in outs:
        assert out["restarted"] is True, (out, stderr)
        # Served the first time, by the helper that was serving before the restart.
        assert out["answer"] == FIRST_AFTER_RESTART[out["first"]], (out, stderr)
        assert out["same_helper"] is True, out
        if out["first"] != "delete":
            assert out["value_after"] == ("after" if out["first"] == "put" else "before"), out


KILLED_DURING_A_CALL = r"""
rt = g.GaxRuntime()
rt.secret_put("K", "kept")
first = keyring_pid()
os.kill(first, signal.SIGSTOP)
result = {}
def read():
    try:
        result["get"] = rt.secret_get("K")
    except Exception as e:
        result["error"] = repr(e)
reader = threading.Thread(target=read)
started = time.monotonic()
reader.start()
# The operation's helper is on the bus, waiting on the stopped keyring.
waiting = eventually(lambda: helper_waiting() is not None, limit=30, step=0.01)
os.kill(first, signal.SIGKILL)
reader.join(60)
report({"waiting": waiting, "result": result, "seconds": time.monotonic() - started,
        "new_keyring": keyring_pid() not in (None, first)})
"""


def test_a_call_during_which_the_keyring_dies_is_answered_by_the_restarted_one(tmp_path):
    (out,), _ = run_keyring_scenario(tmp_path, KILLED_DURING_A_CALL, reactivating=True)
    assert out["waiting"] is True
    assert "get" in out["result"], out
    assert json.loads(out["result"]["get"])["value"] == "kept"
    assert out["new_keyring"] is True
    # A sanity bound: far inside the bus's 25 s timeout of a call nobody answers.
    assert out["seconds"] < 20, out


ONE_HELPER_WITH_A_SMALL_ENVIRONMENT = r"""
rt = g.GaxRuntime()
value = "value-never-in-an-environ-" + "x" * 40
rt.secret_put("K", value)
helpers = keychain_helpers()
def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
def argv(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode(errors="replace")
out = {"helpers": len(helpers), "environ": environ(helpers[0]), "argv": argv(helpers[0]),
       "keeper_environ": environ(parent_of(helpers[0])), "keeper_argv": argv(parent_of(helpers[0]))}
# Every later call, from any thread, goes to the same helper.
results = []
threads = [threading.Thread(target=lambda: results.append(json.loads(rt.secret_get("K"))["value"] == value))
           for _ in range(50)]
for t in threads:
    t.start()
for t in threads:
    t.join()
rt.secret_list()
rt.secret_available()
out["threads_read"] = results.count(True)
out["same_helper"] = keychain_helpers() == helpers
report(out)
"""


def test_one_helper_serves_the_process_and_gets_only_the_bus_and_the_locale(tmp_path):
    (out,), _ = run_keyring_scenario(
        tmp_path, ONE_HELPER_WITH_A_SMALL_ENVIRONMENT, GAX_AGENT_TOKEN="agent-token-in-env",
        GAX_MSGRAPH_TOKEN="graph-token-in-env", OPENROUTER_API_KEY="provider-key-in-env",
        ANTHROPIC_API_KEY="provider-key-in-env", GAX_DAEMON_URL=None, GAX_AGENT_ID=None, LANG="C.UTF-8",
        LC_MESSAGES="C", UNRELATED_SETTING="x")
    assert out["helpers"] == 1
    names = {e.split("=", 1)[0] for e in out["environ"]}
    assert {"DBUS_SESSION_BUS_ADDRESS", "HOME", "LANG", "LC_MESSAGES", "XDG_RUNTIME_DIR"} <= names, out["environ"]
    assert all(n in ("DBUS_SESSION_BUS_ADDRESS", "HOME", "LANG", "XDG_RUNTIME_DIR") or n.startswith("LC_")
               for n in names), out["environ"]
    # Its keeper's environment is the helper's (a sanitized build's keeper adds its options only).
    assert {e for e in out["keeper_environ"] if not e.split("=", 1)[0].endswith("_OPTIONS")
            and not e.startswith("GAX_KEEPER_OWN_ENV=")} == set(out["environ"]), out["keeper_environ"]
    for text in out["environ"] + out["keeper_environ"] + [out["argv"], out["keeper_argv"]]:
        assert "value-never-in-an-environ" not in text and "-in-env" not in text, text
    assert out["threads_read"] == 50
    assert out["same_helper"] is True


# The search of an idle keychain helper's memory: every readable mapping of the helper and of its
# keeper (the heap, the anonymous mappings, the stacks, the libraries' data), read while nothing in
# the helper runs. Idle means the request was answered and every thread is done with it: the main
# thread blocked reading its next request, every other thread (GDBus's worker, GLib's) asleep, and
# not one of them switched in or out while the memory was read.
IDLE_HELPER_SEARCH = r"""
from idle_threads import idle, thread_states

def thread_stacks(pid):
    # Where each thread's stack is now: its name and stack pointer, as the system call it is blocked
    # in shows them (a thread that runs shows none).
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()
            if len(call) > 2:
                out[f"{comm}:{tid}"] = int(call[-2], 16)
        except (OSError, ValueError):
            pass
    return out

def search(pid, needles, writable_only=False):
    # writable_only: the mappings the process writes, where any copy it made must be (the rest hold
    # its programs' files as they are). Each thread's stack, wherever it was mapped, is named in
    # what was read as "stack of <thread's name>".
    hits, read = [], set()
    stacks = thread_stacks(pid)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            name = fields[5] if len(fields) > 5 else ""
            if not fields[1].startswith("r") or name in ("[vvar]", "[vvar_vclock]", "[vsyscall]"):
                continue
            if writable_only and fields[1][1] != "w":
                continue
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(lo)
                data = mem.read(hi - lo)
            except OSError:
                continue
            read.add(name)
            for thread, sp in stacks.items():
                if lo <= sp < hi:
                    name = "stack of " + thread.split(":")[0]
                    read.add(name)
            counts = [(n, data.count(n)) for n in needles]
            hits += [(name, n.decode(errors="backslashreplace")[:8], c) for n, c in counts if c]
            # What the scan must see to mean anything: the helper's environment, on its stack.
            if b"DBUS_SESSION_BUS_ADDRESS=" in data:
                read.add("environment")
    return hits, sorted(read)

def search_idle_helper(helper, needles):
    out = {}
    def searched_while_idle():
        before = thread_states(helper)
        if not idle(helper, before):
            return False
        out["helper"] = search(helper, needles)
        out["keeper"] = search(parent_of(helper), needles)
        return thread_states(helper) == before
    try:
        with open(f"/proc/{helper}/maps") as f:
            # A sanitizer's runtime keeps freed blocks and its shadow in mappings of its own.
            out["instrumented"] = any(lib in f.read() for lib in ("libasan", "libtsan", "libubsan"))
        if not out["instrumented"]:
            out["idle"] = eventually(searched_while_idle, limit=30, step=0.01)
    except OSError as e:
        out["refused"] = repr(e)
    return out
"""


def search_of_an_idle_helper(tmp_path, scenario):
    """Runs a scenario that reports search_idle_helper's answer; skips where the memory cannot be
    read or says nothing, and checks that the search saw what it must (the heap, every thread's
    stack, the environment) and found nothing. The report, for the caller's own checks."""
    (out,), _ = run_keyring_scenario(tmp_path, IDLE_HELPER_SEARCH + textwrap.dedent(scenario))
    if "refused" in out:
        try:
            with open("/proc/sys/kernel/yama/ptrace_scope") as f:
                scope = int(f.read())
        except OSError:
            scope = 0
        if scope >= 2:
            pytest.skip(f"ptrace_scope {scope} refuses reading a child's memory: {out['refused']}")
        pytest.fail(f"the helper's memory could not be read: {out['refused']}")
    if out["instrumented"]:
        pytest.skip("a sanitizer build's helper carries the sanitizer's allocator; its memory says nothing here")
    assert out["idle"] is True, out
    hits, read = out["helper"]
    assert "[heap]" in read and "[stack]" in read and "environment" in read, read
    # The main thread's, GDBus's worker's and GLib's own worker's.
    assert {"stack of gax-keychain", "stack of gdbus", "stack of gmain"} <= set(read), read
    assert hits == [], hits
    assert out["keeper"][0] == [], out["keeper"]
    return out


# An idle helper's memory, searched for everything of the requests it answered: the names it was
# given, the value, and each secret's IV and encrypted value as they went over the bus (both ways:
# a store's to the keyring, a read's reply), which a monitor of the scenario's own private bus
# captured. Each kind of request runs in a helper of its own: what it needs stored is stored by
# one helper, which is then killed, so that the next call starts another that has done that
# request alone. What the libraries under the helper built from all of it (the D-Bus messages
# that carried them and the buffer GDBus read them into, the stacks of the calls that made and
# parsed them, the crypto library's last IV) is gone with the request too.
BUS_MONITOR = r"""
import secrets
from jeepney.bus_messages import Monitoring, message_bus
from jeepney.io.blocking import open_dbus_connection

class BusMonitor:
    # Every message on the session bus, whoever sent it, as a monitor connection sees them.
    def __init__(self):
        self.messages = []
        self.conn = open_dbus_connection(bus="SESSION")
        self.conn.send_and_get_reply(Monitoring().BecomeMonitor([]), timeout=30)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.messages.append(self.conn.receive(timeout=0.1))
            except TimeoutError:
                pass

    def seen_all(self):
        # True once the monitor has seen every message the bus carried before this call: the bus
        # hands a monitor its messages in the order it routes them, and this call's comes last.
        mark = "gax-monitor-mark-" + secrets.token_hex(8)
        with open_dbus_connection(bus="SESSION") as asker:
            asker.send_and_get_reply(message_bus.NameHasOwner(mark), timeout=30)
        return eventually(lambda: any(mark in m.body for m in list(self.messages)), limit=30, step=0.01)

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        self.conn.close()

    def secrets(self):
        # Each secret the bus carried (a session's path, its IV, the encrypted value, the content
        # type), found anywhere in a message's body.
        found = []
        def walk(v):
            if (isinstance(v, tuple) and len(v) == 4 and isinstance(v[0], str) and isinstance(v[1], bytes)
                    and isinstance(v[2], bytes) and isinstance(v[3], str)):
                found.append((v[1], v[2]))
            elif isinstance(v, (tuple, list)):
                for x in v:
                    walk(x)
            elif isinstance(v, dict):
                for x in v.values():
                    walk(x)
        for m in list(self.messages):
            walk(m.body)
        return found

    def carried(self, text):
        # Whether any message's body held `text` (a name travels in every search and store).
        def has(v):
            if isinstance(v, str):
                return text in v
            if isinstance(v, (tuple, list)):
                return any(has(x) for x in v)
            if isinstance(v, dict):
                return any(has(k) or has(x) for k, x in v.items())
            return False
        return any(has(m.body) for m in list(self.messages))
"""

HELD_BY_AN_IDLE_HELPER = r"""
import base64
how = sys.argv[1]
size = {"value-1MiB": 1 << 20, "put-4MiB": 4 << 20, "get-4MiB": 4 << 20}.get(how, 0)
# A token no other text holds, at both ends of every name and of the value: a freed block's first
# bytes hold the allocator's own pointers, and a buffer that holds only part of a large value (the
# last chunk read) shows as well as a whole copy.
token = secrets.token_hex(12)
service = f"{token}-service-{token}"
names = [f"{token}-{how}-{i:03d}-{token}" for i in range(200 if how == "list" else 1)]
marker = "idle-helper-marker-" + token
value = marker if size <= 2 * len(marker) else marker + "~" * (size - 2 * len(marker)) + marker
monitor = BusMonitor()
rt = g.GaxRuntime()
if how != "put-new":
    for name in names:
        assert json.loads(rt.secret_put(name, value, service=service))["stored"] is True
    first = keychain_helpers()
    os.kill(first[0], signal.SIGKILL)
    assert eventually(lambda: not set(first) & set(keychain_helpers()), limit=30, step=0.01)
    # What the bus carried for that helper is not the next one's to hold.
    assert monitor.seen_all()
    monitor.messages.clear()
if how in ("put-new", "put-replace"):
    assert json.loads(rt.secret_put(names[0], value, service=service))["stored"] is True
elif how == "delete":
    assert json.loads(rt.secret_delete(names[0], service=service))["deleted"] is True
elif how == "get":
    assert json.loads(rt.secret_get(names[0], service=service))["value"] == value
elif how == "list":
    listed = [s for s in json.loads(rt.secret_list())["secrets"] if s["service"] == service]
    assert sorted(s["key"] for s in listed) == names and all(s["exists"] for s in listed), listed
elif how == "threads50":
    read = []
    def reads():
        for _ in range(4):
            read.append(json.loads(rt.secret_get(names[0], service=service))["value"] == value)
    threads = [threading.Thread(target=reads) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert read == [True] * 200, read.count(True)
elif how == "locked":
    # A locked collection, which no prompt can unlock here: the read and the delete unlock through
    # the prompt, which fails, and fail.
    locked = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/aliases/default"],
                            capture_output=True, text=True, timeout=30, env=without_sanitizer(os.environ))
    assert locked.returncode == 0, locked.stderr
    for call in (lambda: rt.secret_get(names[0], service=service), lambda: rt.secret_delete(names[0], service=service)):
        try:
            call()
            raise AssertionError("a call on a locked keychain succeeded")
        except RuntimeError as e:
            assert "the keychain is locked" in str(e), e
else:
    # A large value replaced, read or both, twice: a large buffer freed once raises the allocator's
    # threshold for the next, which then lands on the heap instead of a mapping of its own that is
    # unmapped when freed.
    for _ in range(2):
        if how != "get-4MiB":
            assert json.loads(rt.secret_put(names[0], value, service=service))["stored"] is True
        if how != "put-4MiB":
            assert json.loads(rt.secret_get(names[0], service=service))["value"] == value
(helper,) = keychain_helpers()
out = {"monitored": monitor.seen_all()}
monitor.stop()
carried = monitor.secrets()
# The names and the value as they are, the value's base64 at each of the three alignments (by the
# marker's last 32 characters), and each IV and the two ends of each encrypted value the bus carried.
raw = marker[-32:].encode()
needles = [token.encode(), raw] + [base64.b64encode(raw[i:])[:-4] for i in range(3)]
for iv, encrypted in carried:
    needles += [x for x in (iv[:16], encrypted[:16], encrypted[-16:]) if len(x) == 16]
out["secrets_carried"] = len(carried)
out["names_carried"] = monitor.carried(token)
out["needles"] = len(needles)
out.update(search_idle_helper(helper, needles))
report(out)
"""

# Each kind of request, and whether the bus carries a secret for it (a store's value or a read's
# reply); a delete and a locked item's calls carry names alone.
IDLE_HELPER_KINDS = {"put-new": True, "put-replace": True, "delete": False, "get": True, "list": True,
                     "threads50": True, "locked": False, "value-1MiB": True, "put-4MiB": True, "get-4MiB": True}


@pytest.mark.parametrize("how", list(IDLE_HELPER_KINDS))
def test_an_idle_helper_holds_nothing_of_the_request_it_answered(tmp_path, how):
    out = search_of_an_idle_helper(
        tmp_path, BUS_MONITOR + HELD_BY_AN_IDLE_HELPER.replace("sys.argv[1]", repr(how)))
    # What the search looked for went over the bus: the names, and the secrets where there are any.
    assert out["monitored"] is True and out["names_carried"] is True, out
    assert (out["secrets_carried"] > 0) == IDLE_HELPER_KINDS[how], out


# The memory of a process of the module's after secret_get of a 4 MiB value, searched for copies of
# the value that the module made: the value is stored by this scenario and read 20 times by a reader
# of its own (a process with the module and nothing of the value), which keeps each str it was
# handed. Searched after each read, while the reader is idle (blocked reading its next line, every
# thread asleep), the reader holds each end of the value once in each str and nowhere else:
# in the str's own form (a byte a character up to U+00FF, two up to U+FFFF), never in the other. A
# value past ASCII is also where the decoder's own way would leave interim copies behind.
MODULE_MEMORY_AFTER_GETS = r"""
import secrets
fill, reads = sys.argv[1], 20
# One token no other text holds, at each end: a buffer that held only the start or the end of the
# value (a block outgrown, a chunk read) shows as well as a whole copy.
token = secrets.token_hex(16)
head, tail = token + "-head-", "-tail-" + token
# At the size limit, 4 MiB of UTF-8.
value = head + fill * (((4 << 20) - len(head) - len(tail)) // len(fill.encode())) + tail
rt = g.GaxRuntime()
assert json.loads(rt.secret_put("MEMORY", value))["stored"] is True
size = len(json.dumps({"key": "MEMORY", "service": "gax", "value": value}, ensure_ascii=False,
                      separators=(",", ":")))
READER = '''
import sys, gax_runtime as g
rt, held = g.GaxRuntime(), []
while sys.stdin.buffer.readline():
    held.append(rt.secret_get("MEMORY"))
    print(len(held[-1]), flush=True)
'''
reader = subprocess.Popen([sys.executable, "-c", READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
needles = {"narrow": token.encode("latin-1"), "wide": token.encode("utf-16-le")}
out = {"rounds": [], "size": size, "wide": max(map(ord, value)) > 0xFF}
try:
    for n in range(1, reads + 1):
        reader.stdin.write("get\n")
        reader.stdin.flush()
        length = int(reader.stdout.readline())
        if n == 1:
            with open(f"/proc/{reader.pid}/maps") as f:
                # A sanitizer's runtime keeps freed blocks and its shadow in mappings of its own.
                out["instrumented"] = any(lib in f.read() for lib in ("libasan", "libtsan", "libubsan"))
            if out["instrumented"]:
                break
        found = {}
        def searched_while_idle():
            before = thread_states(reader.pid)
            if not idle(reader.pid, before):
                return False
            found["hits"], found["read"] = search(reader.pid, list(needles.values()), writable_only=True)
            return thread_states(reader.pid) == before
        if not eventually(searched_while_idle, limit=30, step=0.01):
            out["idle"] = False
            break
        counts = {form: sum(c for _, prefix, c in found["hits"] if prefix == x.decode()[:8])
                  for form, x in needles.items()}
        out["rounds"].append({"n": n, "length": length, "counts": counts, "read": found["read"]})
finally:
    reader.stdin.close()
    out["reader_status"] = reader.wait(timeout=60)
report(out)
"""


@pytest.mark.parametrize("fill", ["~", "\u00e9", "\u20ac"], ids=["ascii", "latin-1", "past-latin-1"])
def test_a_process_holds_no_copy_of_a_value_it_read_but_the_str(tmp_path, fill):
    (out,), _ = run_keyring_scenario(
        tmp_path, IDLE_HELPER_SEARCH + MODULE_MEMORY_AFTER_GETS.replace("sys.argv[1]", repr(fill)))
    if out["instrumented"]:
        pytest.skip("a sanitizer build's module carries the sanitizer's allocator; its memory says nothing here")
    assert out.get("idle", True) is True, out
    assert out["reader_status"] == 0, out
    assert len(out["rounds"]) == 20, out
    held, other = ("wide", "narrow") if out["wide"] else ("narrow", "wide")
    for r in out["rounds"]:
        assert r["length"] == out["size"], r
        assert "[heap]" in r["read"] and "[stack]" in r["read"], r["read"]
        # Both ends of the value in each str held, in the str's own form; nowhere else.
        assert r["counts"][held] == 2 * r["n"], r
        assert r["counts"][other] == 0, r


CTRL_C_ON_A_STOPPED_KEYRING = r"""
rt = g.GaxRuntime()
rt.secret_put("GAX_MSGRAPH_TOKEN", "from-keychain")
keyring = keyring_pid()
calls = {
    "mail_messages": lambda: rt.mail_messages('{"limit":1}'),
    "mail_inbox": lambda: rt.mail_inbox(),
    "secret_get": lambda: rt.secret_get("GAX_MSGRAPH_TOKEN"),
    "secret_put": lambda: rt.secret_put("K", "v"),
    "secret_available": lambda: rt.secret_available(),
}
if sys.argv[1:] == ["browser"]:
    # A script's session bundle is read from the keychain once the browser runs.
    calls["browser_run"] = lambda: rt.browser_run(json.dumps(
        {"operations": [], "session_ref": {"service": "web", "key": "bundle"}}))
os.kill(keyring, signal.SIGSTOP)
try:
    for name, call in calls.items():
        sent = {}
        def waiting():
            sent["helper"] = helper_waiting()
            return sent["helper"] is not None
        def interrupt():
            # Once the call's keychain helper is on the bus, waiting on the stopped keyring.
            if eventually(waiting, limit=30, step=0.01):
                sent["at"] = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)
        interrupter = threading.Thread(target=interrupt, daemon=True)
        interrupter.start()
        outcome = "returned"
        try:
            call()
        except KeyboardInterrupt:
            outcome = "interrupted"
        raised = time.monotonic()
        interrupter.join(30)
        # Nothing of the call waits on behind the exception: its helper, killed, left the bus.
        helper = sent.get("helper")
        helper_gone = helper is not None and eventually(
            lambda: not os.path.exists(f"/proc/{helper}") and not on_the_bus(helper), limit=30, step=0.01)
        report({"call": name, "outcome": outcome, "latency": raised - sent.get("at", raised),
                "helper_gone": helper_gone, "keyring_still_stopped": open(f"/proc/{keyring}/stat").read()
                .split(") ")[1][0] == "T"})
finally:
    os.kill(keyring, signal.SIGCONT)
# The keyring answers again once continued.
report({"after": json.loads(rt.secret_get("GAX_MSGRAPH_TOKEN"))["value"], "sanitizer_on_bus": sanitizer_on_bus()})
rt.browser_close()
"""


def test_ctrl_c_ends_every_entry_waiting_on_a_keyring_that_does_not_answer(tmp_path):
    browser = shutil.which("chromium") is not None
    scenario = CTRL_C_ON_A_STOPPED_KEYRING.replace("sys.argv[1:]", repr(["browser"] if browser else []))
    outs, _ = run_keyring_scenario(
        tmp_path, scenario, GAX_MSGRAPH_ENDPOINT="http://127.0.0.1:9/v1.0",
        GAX_MSGRAPH_TOKEN=None, GAX_MSGRAPH_CLIENT_ID=None, GAX_DAEMON_URL=None, GAX_AGENT_ID=None,
        GAX_AGENT_TOKEN=None)
    *calls, after = outs
    assert [c["call"] for c in calls] == ["mail_messages", "mail_inbox", "secret_get", "secret_put",
                                          "secret_available"] + (["browser_run"] if browser else [])
    for c in calls:
        assert c["outcome"] == "interrupted", c
        assert c["helper_gone"] is True and c["keyring_still_stopped"] is True, c
        # A sanity bound only (the stop's own figure is far smaller): the entries used to wait out a
        # 10 s grace for a keychain read that never looked at its stop.
        assert c["latency"] < 5, c
    assert after["after"] == "from-keychain"
    assert after["sanitizer_on_bus"] and not any(after["sanitizer_on_bus"].values()), after
    print("Ctrl-C latencies:", {c["call"]: round(c["latency"] * 1000, 1) for c in calls})
