"""GaxRuntime's personal-data, OS-permission and health methods, in-process:
pending answers without a backend, Graph reached on a loopback server (with
the device-code sign-in kept across calls), local sources in a temporary
HOME, argument and bound faults, the operations' failure texts, and the GIL
released while a request waits."""
import json
import os
import subprocess
import sys
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import gax_runtime
from interrupting import quiet_after_ctrl_c

PENDING_MAIL = ("Set GAX_MSGRAPH_CLIENT_ID (Azure AD app) to enable the Microsoft Graph mail backend (inbox + send/"
                "draft; mailboxes, message rows, bodies); a local IMAP/SMTP backend is not yet wired.")

_CLEARED = ("GAX_MSGRAPH_TOKEN", "GAX_MSGRAPH_CLIENT_ID", "GAX_MSGRAPH_TENANT", "GAX_MSGRAPH_ENDPOINT",
            "GAX_MSGRAPH_LOGIN_URL", "GAX_FITBIT_TOKEN", "GAX_FITBIT_API_URL", "XDG_CONFIG_HOME")


@pytest.fixture
def home(tmp_path, monkeypatch):
    for var in _CLEARED:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


class FakeCloud:
    """A loopback HTTP server answering each path from a table: path -> list of (status, body)."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self.hold = None  # an Event a request waits on, when set
        self.arrived = threading.Event()
        cloud = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                path = self.path.split("?", 1)[0]
                cloud.requests.append({"method": self.command, "target": self.path, "path": path, "body": body,
                                       "auth": self.headers.get("Authorization"), "line": self.requestline})
                cloud.arrived.set()
                if cloud.hold is not None:
                    cloud.hold.wait(30)
                replies = cloud.routes.get(path) or [(404, '{"error":{"code":"NotFound"}}')]
                status, text = replies.pop(0) if len(replies) > 1 else replies[0]
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = do_DELETE = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def to(self, path):
        return [r for r in self.requests if r["path"] == path]

    def stop(self):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def cloud(home, monkeypatch):
    c = FakeCloud()
    monkeypatch.setenv("GAX_MSGRAPH_ENDPOINT", c.url + "/v1.0")
    monkeypatch.setenv("GAX_MSGRAPH_LOGIN_URL", c.url)
    monkeypatch.setenv("GAX_FITBIT_API_URL", c.url)
    yield c
    c.stop()


def parsed(text):
    assert isinstance(text, str) and " " not in text.replace(PENDING_MAIL, "").split('"reason"')[0]
    return json.loads(text)


# (method, args, list member, backend) of every listing without any backend configured
PENDING = [
    ("mail_accounts", (), "accounts", "imap_smtp"),
    ("mail_inbox", (), "summaries", "imap_smtp"),
    ("mail_inbox", (["a", "b"],), "summaries", "imap_smtp"),
    ("mail_mailboxes", (None,), "mailboxes", "imap_smtp"),
    ("mail_messages", ("{}",), "messages", "imap_smtp"),
    ("calendar_list", (), "calendars", "eds"),
    ("calendar_events", ("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", ["c"]), "events", "eds"),
    ("contacts_find", ("ann",), "contacts", "eds"),
    ("contacts_containers", (), "containers", "eds"),
    ("notes_find", ("x", 0), "notes", "msgraph"),
    ("notes_accounts", (), "accounts", "msgraph"),
    ("reminders_items", (), "reminders", "msgraph"),
    ("reminders_lists", (), "lists", "msgraph"),
    ("messages_read", ("{}",), "messages", "messages_app"),
    ("messages_chats", (7,), "chats", "messages_app"),
    ("messages_services", (), "services", "messages_app"),
    ("photos_albums", (), "albums", "photos_app"),
    ("bookmarks_list", (), "bookmarks", "chromium_bookmarks"),
    ("files_locations", (), "locations", "xdg_files"),
    ("health_sleep", ("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"), "windows", "vendor"),
    ("health_workouts", ("2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z"), "workouts", "vendor"),
    ("health_activity", ("2024-1-5", "2024-01-07"), "days", "vendor"),
]


@pytest.mark.parametrize("name,args,member,backend", PENDING)
def test_without_a_backend_every_listing_says_why(home, name, args, member, backend):
    got = parsed(getattr(gax_runtime.GaxRuntime(), name)(*args))
    assert got["available"] is False and got["backend"] == backend and isinstance(got["reason"], str)
    assert got[member] == []
    assert list(got) == sorted(got)


def test_results_without_a_list_member(home):
    rt = gax_runtime.GaxRuntime()
    assert rt.mail_send('{"account_id":"a","to":["b@x"],"subject":"s","body":"b"}') == (
        '{"available":false,"backend":"imap_smtp","message_id":null,"reason":"%s","sent":false}' % PENDING_MAIL)
    assert json.loads(rt.mail_message_body("msgraph:AAA"))["truncated"] is False
    assert json.loads(rt.calendar_create_event(
        '{"calendar_id":"c","title":"t","start":"2024-01-01T00:00:00Z","end":"2024-01-01T01:00:00Z"}')) == {
        "event": None, "ok": False,
        "reason": "calendar event creation needs the Microsoft Graph backend (set GAX_MSGRAPH_CLIENT_ID); no local "
                  "backend on this platform"}
    assert json.loads(rt.calendar_delete_event("e"))["ok"] is False
    assert json.loads(rt.messages_send('{"recipient":"x","body":"y"}'))["sent"] is False
    status = rt.health_status()
    assert status.startswith('{"available":false,"backend":"vendor","guidance":')
    assert json.loads(status)["paired"] is False


def test_operation_failures_raise_runtime_error_with_their_text(home):
    rt = gax_runtime.GaxRuntime()
    for call, code, prefix in [
        (lambda: rt.mail_send(""), "parse", "parse SendRequest: "),
        (lambda: rt.mail_messages('{"limit":1,"limit":2}'), "parse", "parse MessageQuery: duplicate field"),
        (lambda: rt.messages_read('{"since":"yesterday"}'), "parse", "parse MessagesReadQuery.since: "),
        (lambda: rt.calendar_update_event("{}"), "parse", "parse EventUpdateInput: missing field `event_id`"),
        (lambda: rt.mail_message_body("imap:1"), "backend", "integration backend error: not a GAX mail message id"),
        (lambda: rt.permission_status("Camera"), "invalid_domain", "unknown permission domain: Camera"),
        (lambda: rt.permission_explain("webcam", "com.x"), "invalid_domain", "unknown permission domain: webcam"),
    ]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert type(e.value) is RuntimeError
        err = json.loads(str(e.value))
        assert err["code"] == code and err["message"].startswith(prefix), err
    for call, method in [(lambda: rt.messages_read('{"limit":501}'), "messages.read"),
                         (lambda: rt.mail_messages('{"limit":501}'), "mail.messages")]:
        with pytest.raises(RuntimeError, match="^invalid params: %s limit must not exceed 500$" % method):
            call()
    assert json.loads(rt.messages_read('{"limit":500}'))["available"] is False


def test_arguments_are_converted_strictly(home):
    rt = gax_runtime.GaxRuntime()
    with pytest.raises(TypeError):
        rt.mail_inbox("a")
    with pytest.raises(TypeError):
        rt.notes_find("q", None)
    with pytest.raises(OverflowError):
        rt.notes_find("q", -1)
    with pytest.raises(TypeError):
        rt.calendar_events("bad", "bad", "c")  # the list is converted before the bounds
    assert rt.notes_find("q", limit=0) == rt.notes_find("q")
    assert rt.contacts_find("q", 5, ["c1"]) == rt.contacts_find(query="q", container_ids=["c1"], limit=5)
    sig = {name: getattr(rt, name).__text_signature__ for name in ("contacts_find", "bookmarks_list", "mail_inbox")}
    assert sig == {"contacts_find": "($self, query, limit=50, container_ids=None)",
                   "bookmarks_list": "($self, limit=100)", "mail_inbox": "($self, account_ids=None)"}
    assert "Message rows as JSON." in gax_runtime.GaxRuntime.mail_messages.__doc__


@pytest.mark.parametrize("method,start,end,error", [
    ("calendar_events", "2024-01-01", "2024-01-02T00:00:00Z", "parse start: premature end of input"),
    ("calendar_events", "2024-01-01 00:00:00z", "2024-01-02T00:00:00", "parse end: premature end of input"),
    ("calendar_events", "2024-02-30T10:00:00Z", "x", "parse start: input is out of range"),
    ("calendar_events", "2024-02-30T10:00:00Z ", "x", "parse start: input is out of range"),
    ("calendar_events", "2024-01-01T10:00:00Z ", "x", "parse start: trailing input"),
    ("calendar_events", "2024-01-01X10:00:00Z", "x", "parse start: input contains invalid characters"),
    ("health_sleep", "yesterday", "yesterday", "parse start: premature end of input"),
    ("health_workouts", "2024-01-01", "2024-01-02", "parse start: premature end of input"),
    ("health_activity", "2024-01-05T00:00:00", "2024-01-07", "parse start: trailing input"),
    ("health_activity", "2024-01-05", "2023-02-29", "parse end: input is out of range"),
    ("health_activity", "", "", "parse start: premature end of input"),
])
def test_bad_bounds_are_value_errors(home, method, start, end, error):
    with pytest.raises(ValueError) as e:
        getattr(gax_runtime.GaxRuntime(), method)(start, end)
    assert str(e.value) == error


def test_permissions(home):
    rt = gax_runtime.GaxRuntime()
    assert json.loads(rt.permission_domains())["domains"] == [
        "browser", "contacts", "calendar", "mail", "accessibility", "screen_capture", "automation", "camera",
        "microphone", "health_read"]
    camera = json.loads(rt.permission_status("camera"))
    assert camera["domain"] == "camera" and camera["target_bundle_id"] is None and camera["state"] in (
        "granted", "denied", "not_determined", "restricted", "not_applicable", "restart_required", "signature_changed")
    assert rt.permission_request("contacts", "com.x") == rt.permission_status("contacts", "com.x")
    assert json.loads(rt.permission_status("contacts", "com.x"))["target_bundle_id"] == "com.x"
    explained = rt.permission_explain("mail")
    assert explained.startswith('{"domain":"mail","fix":null,"message":')


def test_local_sources_in_home(home):
    (home / ".config/google-chrome/Default").mkdir(parents=True)
    (home / ".config/google-chrome/Default/Bookmarks").write_text(json.dumps({"roots": {
        "bookmark_bar": {"children": [{"type": "url", "name": "A", "url": "https://a"},
                                      {"type": "url", "name": "", "url": "https://b"}]}}}))
    (home / "Desktop").mkdir()
    (home / ".config/user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Desktop"\n')
    rt = gax_runtime.GaxRuntime()
    assert json.loads(rt.bookmarks_list(1))["bookmarks"] == [{"source": "chrome", "title": "A", "url": "https://a"}]
    assert [b["title"] for b in json.loads(rt.bookmarks_list())["bookmarks"]] == ["A", "https://b"]
    assert json.loads(rt.files_locations()) == {
        "available": True, "backend": "xdg_files", "reason": None,
        "locations": [{"exists": True, "id": "desktop", "name": "Desktop", "path": str(home / "Desktop")}]}


def test_graph_mail_with_a_configured_token(cloud, monkeypatch):
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "tok")
    cloud.routes["/v1.0/me/mailFolders/inbox/messages"] = [(200, json.dumps({"value": [
        {"id": "m1", "subject": "Hi", "from": {"emailAddress": {"address": "a@x"}}, "isRead": True,
         "receivedDateTime": "2024-05-01T10:00:00Z", "toRecipients": []}]}))]
    cloud.routes["/v1.0/me/calendarView"] = [(200, '{"value":[]}')]
    rt = gax_runtime.GaxRuntime()
    got = json.loads(rt.mail_messages('{"limit":2}'))
    assert got["available"] is True and got["backend"] == "msgraph"
    assert got["messages"][0]["id"] == "msgraph:m1" and got["messages"][0]["mailbox"] == "INBOX"
    req = cloud.to("/v1.0/me/mailFolders/inbox/messages")[0]
    assert req["auth"] == "Bearer tok" and "$top=2" in req["target"]
    assert json.loads(rt.calendar_events("2024-01-01T00:00:00+02:00", "2024-01-01T23:59:59.5Z"))["events"] == []
    assert cloud.to("/v1.0/me/calendarView")[0]["target"].startswith(
        "/v1.0/me/calendarView?startDateTime=2023-12-31T22:00:00Z&endDateTime=2024-01-01T23:59:59Z")
    # A refused token is the listing's reason, not an exception.
    cloud.routes["/v1.0/me/mailFolders/inbox"] = [(401, '{"error":{"code":"InvalidAuthenticationToken"}}')]
    inbox = json.loads(rt.mail_inbox())
    assert inbox["available"] is False and inbox["reason"].startswith(
        "Microsoft Graph request failed: GET /me/mailFolders/inbox -> 401 Unauthorized")
    assert "tok" not in inbox["reason"]


GRAPH_TOKEN = "graph-token-of-this-call-1"  # shaped like no credential: only being the call's own takes it out


@pytest.mark.parametrize("status, error, shown", [
    (403, {"code": "ErrorAccessDenied", "message": "Access is denied. Check credentials and try again.",
           "innerError": {"request-id": "5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a"}},
     "403 Forbidden: ErrorAccessDenied: Access is denied. Check credentials and try again. "
     "(request-id 5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a)"),
    (401, {"code": "InvalidAuthenticationToken", "message": "Access token is invalid: " + GRAPH_TOKEN},
     "401 Unauthorized: InvalidAuthenticationToken: Access token is invalid: [redacted]"),
])
def test_a_graph_failure_names_its_code_and_message_without_the_token(cloud, monkeypatch, status, error, shown):
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", GRAPH_TOKEN)
    cloud.routes["/v1.0/me/mailFolders/inbox/messages"] = [(status, json.dumps({"error": error}))]
    got = json.loads(gax_runtime.GaxRuntime().mail_messages('{"limit":2}'))
    assert got["available"] is False and got["messages"] == []
    reason = got["reason"]
    assert reason.startswith("Microsoft Graph request failed: GET /me/mailFolders/inbox/messages?"), reason
    assert reason.endswith(" -> " + shown), reason
    assert GRAPH_TOKEN not in reason
    assert cloud.to("/v1.0/me/mailFolders/inbox/messages")[0]["auth"] == "Bearer " + GRAPH_TOKEN


def test_a_fitbit_failure_names_its_error_type_and_message(cloud, monkeypatch):
    monkeypatch.setenv("GAX_FITBIT_TOKEN", "fitbit-token-of-this-call-1")
    message = ("Access token expired: fitbit-token-of-this-call-1. Visit https://dev.fitbit.com/docs/oauth2 for more "
               "information on the Fitbit Web API authorization process.")
    cloud.routes["/1/user/-/activities/date/2024-01-05.json"] = [
        (401, json.dumps({"errors": [{"errorType": "expired_token", "message": message}], "success": False}))]
    got = parsed(gax_runtime.GaxRuntime().health_activity("2024-01-05", "2024-01-05"))
    assert got["available"] is False and got["days"] == []
    assert got["reason"] == (
        "health backend error: GET /1/user/-/activities/date/2024-01-05.json -> 401 Unauthorized: expired_token: "
        "Access token expired: [redacted]. Visit https://dev.fitbit.com/docs/oauth2 for more information on the "
        "Fitbit Web API authorization process."), got["reason"]


def test_graph_ids_stay_one_segment_of_the_request_line(cloud, monkeypatch):
    """An id cannot climb out of its collection with the user's token, nor start a query."""
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "tok")
    cloud.routes["/v1.0/me/messages/m1"] = [(204, "")]
    rt = gax_runtime.GaxRuntime()
    assert json.loads(rt.calendar_delete_event("e1/../../messages/m1"))["ok"] is False  # no such event
    assert json.loads(rt.calendar_update_event('{"event_id":"e1?$select=id#x"}'))["ok"] is False
    assert json.loads(rt.mail_message_body("msgraph:.."))["available"] is False
    assert [r["line"] for r in cloud.requests] == [
        "DELETE /v1.0/me/events/e1%2F..%2F..%2Fmessages%2Fm1 HTTP/1.1",
        "PATCH /v1.0/me/events/e1%3F%24select%3Did%23x HTTP/1.1",
        "GET /v1.0/me/messages/%2E%2E?$select=body HTTP/1.1",
    ]
    assert cloud.to("/v1.0/me/messages/m1") == []


@pytest.mark.parametrize("call,error", [
    (lambda rt: rt.calendar_delete_event(""), "invalid event_id: an id cannot be empty"),
    (lambda rt: rt.calendar_delete_event("e1\x00/x"),
     'invalid event_id "e1\\0/x": an id cannot hold control characters'),
    (lambda rt: rt.calendar_update_event('{"event_id":"e\\u0085"}'),
     'invalid event_id "e\u0085": an id cannot hold control characters'),
    (lambda rt: rt.mail_message_body("msgraph:m\n1"),
     'invalid message_id "msgraph:m\\n1": an id cannot hold control characters'),
    (lambda rt: rt.mail_message_body(""), "invalid message_id: an id cannot be empty"),
    (lambda rt: rt.calendar_delete_event("x" * 1_000_000 + "\x7f"),
     'invalid event_id "%s"...: an id cannot hold control characters' % ("x" * 64)),
])
def test_empty_ids_and_control_characters_are_value_errors_before_anything_is_sent(cloud, monkeypatch, call, error):
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "tok")
    with pytest.raises(ValueError) as e:
        call(gax_runtime.GaxRuntime())
    assert str(e.value) == error
    assert cloud.requests == []


def test_device_code_sign_in_is_kept_across_calls(cloud, monkeypatch, capfd):
    monkeypatch.setenv("GAX_MSGRAPH_CLIENT_ID", "app-%d" % os.getpid())
    monkeypatch.setenv("GAX_MSGRAPH_TENANT", "t%d" % id(cloud))  # a sign-in of this test alone
    tenant = os.environ["GAX_MSGRAPH_TENANT"]
    cloud.routes["/%s/oauth2/v2.0/devicecode" % tenant] = [(200, json.dumps({
        "device_code": "DC", "user_code": "UC", "message": "Open the page and enter UC", "interval": 0,
        "expires_in": 60}))]
    cloud.routes["/%s/oauth2/v2.0/token" % tenant] = [(200, json.dumps({
        "access_token": "AT", "refresh_token": "RT", "expires_in": 3600}))]
    cloud.routes["/v1.0/me/mailFolders/inbox"] = [(200, '{"unreadItemCount":2,"totalItemCount":9}')]
    rt = gax_runtime.GaxRuntime()
    first = json.loads(rt.mail_inbox())
    assert first["summaries"] == [{"account_id": "msgraph", "most_recent_subject": None, "total": 9, "unread": 2}]
    assert "Open the page and enter UC" in capfd.readouterr().err
    for _ in range(3):
        assert json.loads(gax_runtime.GaxRuntime().mail_inbox())["available"] is True
    assert len(cloud.to("/%s/oauth2/v2.0/devicecode" % tenant)) == 1
    assert len(cloud.to("/%s/oauth2/v2.0/token" % tenant)) == 1
    assert {r["auth"] for r in cloud.to("/v1.0/me/mailFolders/inbox")} == {"Bearer AT"}


def test_the_gil_is_released_while_a_request_waits(cloud, monkeypatch):
    monkeypatch.setenv("GAX_MSGRAPH_TOKEN", "tok")
    cloud.routes["/v1.0/me/mailFolders/inbox"] = [(200, '{"unreadItemCount":1,"totalItemCount":1}')]
    cloud.hold = threading.Event()
    out = []
    t = threading.Thread(target=lambda: out.append(gax_runtime.GaxRuntime().mail_inbox()))
    t.start()
    # The request is held by the server; this thread runs Python meanwhile and lets it go.
    assert cloud.arrived.wait(10)
    cloud.hold.set()
    t.join(10)
    assert not t.is_alive() and json.loads(out[0])["available"] is True


def test_ctrl_c_ends_a_waiting_call(cloud, tmp_path):
    """A request the server never answers: SIGINT raises KeyboardInterrupt in the caller at once."""
    cloud.hold = threading.Event()
    script = textwrap.dedent("""
        import os, sys, gax_runtime
        os.environ["GAX_MSGRAPH_TOKEN"] = "tok"
        print("ready", flush=True)
        try:
            gax_runtime.GaxRuntime().mail_inbox()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        assert cloud.arrived.wait(20)
        child.send_signal(2)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted"


# Fitbit's wall-clock sleep times are placed in UTC with the profile's named zone (ICU's time zones,
# which the module loads when first asked), else its fixed offset.
@pytest.mark.parametrize("profile, first_start", [
    ('{"timezone":"America/New_York"}', "2024-03-02T04:10:30Z"),
    ('{"timezone":"Europe/Berlin","offsetFromUTCMillis":7200000}', "2024-03-01T22:10:30Z"),
    ('{"timezone":"No/Such_Zone","offsetFromUTCMillis":-3600000}', "2024-03-02T00:10:30Z"),
])
def test_sleep_times_are_placed_in_utc_with_the_profiles_zone(cloud, monkeypatch, profile, first_start):
    monkeypatch.setenv("GAX_FITBIT_TOKEN", "fb")
    cloud.routes["/1/user/-/profile.json"] = [(200, '{"user":%s}' % profile)]
    cloud.routes["/1.2/user/-/sleep/date/2024-03-01/2024-03-02.json"] = [
        (200, '{"sleep":[{"startTime":"2024-03-01T23:10:30.000","endTime":"2024-03-02T06:40:00.000",'
              '"minutesAsleep":420,"efficiency":93}]}')]
    got = parsed(gax_runtime.GaxRuntime().health_sleep("2024-03-01T23:30:00Z", "2024-03-02T07:00:00Z"))
    assert got["available"] is True, got
    assert got["windows"][0]["start"] == first_start


# ---- local sources at their edges -----------------------------------------------------------------

def run_child(script, home, timeout=120):
    """Runs `script` in a child Python with HOME set to `home`: a call that blocked there is ended
    by the bound, and the child's exit status and output come back."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), HOME=str(home))
    env.pop("XDG_CONFIG_HOME", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env=env, timeout=timeout)


NOT_A_FILE = {
    "fifo": lambda p: os.mkfifo(p),
    "device": lambda p: os.symlink("/dev/zero", p),
    "over the cap": lambda p: p.write_bytes(b" " * (9 << 20)),
}


@pytest.mark.parametrize("kind", list(NOT_A_FILE))
def test_local_sources_refuse_what_is_not_a_small_regular_file(tmp_path, kind):
    """A FIFO is never waited on, a device never read, a huge file never read whole: each call
    fails with a text that names the file, instead of answering an empty listing."""
    bookmarks = tmp_path / ".config/chromium/Default/Bookmarks"
    bookmarks.parent.mkdir(parents=True)
    NOT_A_FILE[kind](bookmarks)
    user_dirs = tmp_path / ".config/user-dirs.dirs"
    NOT_A_FILE[kind](user_dirs)
    out = run_child("""
        import json, gax_runtime
        rt = gax_runtime.GaxRuntime()
        got = []
        for call in (lambda: rt.bookmarks_list(), rt.files_locations):
            try:
                got.append(["answered", call()])
            except RuntimeError as e:
                got.append(["failed", json.loads(str(e))])
        print(json.dumps(got))
    """, tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr
    (b_kind, b), (l_kind, l) = json.loads(out.stdout)
    assert b_kind == l_kind == "failed", (b, l)
    reason = "too large to read: {} holds more than {} bytes" if kind == "over the cap" else "not a regular file: {}"
    assert b == {"code": "backend", "message": "integration backend error: cannot read a bookmarks file: " +
                 reason.format(bookmarks, 8 << 20)}
    assert l == {"code": "backend", "message": "integration backend error: cannot read the user directories file: " +
                 reason.format(user_dirs, 1 << 20)}


def test_files_locations_from_eight_threads_at_once_always_returns(tmp_path):
    """Eight threads call at once, round after round, each child from its first call on (where the
    process's one-time set-up runs): every call returns and every child exits."""
    (tmp_path / ".config").mkdir()
    (tmp_path / "Desktop").mkdir()
    (tmp_path / ".config/user-dirs.dirs").write_text('XDG_DESKTOP_DIR="$HOME/Desktop"\n')
    script = """
        import json, sys, threading, gax_runtime
        rt = gax_runtime.GaxRuntime()
        stuck = 0
        for _ in range(8):
            start = threading.Barrier(8)
            answers = []
            def call():
                start.wait()
                answers.append(json.loads(rt.files_locations())["available"])
            threads = [threading.Thread(target=call, daemon=True) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            stuck += sum(t.is_alive() for t in threads)
            if stuck:
                break
            assert answers == [True] * 8, answers
        print(json.dumps({"stuck": stuck}))
    """
    for _ in range(12):
        out = run_child(script, tmp_path, timeout=180)
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == {"stuck": 0}


def test_ctrl_c_stops_a_long_bookmark_walk(tmp_path):
    """Thousands of profiles share one large bookmarks file without a single bookmark: the walk would
    parse for a minute. Ctrl-C raises KeyboardInterrupt, and once it has, the process uses no more
    CPU: the walk stopped, it does not go on behind the exception."""
    folders = ",".join(['{"children":[]}'] * 200_000)
    shared = tmp_path / "Bookmarks"
    shared.write_text('{"roots":{"bookmark_bar":{"children":[%s]}}}' % folders)
    base = tmp_path / ".config/chromium"
    for i in range(3000):
        (base / f"Profile {i}").mkdir(parents=True)
        os.link(shared, base / f"Profile {i}/Bookmarks")
    out = run_child(quiet_after_ctrl_c("gax_runtime.GaxRuntime().bookmarks_list()"), tmp_path)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["outcome"] == "interrupted", report
    assert report["cpu_after"] < 0.25, report

