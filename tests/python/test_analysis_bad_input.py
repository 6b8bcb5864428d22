"""Bad input for every analysis function: malformed and mistyped JSON, wrong Python types, NaN and
huge numbers, deep nesting and very large inputs. Each gets its own exception type with the
labelled text, and the interpreter goes on working."""
import json
import math
import os
import tempfile

import pytest

import gax_runtime as g
from analysis_fixtures import EFFECTS, TS, proposal, tool

P = EFFECTS
ACTION = json.dumps({"id": "a", "type": "tool_call", "tool": "echo"})
REPORT_I = '{"safe":true,"commit_blocked":[],"violations":[]}'
DECISION_I = '{"action":"allow","blocked":[],"needs_approval":[],"reason":"r"}'
REPORT_F = '{"safe":true,"violations":[]}'
REPORT_C = '{"level":"l4","serializable":true,"anomalies":[]}'
GRAPH = '{"entry":"a"}'
MUT = ('{"id":"m1","contract":{"component":"retry_config","target_failure":"f","predicted_improvement":"p",'
       '"invariants":[],"falsifying_eval":"e","rollback":"r"},"rationale":"x","patch":{"max_retries":5}}')
CONFIG = '{"max_retries":1,"retry_backoff_ms":100,"planning_max_replans":2}'
CASCADE = '{"confidence_target":0.9,"budget":1,"tiers":[]}'
# Where a recording call would write if one unexpectedly went through.
LEDGER = os.path.join(tempfile.mkdtemp(prefix="gax-bad-input-"), "never", "ledger.jsonl")


def J(label):
    """A JSON argument whose faults read "invalid {label} JSON: ..."."""
    return ("json", "invalid %s JSON: " % label)


RAW = ("json", "")           # read with the reader's text alone
TEXT = ("str", None)         # plain text, never parsed
JSONL = ("jsonl", None)      # JSON Lines: bad lines are data, not errors
BOOL, U64, F64, NAMES = ("bool", None), ("u64", None), ("f64", None), ("list", None)

# name -> [(parameter, kind, a good value)], in signature order.
SIGS = {
    "verify": [("proposal_json", J("proposal"), P), ("initial_state_json", J("state"), "{}"),
               ("tool_names", NAMES, ["echo"]), ("max_actions", U64, 30),
               ("tool_schemas_json", J("tool schemas"), "[]")],
    "simulate": [("proposal_json", J("proposal"), P), ("initial_state_json", J("state"), "{}")],
    "simulate_monte_carlo": [("proposal_json", J("proposal"), P), ("initial_state_json", J("state"), "{}"),
                             ("tool_success_rates_json", J("tool success rates"), "{}"),
                             ("goal_json", J("goal"), '{"kind":"plan_achieved"}'),
                             ("config_json", J("monte carlo config"), '{"trials":5}')],
    "optimize": [("proposal_json", J("proposal"), P)],
    "equivalent": [("p1_json", J("proposal1"), P), ("p2_json", J("proposal2"), P)],
    "transaction_check": [("proposal_json", J("proposal"), P), ("versions_json", J("versions"), "{}"),
                          ("state_json", J("state"), "{}")],
    "transaction_check_with_predictions": [("proposal_json", J("proposal"), P),
                                           ("predictions_json", J("predictions"), "{}"),
                                           ("versions_json", J("versions"), "{}"), ("state_json", J("state"), "{}")],
    "cwm_score": [("transitions_json", J("transitions"), "[]"), ("predictions_json", J("predictions"), "[]")],
    "cwm_transitions_from_events": [("events_jsonl", JSONL, ""), ("initial_state_json", J("initial_state"), "{}"),
                                    ("actions_json", J("actions"), "{}")],
    "simulate_with_predictions": [("proposal_json", J("proposal"), P), ("predictions_json", J("predictions"), "{}"),
                                  ("min_accuracy", F64, 0.5), ("initial_state_json", J("initial_state"), "{}")],
    "check_plan": [("request_json", J("request"), "{}")],
    "evaluate_goal": [("request_json", J("request"), '{"condition":{"kind":"plan_achieved"}}')],
    "check_intent": [("request_json", J("request"), "{}")],
    "check_intent_plan": [("request_json", J("request"), "{}")],
    "gate_intent": [("report_json", J("report"), REPORT_I), ("gate_policy_json", J("gate policy"), "{}")],
    "enforce_intent": [("decision_json", J("decision"), DECISION_I), ("approvals_json", J("approvals"), "[]")],
    "check_information_flow": [("proposal_json", J("proposal"), P), ("labels_json", J("labels"), "{}"),
                               ("policy_json", J("policy"), "{}")],
    "gate_information_flow": [("report_json", J("report"), REPORT_F), ("gate_policy_json", J("gate policy"), "{}")],
    "enforce_information_flow": [("decision_json", J("decision"), DECISION_I), ("approvals_json", J("approvals"), "[]")],
    "analyze_concurrency": [("ops_json", J("ops"), "[]")],
    "gate_concurrency": [("report_json", J("report"), REPORT_C),
                         ("policy_json", J("policy"), '{"abort_at_or_below":"l0","require_approval_at_or_below":"l1"}')],
    "verify_workflow_graph": [("graph_json", J("graph"), GRAPH)],
    "check_workflow_policies": [("graph_json", J("graph"), GRAPH), ("policies_json", J("policies"), "[]")],
    "permission_classify": [("proposal_json", J("proposal"), P)],
    "permission_evaluate": [("proposal_json", J("proposal"), P), ("granted_tier", TEXT, "read"),
                            ("ledger_path", TEXT, None)],
    "permission_record_decision": [("action_json", J("action"), ACTION), ("approve", BOOL, True),
                                   ("reviewer", TEXT, "r"), ("reason", TEXT, "x"),
                                   ("ledger_path", TEXT, LEDGER),
                                   ("evidence", TEXT, None)],
    "permission_record_for_fingerprint": [("fingerprint", TEXT, "f"), ("required_tier", TEXT, "read"),
                                          ("approve", BOOL, True), ("reviewer", TEXT, "r"), ("reason", TEXT, "x"),
                                          ("ledger_path", TEXT, LEDGER),
                                          ("evidence", TEXT, None)],
    "gate_skill_deployment": [("provenance_json", J("provenance"), "{}"), ("requested_tier", TEXT, "read")],
    "rank_proposals": [("candidates_json", RAW, "[]"), ("tools", NAMES, None), ("cost_weight", F64, None)],
    "cascade_decide": [("current_confidence", F64, 0.5), ("policy_json", J("policy"), CASCADE)],
    "utility_rank": [("candidates_json", J("candidates"), "[]"), ("exploration", F64, 1.0),
                     ("utility_weight", F64, 0.5)],
    "maintenance_decide": [("input_json", J("input"), "{}")],
    "memory_system_diagnose": [("stats_json", J("stats"), "{}")],
    "plan_context_eviction": [("episodes_json", J("episodes"), "[]"), ("budget", U64, 10)],
    "plan_evolution": [("request_json", J("request"), "{}")],
    "harness_metrics": [("events_jsonl", JSONL, "")],
    "diagnose_harness_interventions": [("events_jsonl", JSONL, ""), ("min_occurrences", U64, 2)],
    "evolution_diagnose": [("metrics_json", J("harness metrics"), "{}"), ("config_json", J("evolution config"), "{}")],
    "evolution_evaluate": [("mutation_json", J("mutation"), MUT), ("baseline_json", J("baseline metrics"), "{}"),
                           ("candidate_json", J("candidate metrics"), "{}"),
                           ("config_json", J("evolution config"), "{}")],
    "evolution_apply": [("config_json", J("config"), CONFIG), ("mutation_json", J("mutation"), MUT),
                        ("decision_json", J("decision"), '{"decision":"promote","reason":"ok"}'),
                        ("human_approved", BOOL, False)],
    "crdt_merge": [("replicas_json", J("replicas"), "[]")],
    "crdt_merge_claims": [("registries_json", J("registries"), "[]")],
    "crdt_export": [("snapshot_json", J("snapshot"), "{}"), ("versions_json", J("versions"), "{}"),
                    ("replica", TEXT, "dev")],
    "verify_tool_receipts": [("claims_json", J("claims"), "[]"), ("receipts_json", J("receipts"), "[]"),
                             ("window_complete", BOOL, True)],
}

# Nothing any of these functions reads as a whole argument: not JSON, a bare scalar, a torn
# document, trailing text, non-finite literals, an out-of-range number, nesting past the reader's limit.
MALFORMED = ["", "   ", "{", "[1,", "nul", "NaN", "-Infinity", '{"a":1} x', "1e999", "18446744073709551616", "true",
             '"text"', "[" * 100000, "[" * 5000 + "]" * 5000]


def call(name, **override):
    kwargs = {p: good for p, _, good in SIGS[name] if good is not None}
    kwargs.update(override)
    return getattr(g, name)(**kwargs)


def test_the_table_covers_every_analysis_function_and_matches_signatures():
    assert len(SIGS) == 44
    for name, params in SIGS.items():
        sig = getattr(g, name).__text_signature__
        assert sig.startswith("(" + params[0][0]), (name, sig)
        assert [p for p, _, _ in params] == [s.strip().split("=")[0] for s in sig[1:-1].split(",")], name


JSON_CASES = [(n, p, kind[1], bad) for n, ps in SIGS.items() for p, kind, _ in ps if kind[0] == "json"
              for bad in MALFORMED]


@pytest.mark.parametrize("name,param,prefix,bad", JSON_CASES,
                         ids=[f"{n}-{p}-{i % len(MALFORMED)}" for i, (n, p, _, _) in enumerate(JSON_CASES)])
def test_malformed_json_is_a_labelled_value_error(name, param, prefix, bad, tmp_path):
    if name.startswith("permission_record"):
        call_kw = {"ledger_path": str(tmp_path / "l" / "ledger")}
    else:
        call_kw = {}
    with pytest.raises(ValueError) as e:
        call(name, **{param: bad}, **call_kw)
    msg = str(e.value)
    assert msg.startswith(prefix), msg
    assert " at line " in msg, msg
    # Nothing was recorded for a call that failed.
    assert not (tmp_path / "l").exists()


JSONL_CASES = [(n, p) for n, ps in SIGS.items() for p, kind, _ in ps if kind[0] == "jsonl"]


@pytest.mark.parametrize("name,param", JSONL_CASES)
def test_malformed_event_lines_are_data(name, param):
    text = "\n".join(b for b in MALFORMED[:12]) + "\n" + "[" * 100000
    out = json.loads(call(name, **{param: text}))
    if name != "cwm_transitions_from_events":
        assert out["parse_errors"] > 0
    else:
        assert out == []


WRONG_TYPES = {
    "json": [(5, TypeError, "must be str, not int"), (b"{}", TypeError, "must be str, not bytes"),
             ({}, TypeError, "must be str, not dict")],
    "jsonl": [(5, TypeError, "must be str, not int"), (b"", TypeError, "must be str, not bytes")],
    "str": [(5, TypeError, "must be str, not int"), (["r"], TypeError, "must be str, not list")],
    "bool": [(1, TypeError, "must be bool, not int"), (None, TypeError, "must be bool, not None"),
             ("yes", TypeError, "must be bool, not str")],
    "u64": [(-1, OverflowError, ""), (2 ** 64, OverflowError, ""), (1.5, TypeError, ""), ("3", TypeError, "")],
    "f64": [("0.5", TypeError, "must be real number, not str"), (10 ** 400, OverflowError, "")],
    "list": [("echo", TypeError, "must be a sequence of str, not str"), (["ok", 1], TypeError, "item 1 must be str")],
}
TYPE_CASES = [(n, p, v, exc, text) for n, ps in SIGS.items() for p, kind, _ in ps
              for v, exc, text in WRONG_TYPES[kind[0]]]


@pytest.mark.parametrize("name,param,value,exc,text", TYPE_CASES,
                         ids=[f"{n}-{p}-{i}" for i, (n, p, *_rest) in enumerate(TYPE_CASES)])
def test_wrong_python_types(name, param, value, exc, text):
    with pytest.raises(exc) as e:
        call(name, **{param: value})
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{param}': "), str(e.value)
    assert text in str(e.value)


REQUIRED = [(n, ps[0][0]) for n, ps in SIGS.items()]


@pytest.mark.parametrize("name,param", REQUIRED)
def test_none_and_missing_for_a_required_argument(name, param):
    with pytest.raises(TypeError):
        call(name, **{param: None})
    kwargs = {p: good for p, _, good in SIGS[name] if good is not None and p != param}
    with pytest.raises(TypeError, match="missing 1 required positional argument|required argument"):
        getattr(g, name)(**kwargs)


def test_lone_surrogates_raise_unicode_errors():
    with pytest.raises(UnicodeEncodeError):
        g.check_plan('{"initial":["\ud800"]}')


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1e308])
def test_non_finite_floats_pass_through_and_come_back_as_null_or_numbers(value):
    out = json.loads(g.cascade_decide(value, CASCADE))
    assert set(out) >= {"decision", "confidence"}
    ranked = json.loads(g.utility_rank('[{"id":"a","relevance":0.5}]', value, value))
    assert ranked[0]["id"] == "a"
    assert json.loads(g.simulate_with_predictions(P, '{"a":{"effects":{"m":5},"accuracy":0.9}}', value))["k"] == 2
    assert json.loads(g.rank_proposals("[]", None, value)) == []


def test_a_nan_result_is_written_as_null():
    out = g.cascade_decide(math.nan, CASCADE)
    assert '"confidence":null' in out


def test_huge_numbers_inside_json():
    with pytest.raises(ValueError, match="invalid versions JSON: "):
        g.transaction_check(P, '{"k":18446744073709551616}')
    assert g.transaction_check(P, '{"k":18446744073709551615}').startswith('{"consistent":')
    with pytest.raises(ValueError, match="invalid budget|invalid episodes JSON: "):
        g.plan_context_eviction('[{"id":"e","kind":"observation","tokens":1e400}]', 5)
    assert g.simulate(P, '{"big":1e308,"neg":-0.0}') == '{"big":1e308,"k":2,"neg":-0.0}'


def big_proposal(n):
    return proposal([tool(f"a{i}", f"t{i % 7}", expected_effects={f"k{i}": i}, state_dependencies=[f"k{i - 1}"]
                          if i else []) for i in range(n)])


def test_very_large_inputs_are_analysed_and_the_interpreter_goes_on():
    big = big_proposal(5000)
    report = json.loads(g.verify(big, max_actions=10000))
    assert len(report["simulated_state"]) == 5000
    assert json.loads(g.check_information_flow(big, "{}")) == {"safe": True, "violations": []}
    ops = json.dumps([{"id": f"o{i}", "write_set": [f"k{i}"]} for i in range(5000)])
    assert json.loads(g.analyze_concurrency(ops))["anomalies"] == []
    # A 20 MB string of garbage is one ValueError, no more.
    with pytest.raises(ValueError, match="invalid proposal JSON: "):
        g.verify("x" * (20 << 20))
    assert g.simulate(proposal([])) == "{}"


def test_no_bad_call_recorded_anything():
    assert not os.path.exists(os.path.dirname(LEDGER))


DEEP = "[" * 200000 + "]" * 200000


@pytest.mark.parametrize("name,args,prefix", [
    ("simulate", (P, '{"a":%s}' % DEEP), "invalid state JSON: recursion limit exceeded"),
    ("crdt_merge", ('[{"k":{"value":%s,"version":1,"replica":"a"}}]' % DEEP,),
     "invalid replicas JSON: recursion limit exceeded"),
    ("cwm_score", ("[]", "[%s]" % DEEP), "invalid predictions JSON: recursion limit exceeded"),
    ("crdt_export", ('{"k":%s}' % DEEP, "{}", "r"), "invalid snapshot JSON: recursion limit exceeded"),
])
def test_values_nested_past_the_limit_are_refused_not_recursed(name, args, prefix):
    with pytest.raises(ValueError) as e:
        getattr(g, name)(*args)
    assert str(e.value).startswith(prefix), str(e.value)
