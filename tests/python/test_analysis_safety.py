"""The safety-gate functions: intent, information flow, concurrency and workflow graphs. Each good
call's whole result, the policies the module supplies when none is given, the approvals the
enforce functions are fed, and the labelled errors."""
import json

import pytest

import gax_runtime as g
from analysis_fixtures import proposal, tool

INTENT_REQ = ('{"intent":{"allowed_tools":["echo"]},"actions":[{"id":"a","tool":"rm"},'
              '{"id":"b","tool":"echo","untrusted":true}]}')
V_RM = ('{"action":"a","kind":"tool_out_of_intent","detail":"rm","tool_influenced":false,'
        '"explanation":"tool \'rm\' is outside the user\'s declared intent"}')
INTENT_REPORT = '{"safe":true,"commit_blocked":[],"violations":[%s]}' % V_RM
INTENT_DECISION = ('{"action":"require_approval","blocked":[],"needs_approval":[%s],'
                   '"reason":"1 out-of-intent action(s) require human approval before commit"}' % V_RM)
PLAN_REQ = ('{"intent":{"allowed_tools":["echo"],"forbidden_capabilities":["net"]},"actions":['
            '{"id":"a","type":"tool_call","tool":"rm"},{"id":"b","type":"tool_call","tool":"echo",'
            '"metadata":{"capabilities":["net"]}}],"untrusted_tools":["rm"],"untrusted_ids":["nobody"]}')
PLAN_REPORT = (
    '{"safe":false,"commit_blocked":["a","b"],"violations":[{"action":"a","kind":"tool_out_of_intent","detail":"rm",'
    '"tool_influenced":true,"explanation":"tool \'rm\' is outside the user\'s intent and the call is influenced by an '
    'untrusted tool result \u2014 likely tool-stream injection; reject before commit"},{"action":"b","kind":'
    '"forbidden_capability","detail":"net","tool_influenced":false,"explanation":"capability \'net\' is forbidden by '
    'the user\'s intent"}]}')


def approval(fingerprint, decision):
    return {"fingerprint": fingerprint, "required_tier": "full_access", "decision": decision, "reviewer": "r",
            "reason": "x", "evidence": None, "decided_at": "2026-01-01T00:00:00+00:00"}


FLOW_PROPOSAL = proposal([tool("r", "read_secret", expected_effects={"s": 1}),
                          tool("w", "send_mail", state_dependencies=["s"])])
FLOW_LABELS = '{"read_secret":{"confidentiality":"secret"},"send_mail":{"sink":true}}'
V_FLOW = ('{"kind":"sensitive_to_sink","actions":["w"],"key":"s","explanation":"action \'w\' (tool \'send_mail\') '
          'consumes Secret-level data via key \'s\' \u2014 sensitive data must not reach an exfiltration/untrusted '
          'sink","mitigation":"route the data through a declassifier/sanitizer before this sink, or remove the '
          'dependency"}')
FLOW_REPORT = '{"safe":false,"violations":[%s]}' % V_FLOW
FLOW_NEEDS = ('{"action":"require_approval","blocked":[],"needs_approval":[%s],"reason":"1 flow hazard(s) require '
              'human approval before running"}' % V_FLOW)

OPS = ('[{"id":"o1","agent":"x","read_set":["k"],"write_set":["k"],"read_at":1,"commit_at":3},'
       '{"id":"o2","agent":"y","write_set":["k"],"read_at":1,"commit_at":2}]')
CONC_REPORT = (
    '{"level":"l1","serializable":false,"anomalies":[{"anomaly":"stale_generation","key":"k","ops":["o1","o2"],'
    '"explanation":"op \'o1\' read \'k\', generated, then committed a write based on a value op \'o2\' overwrote in '
    'between (lost update)"},{"anomaly":"tool_effect_reorder","key":"k","ops":["o1","o2"],"explanation":"ops \'o1\' '
    'and \'o2\' concurrently write \'k\' with no causal ordering \u2014 their effects land in a nondeterministic order '
    '(reorder)"}]}')
CONC_GATE = (
    '{"safe":false,"level":"l1","abort":false,"remediations":[{"anomaly":"stale_generation","remediation":{"kind":'
    '"reread_and_regenerate","op":"o1","key":"k"},"disposition":"require_approval"},{"anomaly":"tool_effect_reorder",'
    '"remediation":{"kind":"serialize_writers","ops":["o1","o2"],"key":"k"},"disposition":"auto_remediate"}],'
    '"requires_approval":true}')
GRAPH = '{"entry":"a","stages":["a","b","c"],"terminals":["c"],"edges":[{"from":"a","to":"b"}]}'
GRAPH_OK = ('{"entry":"a","stages":["a","b","c"],"terminals":["c"],"edges":[{"from":"a","to":"c"},'
            '{"from":"a","to":"b"},{"from":"b","to":"c"}]}')

GOOD = [
    ("check_intent", (INTENT_REQ,), INTENT_REPORT),
    ("check_intent", ("{}",), '{"safe":true,"commit_blocked":[],"violations":[]}'),
    ("check_intent_plan", (PLAN_REQ,), PLAN_REPORT),
    ("gate_intent", (INTENT_REPORT,), INTENT_DECISION),
    ("gate_intent", (INTENT_REPORT, "{}"), INTENT_DECISION),
    ("gate_intent", (INTENT_REPORT, '{"on_untainted_drift":"allow"}'),
     '{"action":"allow","blocked":[],"needs_approval":[],"reason":"all actions are within the declared intent"}'),
    ("enforce_intent", (INTENT_DECISION,),
     '{"commit":false,"blocked":[],"pending":[{"fingerprint":"intent:tool:a:rm","violation":%s}],'
     '"reason":"1 out-of-intent action(s) await human approval"}' % V_RM),
    ("enforce_intent", (INTENT_DECISION, "[]"),
     '{"commit":false,"blocked":[],"pending":[{"fingerprint":"intent:tool:a:rm","violation":%s}],'
     '"reason":"1 out-of-intent action(s) await human approval"}' % V_RM),
    ("enforce_intent", (INTENT_DECISION, json.dumps([approval("intent:tool:a:rm", "approved")])),
     '{"commit":true,"blocked":[],"pending":[],"reason":"no out-of-intent actions require action \u2014 may commit"}'),
    # A later record of the same fingerprint replaces the earlier one.
    ("enforce_intent", (INTENT_DECISION, json.dumps([approval("intent:tool:a:rm", "approved"),
                                                     approval("intent:tool:a:rm", "rejected")])),
     '{"commit":false,"blocked":[%s],"pending":[],"reason":"blocked: 1 out-of-intent action(s) refused '
     '(0 pending approval)"}' % V_RM),
    ("check_information_flow", (FLOW_PROPOSAL, FLOW_LABELS), FLOW_REPORT),
    ("check_information_flow", (FLOW_PROPOSAL, FLOW_LABELS, "{}"), FLOW_REPORT),
    ("check_information_flow", (FLOW_PROPOSAL, '{"read_secret":{},"send_mail":{}}'), '{"safe":true,"violations":[]}'),
    ("gate_information_flow", (FLOW_REPORT,),
     '{"action":"block","blocked":[%s],"needs_approval":[],"reason":"blocked: 1 flow hazard(s) must not run '
     '(0 also need approval)"}' % V_FLOW),
    ("gate_information_flow", (FLOW_REPORT, '{"on_sensitive_to_sink":"require_approval"}'), FLOW_NEEDS),
    ("gate_information_flow", (FLOW_REPORT, '{"on_sensitive_to_sink":"allow","on_forbidden_sequence":"allow"}'),
     '{"action":"allow","blocked":[],"needs_approval":[],"reason":"no flow hazards \u2014 may proceed"}'),
    ("enforce_information_flow", (FLOW_NEEDS,),
     '{"allow":false,"blocked":[],"pending":[{"fingerprint":"flow:sensitive_to_sink:w:s","violation":%s}],'
     '"reason":"1 flow hazard(s) await human approval"}' % V_FLOW),
    ("enforce_information_flow", (FLOW_NEEDS, json.dumps([approval("flow:sensitive_to_sink:w:s", "approved")])),
     '{"allow":true,"blocked":[],"pending":[],"reason":"no flow hazards require action \u2014 may proceed"}'),
    ("analyze_concurrency", (OPS,), CONC_REPORT),
    ("analyze_concurrency", ("[]",), '{"level":"l4","serializable":true,"anomalies":[]}'),
    ("gate_concurrency", (CONC_REPORT,), CONC_GATE),
    ("gate_concurrency", (CONC_REPORT, '{"abort_at_or_below":"l0","require_approval_at_or_below":"l1"}'), CONC_GATE),
    ("gate_concurrency", ('{"level":"l4","serializable":true,"anomalies":[]}',),
     '{"safe":true,"level":"l4","abort":false,"remediations":[],"requires_approval":false}'),
    ("verify_workflow_graph", (GRAPH,),
     '{"sound":false,"defects":[{"kind":"unreachable_stage","subject":"c","witness":[],"explanation":"stage \'c\' is '
     'not reachable from entry \'a\'"},{"kind":"unreachable_terminal","subject":"c","witness":[],"explanation":'
     '"terminal \'c\' is not reachable from entry \'a\'"},{"kind":"no_exit_reachable","subject":"a","witness":["a"],'
     '"explanation":"no terminal is reachable from stage \'a\' \u2014 it is a trap or an exitless loop"},{"kind":'
     '"dead_end","subject":"b","witness":["a","b"],"explanation":"stage \'b\' is non-terminal but has no outgoing '
     'edge \u2014 execution stalls"}]}'),
    ("check_workflow_policies", (GRAPH_OK, '[{"kind":"precedes","earlier":"b","later":"c","name":"review"}]'),
     '{"compliant":false,"violations":[{"policy":"review","stage":"c","witness":["a","c"],"explanation":"stage \'c\' '
     'is reachable without first visiting required stage \'b\' \u2014 the precedence policy can be violated"}]}'),
    ("check_workflow_policies", (GRAPH_OK, "[]"), '{"compliant":true,"violations":[]}'),
]


@pytest.mark.parametrize("name,args,expected", GOOD, ids=[f"{c[0]}-{i}" for i, c in enumerate(GOOD)])
def test_good_call_returns_the_whole_result(name, args, expected):
    assert getattr(g, name)(*args) == expected


def test_the_chains_feed_one_step_into_the_next():
    decision = g.gate_intent(g.check_intent_plan(PLAN_REQ))
    enforced = json.loads(g.enforce_intent(decision, json.dumps([approval("intent:tool:a:rm", "approved")])))
    # Injected drift and forbidden capabilities stay blocked whatever a human approved.
    assert enforced["commit"] is False and [v["action"] for v in enforced["blocked"]] == ["a", "b"]
    flow = g.enforce_information_flow(g.gate_information_flow(g.check_information_flow(FLOW_PROPOSAL, FLOW_LABELS)))
    assert json.loads(flow)["allow"] is False


ERRORS = [
    ("check_intent", ('{"actions":[{"tool":"x"}]}',), "invalid request JSON: missing field `id`"),
    ("check_intent", ("[1]",), "invalid request JSON: "),
    ("check_intent_plan", ('{"actions":{}}',), "invalid request JSON: "),
    ("gate_intent", ('{"safe":true}',), "invalid report JSON: missing field `commit_blocked`"),
    ("gate_intent", (INTENT_REPORT, ""), "invalid gate policy JSON: EOF while parsing a value at line 1 column 0"),
    ("gate_intent", (INTENT_REPORT, '{"on_untainted_drift":"maybe"}'), "invalid gate policy JSON: unknown variant"),
    ("enforce_intent", ("{", "{"), "invalid decision JSON: "),
    ("enforce_intent", (INTENT_DECISION, '[{"fingerprint":"f"}]'), "invalid approvals JSON: missing field"),
    ("check_information_flow", (FLOW_PROPOSAL, "[]"), "invalid labels JSON: invalid type: sequence, expected a map"),
    ("check_information_flow", ("x", "[]"), "invalid proposal JSON: "),
    ("check_information_flow", (FLOW_PROPOSAL, "{}", "null"), "invalid policy JSON: "),
    ("gate_information_flow", ("{}",), "invalid report JSON: missing field"),
    ("gate_information_flow", (FLOW_REPORT, "1"), "invalid gate policy JSON: "),
    ("enforce_information_flow", ("[]",), "invalid decision JSON: "),
    ("enforce_information_flow", (FLOW_NEEDS, "{}"), "invalid approvals JSON: "),
    ("analyze_concurrency", ('[{"agent":"x"}]',), "invalid ops JSON: missing field `id`"),
    ("gate_concurrency", ("{}",), "invalid report JSON: "),
    ("gate_concurrency", (CONC_REPORT, '{"abort_at_or_below":"l0"}'),
     "invalid policy JSON: missing field `require_approval_at_or_below`"),
    ("verify_workflow_graph", ("{}",), "invalid graph JSON: missing field `entry`"),
    ("verify_workflow_graph", ('{"entry":"a","edges":[{"from":"a"}]}',), "invalid graph JSON: missing field `to`"),
    ("check_workflow_policies", ("x", "x"), "invalid graph JSON: "),
    ("check_workflow_policies", (GRAPH_OK, '[{"kind":"follows","earlier":"a","later":"b"}]'),
     "invalid policies JSON: "),
]


@pytest.mark.parametrize("name,args,prefix", ERRORS, ids=[f"{c[0]}-{i}" for i, c in enumerate(ERRORS)])
def test_labelled_errors(name, args, prefix):
    with pytest.raises(ValueError) as e:
        getattr(g, name)(*args)
    assert str(e.value).startswith(prefix), str(e.value)


@pytest.mark.parametrize("name", ["enforce_intent", "enforce_information_flow"])
def test_enforce_doc_says_it_trusts_the_approvals(name):
    assert "Advisory" in getattr(g, name).__doc__ and "trusts approvals_json" in getattr(g, name).__doc__
