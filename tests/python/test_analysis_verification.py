"""The verification and simulation functions: each good call's whole JSON result (key order and
number forms included), the defaults the module applies, and the labelled errors."""
import json

import pytest

import gax_runtime as g
from analysis_fixtures import EFFECTS, EMPTY, TS, WRITERS, proposal, tool

WW_K = ('{"kind":"write_write","key":"%s","actions":["a","b"],"explanation":"actions \'a\' and \'b\' both write '
        '\'%s\' with no ordering dependency \u2014 last-writer-wins is nondeterministic","resolution":"declare an '
        'ordering (add the writer\'s key to the other action\'s state_dependencies), split into distinct keys, or '
        'define a semantic merge for this key"}')

EMPTY_VERIFY_WITH_SCHEMAS = (
    '{"conflicts":[],"evidence":{"assumptions":["supplied initial-state values are accurate","tool implementations '
    'honor their declared effects and side effects"],"checks":[{"cannot_verify":"per-action cost, wall-clock time, or '
    'memory at runtime","findings":0,"name":"resource_bounds","ran":true,"tier":"decision_procedure","verifies":"action '
    'count is within the limit (30)"},{"cannot_verify":"semantically redundant calls with differing arguments",'
    '"findings":0,"name":"loop_detection","ran":true,"tier":"heuristic","verifies":"no identical tool call is repeated '
    'enough to look like a loop"},{"cannot_verify":"preconditions over keys whose values are only known at runtime",'
    '"findings":0,"name":"preconditions","ran":true,"tier":"decision_procedure","verifies":"declared preconditions hold '
    'against the statically-known state"},{"cannot_verify":"undeclared reads \u2014 state a tool consumes without '
    'listing it","findings":0,"name":"state_dependencies","ran":true,"tier":"decision_procedure","verifies":"each '
    'declared state dependency is produced before it is read"},{"cannot_verify":"whether the registered tool behaves as '
    'its name/description implies","findings":0,"name":"tool_existence","ran":true,"tier":"decision_procedure",'
    '"verifies":"every tool_call names a registered tool"},{"cannot_verify":"value-level constraints beyond '
    'type/required (ranges, formats, cross-field)","findings":0,"name":"param_schema","ran":true,"tier":'
    '"decision_procedure","verifies":"tool_call parameters match the registered JSON Schema (types + required)"},'
    '{"cannot_verify":"whether the named compensation actually undoes the effect \u2014 that it is the right inverse, '
    'and that it will still work later","findings":0,"name":"compensation_resolution","ran":true,"tier":'
    '"decision_procedure","verifies":"a declared compensation names a registered tool or an action in this proposal, '
    'and a `compensable` action declares one at all"},{"cannot_verify":"semantic conflicts \u2014 two actions whose '
    'effects are logically incompatible","findings":0,"name":"write_conflicts","ran":true,"tier":"decision_procedure",'
    '"verifies":"concurrent writers to the same key declare an ordering dependency"}],"confidence":1.0,'
    '"residual_risks":[],"untested_regions":[]},"execution_levels":[],"issues":[],"simulated_state":{},"valid":true}')

MC_EMPTY = ('{"trials":1000,"seed":910022485546699937,"p_goal_reached":null,"goal_underivable_conditions":[],'
            '"p_all_effects_landed":1.0,"tool_calls":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},'
            '"actions_executed":{"mean":0.0,"min":0,"p50":0,"p95":0,"max":0},"state_distribution":[],'
            '"action_outcomes":[]}')

EVENTS = "\r\n".join([
    '{"kind":"state_changed","action_id":"a","data":{"changes":{"a":1}},"timestamp":"%s"}' % TS,
    "not json",
    "   ",
    '{"kind":"state_changed","action_id":"zz","data":{"changes":{"b":null}},"timestamp":"%s"}' % TS,
    '{"kind":"state_changed","data":{"changes":[1]},"timestamp":"%s"}' % TS,
    '{"kind":"run_started","data":{"changes":{"c":1}},"timestamp":"%s"}' % TS,
    '{"kind":"state_changed","data":{"changes":{"c":2.5}},"timestamp":"%s"}' % TS,
])

GOOD = [
    # The report is one generic object: sorted keys at every level.
    ("verify", (EMPTY,), {"tool_schemas_json": '[{"name":"t"}]'}, EMPTY_VERIFY_WITH_SCHEMAS),
    ("simulate", (EFFECTS,), {}, '{"k":2}'),
    ("simulate", (EFFECTS, '{"z":[1.5,{"b":1,"a":2}]}'), {}, '{"k":2,"z":[1.5,{"a":2,"b":1}]}'),
    ("simulate_monte_carlo", (EMPTY,), {}, MC_EMPTY),
    ("simulate_monte_carlo", (EMPTY,), {"config_json": "{}"}, MC_EMPTY),
    ("simulate_monte_carlo", (EFFECTS, None, '{"echo":0.9}', None, '{"trials":10}'), {},
     '{"trials":10,"seed":910022485546699937,"p_goal_reached":null,"goal_underivable_conditions":[],'
     '"p_all_effects_landed":0.9,"tool_calls":{"mean":2.0,"min":2,"p50":2,"p95":2,"max":2},"actions_executed":'
     '{"mean":1.9,"min":1,"p50":2,"p95":2,"max":2},"state_distribution":[{"key":"k","p_present":1.0,"values":'
     '[{"value":2,"probability":1.0}]}],"action_outcomes":[{"action_id":"a","p_rejected":0.0,"p_failed":0.1,'
     '"p_effects_landed":0.9,"mean_blast_radius":0.0},{"action_id":"b","p_rejected":0.0,"p_failed":0.0,'
     '"p_effects_landed":1.0,"mean_blast_radius":0.0}]}'),
    ("optimize", (proposal([tool("a", "echo", state_dependencies=["nowhere"])]),), {},
     '{"id":"p1","source":"t","actions":[{"id":"a","type":"tool_call","tool":"echo","parameters":{},'
     '"preconditions":[],"expected_effects":{},"state_dependencies":[],"read_set":[],"write_set":[],"assumptions":[],'
     '"invocation_mode":"one_shot","reversibility":"irreversible","idempotent":false,"max_retries":3,'
     '"failure_behavior":"abort","metadata":{}}],"timestamp":"2026-01-01T00:00:00Z","context":{}}'),
    ("transaction_check", (WRITERS,), {}, '{"consistent":false,"conflicts":[%s]}' % (WW_K % ("k", "k"))),
    ("transaction_check", (EMPTY, '{"k":3}', '{"k":1}'), {}, '{"consistent":true,"conflicts":[]}'),
    ("transaction_check_with_predictions", (WRITERS, '{"a":["z"],"b":["z"],"nobody":["q"]}'), {},
     '{"consistent":false,"conflicts":[%s,%s]}' % (WW_K % ("z", "z"), WW_K % ("k", "k"))),
    ("transaction_check_with_predictions", (WRITERS, "{}"), {},
     '{"consistent":false,"conflicts":[%s]}' % (WW_K % ("k", "k"))),
    ("check_plan", ('{"initial":["a"],"steps":[{"id":"s1","preconditions":["a"],"add_effects":["b"]},'
                    '{"id":"s2","preconditions":["c"]}],"goal":["b","d"]}',), {},
     '{"valid":false,"defects":[{"kind":"unmet_precondition","step":"s2","fact":"c","explanation":"step \'s2\' '
     'requires \'c\', which is not established by the preceding steps"},{"kind":"goal_not_achieved","fact":"d",'
     '"explanation":"goal fact \'d\' does not hold after the plan finishes"}],"final_state":["a","b"]}'),
    ("check_plan", ("{}",), {}, '{"valid":true,"defects":[],"final_state":[]}'),
    ("evaluate_goal", ('{"condition":{"kind":"state_predicate","key":"k","equals":1},"inputs":{"state":{"k":1}}}',),
     {}, '{"met":true,"grounded":true,"reason":"state[\'k\'] == 1"}'),
    ("cwm_transitions_from_events", (EVENTS,), {},
     '[{"state_before":{},"action":{"id":"a"},"state_after":{"a":1}},'
     '{"state_before":{"a":1},"action":{"id":"zz"},"state_after":{"a":1,"b":null}},'
     '{"state_before":{"a":1,"b":null},"action":null,"state_after":{"a":1,"b":null,"c":2.5}}]'),
    ("cwm_transitions_from_events", (EVENTS, '{"s":0}', '{"a":{"id":"a","tool":"x"}}'), {},
     '[{"state_before":{"s":0},"action":{"id":"a","tool":"x"},"state_after":{"a":1,"s":0}},'
     '{"state_before":{"a":1,"s":0},"action":{"id":"zz"},"state_after":{"a":1,"b":null,"s":0}},'
     '{"state_before":{"a":1,"b":null,"s":0},"action":null,"state_after":{"a":1,"b":null,"c":2.5,"s":0}}]'),
    ("cwm_transitions_from_events", ("bad\n{\n",), {}, "[]"),
    ("cwm_score", ('[{"state_before":{},"action":{"id":"a"},"state_after":{"a":1}},'
                   '{"state_before":{},"action":null,"state_after":{"b":2}},'
                   '{"state_before":{},"action":null,"state_after":{}}]', '[{"a":1.0},7,{"error":5}]'), {},
     '{"total":3,"correct":1,"errored":2,"accuracy":0.3333333333333333,"failures":[{"index":1,"action":null,'
     '"expected":{"b":2},"error":"prediction is not an object: 7"},{"index":2,"action":null,"expected":{},'
     '"error":"error"}]}'),
    ("cwm_score", ("[]", "[]"), {}, '{"total":0,"correct":0,"errored":0,"accuracy":0.0,"failures":[]}'),
    ("simulate_with_predictions", (EFFECTS, '{"a":{"effects":{"m":5},"accuracy":0.9}}', 0.5), {}, '{"k":2,"m":5}'),
    # Above every accuracy: the declared effects only.
    ("simulate_with_predictions", (EFFECTS, '{"a":{"effects":{"m":5},"accuracy":0.9}}', 0.95), {}, '{"k":2}'),
    ("simulate_with_predictions", (EFFECTS, '{"a":{"effects":{"m":5},"accuracy":0.9}}', float("nan")), {}, '{"k":2}'),
]


@pytest.mark.parametrize("name,args,kwargs,expected", GOOD, ids=[f"{c[0]}-{i}" for i, c in enumerate(GOOD)])
def test_good_call_returns_the_whole_result(name, args, kwargs, expected):
    assert getattr(g, name)(*args, **kwargs) == expected


def test_verify_defaults_and_tool_registries():
    report = json.loads(g.verify(EFFECTS))
    assert list(report) == ["conflicts", "evidence", "execution_levels", "issues", "simulated_state", "valid"]
    assert report["issues"][0] == {"action_id": "a", "message": "write conflict on 'k' with action b "
                                   "(no dependency declared)", "severity": "warning", "tier": "decision_procedure"}
    assert list(report["issues"][0]) == ["action_id", "message", "severity", "tier"]
    assert report["conflicts"] == [["a", "b", "k"]]
    assert report["simulated_state"] == {"k": 2}
    # max_actions left out, None and 30 are one limit.
    assert g.verify(EFFECTS) == g.verify(EFFECTS, max_actions=None) == g.verify(EFFECTS, None, None, 30)
    limited = json.loads(g.verify(EFFECTS, max_actions=1))
    assert {"action_id": "a", "message": "excessive actions: 2 (limit 1)", "severity": "warning",
            "tier": "decision_procedure"} in limited["issues"]
    # With schemas, tool_names is not consulted; with neither, existence goes unchecked.
    schemas = '[{"name":"echo","parameters":{}}]'
    assert g.verify(EFFECTS, tool_names=["other"], tool_schemas_json=schemas) == g.verify(EFFECTS,
                                                                                      tool_schemas_json=schemas)
    assert any(i["message"].startswith("unknown tool") or "echo" in i["message"]
               for i in json.loads(g.verify(EFFECTS, tool_names=[]))["issues"] if i["severity"] == "error")
    # A later schema of the same name replaces the earlier one.
    dup = '[{"name":"echo","parameters":{"required":["q"]}},{"name":"echo","parameters":{}}]'
    assert g.verify(EFFECTS, tool_schemas_json=dup) == g.verify(EFFECTS, tool_schemas_json=schemas)
    # An empty initial state differs from none only where the verifier says so; both are accepted.
    assert json.loads(g.verify(EFFECTS, "{}"))["valid"] is True


def test_equivalent_returns_a_bool():
    assert g.equivalent(EFFECTS, EFFECTS) is True
    assert g.equivalent(EFFECTS, EMPTY) is False


ERRORS = [
    ("verify", ("",), {}, "invalid proposal JSON: EOF while parsing a value at line 1 column 0"),
    ("verify", (EMPTY, "[]"), {}, "invalid state JSON: invalid type: sequence, expected a map at line 1 column 0"),
    ("verify", (EMPTY, None, None, None, "{}"), {},
     "invalid tool schemas JSON: invalid type: map, expected a sequence at line 1 column 0"),
    ("simulate", (EMPTY, "[1]"), {}, "invalid state JSON: invalid type: sequence, expected a map at line 1 column 0"),
    ("simulate_monte_carlo", (EMPTY, "[1]"), {},
     "invalid state JSON: invalid type: sequence, expected a map at line 1 column 0"),
    ("simulate_monte_carlo", (EMPTY, None, '{"t":"x"}'), {},
     'invalid tool success rates JSON: invalid type: string "x", expected f64 at line 1 column 8'),
    ("simulate_monte_carlo", (EMPTY, None, None, "null"), {}, "invalid goal JSON: "),
    ("simulate_monte_carlo", (EMPTY, None, None, None, '{"trials":-1}'), {}, "invalid monte carlo config JSON: "),
    ("optimize", ("{", ), {}, "invalid proposal JSON: EOF while parsing an object at line 1 column 1"),
    ("equivalent", (EMPTY, "x"), {}, "invalid proposal2 JSON: expected value at line 1 column 1"),
    ("equivalent", ("x", "x"), {}, "invalid proposal1 JSON: expected value at line 1 column 1"),
    ("check_plan", ('{"steps":[{}]}',), {}, "invalid request JSON: missing field `id` at line 1 column 12"),
    ("evaluate_goal", ("{}",), {}, "invalid request JSON: missing field `condition` at line 1 column 2"),
    ("transaction_check", (EMPTY, '{"k":-1}'), {}, "invalid versions JSON: "),
    ("transaction_check", (EMPTY, '{"k":1.5}'), {}, "invalid versions JSON: "),
    ("transaction_check", (EMPTY, None, "1"), {}, "invalid state JSON: "),
    # The versions are read before the predictions.
    ("transaction_check_with_predictions", (EMPTY, "null", "x"), {}, "invalid versions JSON: "),
    ("transaction_check_with_predictions", (EMPTY, "null"), {}, "invalid predictions JSON: "),
    ("cwm_transitions_from_events", ("", "[]"), {}, "invalid initial_state JSON: "),
    ("cwm_transitions_from_events", ("", None, "[]"), {}, "invalid actions JSON: "),
    ("cwm_score", ("[{}]", "[]"), {}, "invalid transitions JSON: missing field `state_before`"),
    ("cwm_score", ("[]", "{}"), {}, "invalid predictions JSON: "),
    ("cwm_score", ('[{"state_before":{},"action":null,"state_after":{}},{"state_before":{},"action":null,'
                   '"state_after":{}}]', "[{}]"), {}, "transitions (2) and predictions (1) differ in length"),
    ("simulate_with_predictions", (EMPTY, "{}", 0.5, "[]"), {}, "invalid initial_state JSON: "),
    ("simulate_with_predictions", (EMPTY, '{"a":{"effects":{}}}', 0.5), {},
     "invalid predictions JSON: missing field `accuracy`"),
]


@pytest.mark.parametrize("name,args,kwargs,prefix", ERRORS, ids=[f"{c[0]}-{i}" for i, c in enumerate(ERRORS)])
def test_labelled_errors(name, args, kwargs, prefix):
    with pytest.raises(ValueError) as e:
        getattr(g, name)(*args, **kwargs)
    assert str(e.value).startswith(prefix), str(e.value)


def test_monte_carlo_refuses_oversized_runs():
    with pytest.raises(ValueError):
        g.simulate_monte_carlo(EMPTY, config_json='{"trials":4000000000}')
