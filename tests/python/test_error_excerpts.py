"""Errors quote what a caller handed in only as a short excerpt: a 4 MiB argument gives a message of
a few hundred bytes, cut at a character boundary and marked with an ellipsis, whichever entry and
whichever layer (argument JSON, names and ids, paths) refused it."""
import json

import pytest

import gax_runtime as g

BIG = "Q" * (4 << 20)
AS_JSON = json.dumps(BIG)  # a JSON text where an object or a list is expected
AS_KEY = json.dumps({BIG: 1})  # an unknown member name
# A path as long as the system takes (components of 200 bytes), naming nothing.
LONG_PATH = "/nonexistent/" + "/".join(["Q" * 200] * 18)
# The longest error text any of these may give: the fixed words around an excerpt.
LIMIT = 1024


@pytest.fixture
def isolated(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("GAX_HOME", str(tmp_path / "gax"))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "cfg"))
    return tmp_path


CASES = [
    # Argument JSON refused by the reader: the value or member name is quoted.
    ("check_plan", lambda rt: g.check_plan(AS_JSON), ValueError),
    ("run_task", lambda rt: g.run_task(AS_JSON), ValueError),
    ("crdt_merge", lambda rt: g.crdt_merge(AS_JSON), ValueError),
    ("enroll_speaker", lambda rt: g.enroll_speaker("x", AS_JSON), RuntimeError),
    ("vision_ocr", lambda rt: g.vision_ocr(AS_JSON), RuntimeError),
    ("local_notification", lambda rt: g.local_notification(AS_JSON), RuntimeError),
    ("schedule_task", lambda rt: g.schedule_task(AS_JSON), RuntimeError),
    ("mail_messages", lambda rt: rt.mail_messages(AS_JSON), RuntimeError),
    ("calendar_create_event", lambda rt: rt.calendar_create_event(AS_JSON), RuntimeError),
    ("permission_status (member name)", lambda rt: rt.permission_status(AS_KEY), RuntimeError),
    # Names, ids and labels refused or not found.
    ("agents_remove", lambda rt: g.agents_remove(AS_JSON), RuntimeError),
    ("agents_stop", lambda rt: g.agents_stop(BIG), RuntimeError),
    ("agents_stop signal", lambda rt: g.agents_stop("a", signal=BIG), RuntimeError),
    ("agents_wait targets", lambda rt: g.agents_wait("a", targets_json=json.dumps([BIG])), RuntimeError),
    ("agents_invoke_external", lambda rt: g.agents_invoke_external(BIG, "task"), RuntimeError),
    ("agent_heartbeat", lambda rt: g.agent_heartbeat(AS_JSON), RuntimeError),
    ("remove_enrollment", lambda rt: g.remove_enrollment(BIG), RuntimeError),
    ("transcribe_stream_push", lambda rt: g.transcribe_stream_push(BIG, b"\0\0"), RuntimeError),
    ("mail_message_body", lambda rt: rt.mail_message_body(BIG), RuntimeError),
    ("permission_status", lambda rt: rt.permission_status(BIG), RuntimeError),
    # Paths.
    ("list_paused_workflows", lambda rt: g.list_paused_workflows(BIG), RuntimeError),
    ("vision_ocr path", lambda rt: g.vision_ocr(json.dumps({"image_path": LONG_PATH})), RuntimeError),
]


@pytest.mark.parametrize("name,call,error", CASES, ids=[c[0] for c in CASES])
def test_a_huge_argument_is_quoted_as_a_short_excerpt(isolated, name, call, error):
    rt = g.GaxRuntime()
    with pytest.raises(error) as raised:
        call(rt)
    text = str(raised.value)
    assert len(text.encode()) < LIMIT, (name, len(text), text[:200])
    assert "QQQQ" in text, (name, text)  # the excerpt is there, only shortened


def test_the_excerpt_is_cut_at_a_character_boundary(isolated):
    # Two-byte characters: a cut in the middle of one would leave half a character.
    with pytest.raises(RuntimeError) as raised:
        g.agents_stop("é" * (1 << 20))
    text = str(raised.value)
    assert len(text.encode()) < LIMIT
    assert "é…" in text and "\ufffd" not in text, text
