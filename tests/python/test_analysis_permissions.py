"""The permission, skill-trust and planner functions: classification and gate rows, the approval
ledger at the caller's path (owner-private, never through a link, only a missing file is empty),
tier spellings, and the planner's ranking."""
import json
import os
import re

import pytest

import gax_runtime as g
from analysis_fixtures import TS, proposal, tool

READ = tool("a", "read_file", parameters={"path": "/tmp/x"})
SHELL = tool("b", "shell", parameters={"command": "rm -rf /"}, reversibility="compensable")
WRITE = {"id": "c", "type": "state_write", "parameters": {"key": "k", "value": 1}}
P = proposal([READ, SHELL, WRITE])
SHELL_ACTION = json.dumps({"id": "b", "type": "tool_call", "tool": "shell", "parameters": {"command": "rm -rf /"}})
FP_SHELL = 'tool_call|shell|{"command":"rm -rf /"}'

CLASSIFIED = (
    '[{"action_id":"a","missing_compensation":false,"required_tier":"sandbox_edit","reversibility":"reversible",'
    '"tool":"read_file"},{"action_id":"b","missing_compensation":true,"required_tier":"full_access",'
    '"reversibility":"irreversible","tool":"shell"},{"action_id":"c","missing_compensation":false,'
    '"required_tier":"sandbox_edit","reversibility":"reversible","tool":null}]')


def rows(granted, shell_row):
    return ('[{"action_id":"a","decision":"allow","fingerprint":"tool_call|read_file|{\\"path\\":\\"/tmp/x\\"}",'
            '"granted":"%s","required":"sandbox_edit","reversibility":"reversible"},%s,{"action_id":"c",'
            '"decision":"allow","fingerprint":"state_write|-|{\\"key\\":\\"k\\",\\"value\\":1}","granted":"%s",'
            '"required":"sandbox_edit","reversibility":"reversible"}]' % (granted, shell_row, granted))


NEEDS_SHELL = ('{"action_id":"b","decision":"needs_approval","fingerprint":"tool_call|shell|{\\"command\\":\\"rm -rf '
               '/\\"}","granted":"%s","reason":"full_access actions require human approval before execution",'
               '"required":"full_access","reversibility":"irreversible"}')
DENY_SHELL = ('{"action_id":"b","decision":"deny","fingerprint":"tool_call|shell|{\\"command\\":\\"rm -rf /\\"}",'
              '"reason":"previously rejected by rev (no)","required":"full_access","reversibility":"irreversible"}')
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00"


@pytest.fixture
def ledger(tmp_path):
    return str(tmp_path / "private" / "ledger.jsonl")


def test_classify_rows():
    assert g.permission_classify(P) == CLASSIFIED
    assert g.permission_classify(proposal([])) == "[]"


@pytest.mark.parametrize("spelling,canonical", [("edit", "sandbox_edit"), ("sandbox", "sandbox_edit"),
                                                ("sandbox_edit", "sandbox_edit"), ("full", "full_access")])
def test_evaluate_rows_under_tier_spellings(spelling, canonical):
    assert g.permission_evaluate(P, spelling) == rows(canonical, NEEDS_SHELL % canonical)


def test_evaluate_with_a_missing_ledger_behaves_as_without_and_creates_nothing(ledger):
    assert g.permission_evaluate(P, "edit", ledger) == g.permission_evaluate(P, "edit")
    assert not os.path.exists(os.path.dirname(ledger))


def test_recorded_rejection_denies_and_lines_are_appended(ledger):
    rec = g.permission_record_decision(SHELL_ACTION, False, "rev", "no", ledger)
    assert re.fullmatch(r'\{"fingerprint":"tool_call\|shell\|\{\\"command\\":\\"rm -rf /\\"\}","required_tier":'
                        r'"full_access","decision":"rejected","reviewer":"rev","reason":"no","evidence":null,'
                        r'"decided_at":"' + STAMP + r'"\}', rec), rec
    assert g.permission_evaluate(P, "full", ledger) == rows("full_access", DENY_SHELL)
    rec2 = g.permission_record_for_fingerprint("anything at all", "full", True, "rev", "ok", ledger, "ev")
    assert re.fullmatch(r'\{"fingerprint":"anything at all","required_tier":"full_access","decision":"approved",'
                        r'"reviewer":"rev","reason":"ok","evidence":"ev","decided_at":"' + STAMP + r'"\}', rec2), rec2
    with open(ledger) as f:
        assert f.read() == rec + "\n" + rec2 + "\n"
    # Owner-private: the file 0600 in a 0700 directory.
    assert os.stat(ledger).st_mode & 0o777 == 0o600
    assert os.stat(os.path.dirname(ledger)).st_mode & 0o777 == 0o700


def test_an_approval_lets_the_action_through(ledger):
    g.permission_record_decision(SHELL_ACTION, True, "rev", "fine", ledger)
    row = json.loads(g.permission_evaluate(P, "full", ledger))[1]
    assert row == {"action_id": "b", "decision": "allow", "fingerprint": FP_SHELL, "granted": "full_access",
                   "required": "full_access", "reversibility": "irreversible"}


def test_an_invalid_tier_fails_before_the_ledger_is_touched(ledger):
    with pytest.raises(ValueError, match=re.escape("invalid tier 'Full' (expected read_only|sandbox_edit|"
                                                   "full_access)")):
        g.permission_record_for_fingerprint("f", "Full", True, "r", "x", ledger)
    assert not os.path.exists(os.path.dirname(ledger))


def private_ledger(tmp_path, text=""):
    d = tmp_path / "priv"
    d.mkdir(mode=0o700)
    f = d / "ledger.jsonl"
    f.write_text(text)
    f.chmod(0o600)
    return f


def test_a_ledger_reached_through_a_symlink_is_refused(tmp_path):
    real = private_ledger(tmp_path)
    link = tmp_path / "priv" / "link.jsonl"
    link.symlink_to(real)
    for call in (lambda: g.permission_evaluate(P, "full", str(link)),
                 lambda: g.permission_record_decision(SHELL_ACTION, True, "r", "x", str(link))):
        with pytest.raises(ValueError, match=re.escape(f"could not open ledger '{link}': ")):
            call()
    assert real.read_text() == ""


def test_evaluating_changes_no_permission_and_a_decision_never_re_modes_the_folder(tmp_path):
    f = private_ledger(tmp_path)
    f.chmod(0o644)
    f.parent.chmod(0o755)
    g.permission_evaluate(P, "full", str(f))
    assert os.stat(f).st_mode & 0o777 == 0o644
    assert os.stat(f.parent).st_mode & 0o777 == 0o755
    # A decision writes: the file is made private, the folder it did not create is left as it is.
    g.permission_record_decision(SHELL_ACTION, False, "rev", "no", str(f))
    assert os.stat(f).st_mode & 0o777 == 0o600
    assert os.stat(f.parent).st_mode & 0o777 == 0o755
    # A folder other users can write is refused, for reading and writing alike, and left alone.
    f.parent.chmod(0o775)
    for call in (lambda: g.permission_evaluate(P, "full", str(f)),
                 lambda: g.permission_record_decision(SHELL_ACTION, True, "r", "x", str(f))):
        with pytest.raises(ValueError, match=re.escape(f"could not open ledger '{f}': private directory is "
                                                       "writable by other users")):
            call()
    assert os.stat(f.parent).st_mode & 0o777 == 0o775


def test_an_unreadable_ledger_is_an_error_not_an_empty_ledger(tmp_path):
    f = private_ledger(tmp_path)
    f.write_bytes(b"\xff\xfe not utf-8\n")
    with pytest.raises(ValueError, match=re.escape(f"could not open ledger '{f}': ")):
        g.permission_evaluate(P, "full", str(f))
    # A directory in the ledger's place is refused too.
    with pytest.raises(ValueError, match="could not open ledger"):
        g.permission_evaluate(P, "full", str(tmp_path / "priv"))


def test_torn_and_foreign_lines_are_skipped(tmp_path):
    rejected = ('{"fingerprint":%s,"required_tier":"full_access","decision":"rejected","reviewer":"rev",'
                '"reason":"no","evidence":null,"decided_at":"2026-01-01T00:00:00+00:00"}' % json.dumps(FP_SHELL))
    f = private_ledger(tmp_path, "garbage\n\n" + rejected + "\n{\"fingerprint\":")
    assert g.permission_evaluate(P, "full", str(f)) == rows("full_access", DENY_SHELL)


def test_skill_deployment():
    assert g.gate_skill_deployment("{}", "read") == (
        '{"trust":"untrusted","ceiling":null,"granted":null,"outcome":"deny","reason":"skill is Untrusted: deployment '
        'denied (unsigned/unscanned, vulnerable, or degraded provenance)"}')
    official = '{"signed":true,"signer_trusted":true,"scanned":true,"source":"official"}'
    assert g.gate_skill_deployment(official, "full") == (
        '{"trust":"official","ceiling":"full_access","granted":"full_access","outcome":"allow","reason":"skill is '
        'Official: granted full_access (\u2264 full_access ceiling)"}')
    assert "Advisory" in g.gate_skill_deployment.__doc__ and "verifies none" in g.gate_skill_deployment.__doc__


RANKED = (
    '[{"index":1,"score":0.9697250000000001,"validity":1.0,"cost_efficiency":0.8486250000000001,"error_count":0,'
    '"warning_count":0,"action_count":0,"tool_call_count":0,"parallelism_levels":0,"valid":true,"state_keys_written":0,'
    '"has_write_conflicts":false,"historical_confidence":1.0,"token_estimate":22,"quality_per_token":0.04407840909090909,'
    '"outcome_value":0.0},{"index":0,"score":0.0,"validity":0.0,"cost_efficiency":0.8285625000000001,"error_count":1,'
    '"warning_count":0,"action_count":3,"tool_call_count":2,"parallelism_levels":1,"valid":false,'
    '"state_keys_written":1,"has_write_conflicts":false,"historical_confidence":1.0,"token_estimate":263,'
    '"quality_per_token":0.0,"outcome_value":0.0}]')


def test_rank_proposals():
    cands = "[%s,%s]" % (P, '{"id":"q","timestamp":"%s","actions":[]}' % TS)
    assert g.rank_proposals(cands) == RANKED
    assert g.rank_proposals(cands, None, 0.2) == RANKED
    assert g.rank_proposals("[]") == "[]"
    # An empty tool list is a registry with no tools, not "no registry".
    one = "[%s]" % proposal([tool("a", "echo")])
    assert json.loads(g.rank_proposals(one, []))[0]["error_count"] == 1
    assert json.loads(g.rank_proposals(one))[0]["error_count"] == 0


ERRORS = [
    ("permission_classify", ("",), "invalid proposal JSON: EOF while parsing a value at line 1 column 0"),
    ("permission_evaluate", ("x", "Full"), "invalid proposal JSON: "),
    ("permission_evaluate", (P, "READ_ONLY"), "invalid tier 'READ_ONLY' (expected read_only|sandbox_edit|full_access)"),
    ("permission_evaluate", (P, ""), "invalid tier '' (expected read_only|sandbox_edit|full_access)"),
    ("permission_record_decision", ("{}", True, "r", "x", "/nonexistent/l"), "invalid action JSON: "),
    ("gate_skill_deployment", ('{"source":"mars"}', "read"), "invalid provenance JSON: unknown variant `mars`"),
    ("gate_skill_deployment", ("{}", "root"),
     "invalid requested_tier 'root' (expected read_only|sandbox_edit|full_access)"),
    ("rank_proposals", ("[",), "EOF while parsing a list at line 1 column 1"),
    ("rank_proposals", ("[1]",), "invalid type: integer `1`, expected struct ActionProposal at line 1 column 2"),
    ("rank_proposals", ("{}",), "invalid type: map, expected a sequence at line 1 column 0"),
]


@pytest.mark.parametrize("name,args,message", ERRORS, ids=[f"{c[0]}-{i}" for i, c in enumerate(ERRORS)])
def test_labelled_errors(name, args, message):
    with pytest.raises(ValueError) as e:
        getattr(g, name)(*args)
    assert str(e.value).startswith(message), str(e.value)


@pytest.mark.parametrize("mode", [0o1777, 0o777, 0o1755])
def test_a_ledger_in_a_shared_directory_is_refused_and_the_directory_left_alone(tmp_path, mode):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    path = str(shared / "ledger.jsonl")
    for call in (lambda: g.permission_evaluate(P, "full", path),
                 lambda: g.permission_record_decision(SHELL_ACTION, True, "r", "x", path),
                 lambda: g.permission_record_for_fingerprint("f", "full", True, "r", "x", path)):
        with pytest.raises(ValueError, match=re.escape(f"could not open ledger '{path}': its directory '{shared}' is "
                                                       "shared (world-writable or sticky)")):
            call()
    assert os.stat(shared).st_mode & 0o7777 == mode
    assert os.listdir(shared) == []
