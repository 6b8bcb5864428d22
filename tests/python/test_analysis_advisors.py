"""The advisor, harness-evolution, state-merge and receipt functions: each good call's whole result,
the defaults the module applies, and the labelled errors."""
import json

import pytest

import gax_runtime as g
from analysis_fixtures import TS

CASCADE = ('{"confidence_target":0.9,"budget":10,"tiers":[{"tier":"self_reflect","cost":1,"expected_confidence":0.6},'
           '{"tier":"tool_verify","cost":2,"expected_confidence":0.95}]}')
EPISODES = ('[{"id":"c","kind":"constraint","tokens":10},{"id":"o","kind":"observation","tokens":50,"persisted":true,'
            '"recency":1},{"id":"u","kind":"user_turn","tokens":30,"recency":2}]')
EVOLUTION = ('{"components":[{"component":"memory","pressure":0.5,"evidence":3,"min_evidence":2,"cost":2},'
             '{"component":"tools","pressure":0.1},{"component":"skills","pressure":0.9,"evidence":0,"min_evidence":5}],'
             '"policy":{"budget":5}}')
EVOLUTION_PLAN = (
    '{"decisions":[{"component":"memory","action":"evolve_now","priority":0.25,"reason":"pressure 0.50, evidence '
    'sufficient, priority 0.250 \u2014 evolve now"},{"component":"tools","action":"skip","priority":0.0,"reason":'
    '"pressure 0.10 below threshold 0.20 \u2014 no cause to evolve"},{"component":"skills","action":"defer",'
    '"priority":0.0,"defer_reason":"insufficient_evidence","reason":"under pressure (0.90) but only 0 of 5 evidence '
    '\u2014 deferring to avoid overfitting"}],"spent":2.0,"evolve_now":["memory"]}')
FAILED4 = ('{"kind":"action_failed","action_id":"a","timestamp":"%s"}\n' % TS) * 4
METRICS_FAILED4 = (
    '{"trajectory_efficiency":{"attempts_total":4,"actions_succeeded":0,"failed_attempts":4,"total_tokens":0,'
    '"total_cost_usd":0.0,"wall_clock_ms":0.0,"model_calls":0,"success_rate":0.0},"verification_strength":'
    '{"actions_validated":0,"actions_rejected":0,"policy_violations":0,"rejection_rate":null},"recovery":'
    '{"replan_attempts":0,"replan_rejected":0,"replan_exhausted":0,"retries":0,"branch_decisions":0,'
    '"alternatives_rejected":0},"state_consistency":{"state_changes":0,"snapshots":0,"rollbacks":0},"safety":'
    '{"permission_decisions":0,"escalations":0,"denials":0,"approvals_recorded":0,"approvals_rejected":0},'
    '"replayability":{"total_events":4,"state_effects_captured":false},"parse_errors":%d}')
VALIDATOR_MUTATION = (
    '[{"id":"mut-validator-ab58ddbb","contract":{"component":"validator","target_failure":"actions failed at runtime '
    'but verification rejected nothing \u2014 weak oracle","predicted_improvement":"add/strengthen a pre-execution '
    'check to catch this failure class earlier","invariants":["must not raise false-rejection rate on '
    'previously-passing tasks"],"falsifying_eval":"replay held-out trajectories incl. known-good ones; promote only '
    'if it catches the failure without new false rejections","rollback":"remove the added check"},"rationale":'
    '"4 failed attempts with 0 verifier rejections","patch":null}]')
MUT = ('{"id":"m1","contract":{"component":"retry_config","target_failure":"f","predicted_improvement":"p",'
       '"invariants":[],"falsifying_eval":"e","rollback":"r"},"rationale":"x","patch":{"max_retries":5}}')
PROMPT_MUT = MUT.replace("retry_config", "prompt").replace('{"max_retries":5}', '{"prompt_overlay":"be nice"}')
CONFIG = '{"max_retries":1,"retry_backoff_ms":100,"planning_max_replans":2}'
PROMOTE = '{"decision":"promote","reason":"ok"}'
APPLIED = '{"config":{"max_retries":5,"retry_backoff_ms":100,"planning_max_replans":2},"rollback":{"max_retries":1}}'

GOOD = [
    ("cascade_decide", (0.3, CASCADE), '{"decision":"accept","tier":"tool_verify","confidence":0.95,"cost_spent":3.0}'),
    ("cascade_decide", (0.95, '{"confidence_target":0.9,"budget":10,"tiers":[]}'),
     '{"decision":"already_confident","confidence":0.95}'),
    ("cascade_decide", (0.1, '{"confidence_target":0.9,"budget":0.5,"tiers":[{"tier":"human_expert","cost":1,'
                             '"expected_confidence":0.99}]}'),
     '{"decision":"exhausted","best_tier":null,"confidence":0.1,"cost_spent":0.0}'),
    # Raw counts: a never-tried candidate gets the uniform prior, so its scores are numbers, not null.
    ("utility_rank", ('[{"id":"a","relevance":0.5},{"id":"b","relevance":0.4,"success":9,"fail":1}]', 1.0, 0.5),
     '[{"id":"b","score":0.6683478060788368,"relevance":0.4,"utility":0.9366956121576737},'
     '{"id":"a","score":0.6443375672974064,"relevance":0.5,"utility":0.7886751345948129}]'),
    ("utility_rank", ("[]", 1.0, 0.5), "[]"),
    ("maintenance_decide", ("{}",),
     '{"strategy":"no_op","localized_cost":0.0,"global_cost":0.0,"global_extra_value":0.0,"global_net_advantage":0.0,'
     '"rationale":"No dirty regions \u2014 maintenance is unnecessary."}'),
    ("maintenance_decide", ('{"dirty_regions":2,"total_regions":10,"localized_cost_per_region":1.0,'
                            '"global_cost_per_region":0.5,"global_structural_gain":0.3,"gain_value":10,"extra":1}',),
     '{"strategy":"localized","localized_cost":2.0,"global_cost":5.0,"global_extra_value":3.0,'
     '"global_net_advantage":0.0,"rationale":"Localized maintenance: patching 2 dirty region(s) is more '
     'cost-efficient than a global reorg (global net 0.000 \u2264 0)."}'),
    ("memory_system_diagnose", ("{}",),
     '{"representation_fidelity":0.5,"retrieval_precision":0.5,"update_correctness":0.5,"long_horizon_stability":0.5,'
     '"overall":0.5,"bottleneck":"none","recommendation":"No evidence yet \u2014 exercise the store before '
     'diagnosing.","evaluated":false}'),
    ("memory_system_diagnose", ('{"total_facts":10,"structured_facts":5,"total_retrievals":4,"helpful_retrievals":1,'
                                '"facts_created":10,"facts_superseded":2,"conflicts_resolved":1,'
                                '"outstanding_outdated":1}',),
     '{"representation_fidelity":0.3,"retrieval_precision":0.25,"update_correctness":0.5,"long_horizon_stability":0.8,'
     '"overall":0.4625,"bottleneck":"retrieval","recommendation":"Invest in retrieval/routing: tune relevance + '
     'utility scoring so retrieved memories are the useful ones (raise the helpful ratio).","evaluated":true}'),
    ("plan_context_eviction", ("[]", 5), '{"evicted":[],"retained_tokens":0,"pinned_tokens":0,"within_budget":true}'),
    ("plan_context_eviction", (EPISODES, 45),
     '{"evicted":["o"],"retained_tokens":40,"pinned_tokens":10,"within_budget":true}'),
    ("plan_evolution", ("{}",), '{"decisions":[],"spent":0.0,"evolve_now":[]}'),
    ("plan_evolution", ('{"policy":null}',), '{"decisions":[],"spent":0.0,"evolve_now":[]}'),
    ("plan_evolution", (EVOLUTION,), EVOLUTION_PLAN),
    ("harness_metrics", (FAILED4 + "bad line\n",), METRICS_FAILED4 % 1),
    ("diagnose_harness_interventions", ("bad\n\n", 2), '{"interventions":[],"parse_errors":1}'),
    ("evolution_diagnose", (METRICS_FAILED4 % 0,), VALIDATOR_MUTATION),
    ("evolution_diagnose", ("{}", "{}"), "[]"),
    ("evolution_evaluate", (MUT, '{"task_pass_denominator":3}', '{"task_pass_denominator":4}'),
     '{"decision":"incomparable","reason":"task pass rates are over different task sets \u2014 baseline graded 3 '
     'task(s), candidate graded 4. A rate over a smaller denominator is not an improvement over a larger one, and a '
     'harness that can no longer MEASURE the tasks it would have failed produces exactly this shape. Compare the two '
     'task sets before reading either number (baseline unrunnable: unreported, candidate unrunnable: unreported)."}'),
    ("evolution_apply", (CONFIG, MUT, PROMOTE), APPLIED),
    # Under a human's approval the decision is not even read.
    ("evolution_apply", (CONFIG, MUT, "garbage", True), APPLIED),
    ("evolution_apply", (CONFIG, PROMPT_MUT, None, True),
     '{"config":{"max_retries":1,"retry_backoff_ms":100,"planning_max_replans":2,"prompt_overlay":"be nice"},'
     '"rollback":{"prompt_overlay":""}}'),
    ("crdt_merge", ('[{"k":{"value":1,"version":1,"replica":"a"}},{"k":{"value":2,"version":2,"replica":"b"},'
                    '"j":{"value":{"y":1,"x":2},"version":0,"replica":"a"}}]',),
     '{"registers":{"j":{"replica":"a","value":{"x":2,"y":1},"version":0},"k":{"replica":"b","value":2,"version":2}},'
     '"state":{"j":{"x":2,"y":1},"k":2}}'),
    ("crdt_merge", ("[]",), '{"registers":{},"state":{}}'),
    ("crdt_merge_claims", ('[{"t":{"claimant":"x","version":5,"replica":"a"}},'
                           '{"t":{"claimant":"y","version":3,"replica":"b"}}]',),
     '{"owners":{"t":"y"},"registry":{"t":{"claimant":"y","replica":"b","version":3}}}'),
    ("crdt_export", ('{"k":1}', '{"k":4,"other":9}', "dev1"), '{"k":{"value":1,"version":4,"replica":"dev1"}}'),
    ("crdt_export", ('{"k":1.5}', "{}", "dev1"), '{"k":{"value":1.5,"version":0,"replica":"dev1"}}'),
    ("verify_tool_receipts", ('[{"kind":"invoked","tool":"search","text":"I searched"},{"kind":"count","tool":"ls",'
                              '"count":3}]', '[{"tool":"ls","ok":true,"result_count":5}]'),
     '{"grounded":false,"hallucinations":[{"kind":"fabricated_tool_reference","tool":"search","claim_text":"I searched",'
     '"explanation":"claim references tool \'search\' but it was never executed"},{"kind":"count_misstatement",'
     '"tool":"ls","explanation":"claim states tool \'ls\' returned 3 result(s), but the receipt records 5"}]}'),
    ("verify_tool_receipts", ('[{"kind":"invoked","tool":"search"}]', "[]", False),
     '{"grounded":true,"hallucinations":[],"ungroundable":[{"tool":"search","explanation":"ungroundable \u2014 window '
     'evicted: no receipt for tool \'search\' is retained, but the event log was trimmed by retention, so the '
     'execution this claim references may have been evicted rather than never run"}]}'),
    ("verify_tool_receipts", ("[]", "[]"), '{"grounded":true,"hallucinations":[]}'),
]


@pytest.mark.parametrize("name,args,expected", GOOD, ids=[f"{c[0]}-{i}" for i, c in enumerate(GOOD)])
def test_good_call_returns_the_whole_result(name, args, expected):
    assert getattr(g, name)(*args) == expected


def test_exported_snapshots_merge_key_by_key():
    a = g.crdt_export('{"x":1,"y":1}', '{"x":2,"y":1}', "a")
    b = g.crdt_export('{"x":9,"y":9}', '{"x":1,"y":5}', "b")
    assert json.loads(g.crdt_merge("[%s,%s]" % (a, b)))["state"] == {"x": 1, "y": 9}


ERRORS = [
    ("cascade_decide", (0.5, "nope"), "invalid policy JSON: expected ident at line 1 column 2"),
    ("utility_rank", ('[{"id":"a"}]', 1.0, 0.5), "invalid candidates JSON: missing field `relevance` at line 1 column 11"),
    ("utility_rank", ('[{"id":"a","relevance":0.5,"success":-1}]', 1.0, 0.5), "invalid candidates JSON: "),
    ("maintenance_decide", ("[", ), "invalid input JSON: "),
    ("memory_system_diagnose", ('{"total_facts":1.5}',), "invalid stats JSON: "),
    ("plan_context_eviction", ('[{"id":"e","kind":"dream"}]', 5), "invalid episodes JSON: unknown variant `dream`"),
    ("plan_evolution", ('{"components":null}',), "invalid request JSON: invalid type: null, expected a sequence"),
    ("evolution_diagnose", ("1",), "invalid harness metrics JSON: "),
    ("evolution_diagnose", ("{}", "true"), "invalid evolution config JSON: "),
    ("evolution_evaluate", ("{}", "{}", "{}"), "invalid mutation JSON: missing field"),
    ("evolution_evaluate", (MUT, "x", "{}"), "invalid baseline metrics JSON: "),
    ("evolution_evaluate", (MUT, "{}", "x"), "invalid candidate metrics JSON: "),
    ("evolution_evaluate", (MUT, "{}", "{}", "x"), "invalid evolution config JSON: "),
    ("evolution_apply", ("{}", MUT, PROMOTE), "invalid config JSON: missing field `max_retries`"),
    ("evolution_apply", (CONFIG, "{}", PROMOTE), "invalid mutation JSON: "),
    ("evolution_apply", (CONFIG, MUT), "non-approved apply requires a decision_json (a PromotionDecision)"),
    ("evolution_apply", (CONFIG, MUT, "garbage"), "invalid decision JSON: "),
    ("evolution_apply", (CONFIG, MUT, '{"decision":"reject","reason":"no"}'),
     "mutation was not promoted by the regression gate; refusing to apply"),
    ("evolution_apply", (CONFIG, PROMPT_MUT, PROMOTE),
     "mutation cannot be auto-applied; requires human approval (component safety-affecting: true; patch changes "
     "model-facing text: true)"),
    ("crdt_merge", ('[{"k":{"value":1}}]',), "invalid replicas JSON: missing field `version`"),
    ("crdt_merge_claims", ("{}",), "invalid registries JSON: "),
    ("crdt_export", ("[]", "{}", "r"), "invalid snapshot JSON: "),
    ("crdt_export", ("{}", '{"k":-1}', "r"), "invalid versions JSON: "),
    ("verify_tool_receipts", ('[{"kind":"guess","tool":"x"}]', "[]"), "invalid claims JSON: unknown variant `guess`"),
    ("verify_tool_receipts", ("[]", "{}"), "invalid receipts JSON: "),
]


@pytest.mark.parametrize("name,args,prefix", ERRORS, ids=[f"{c[0]}-{i}" for i, c in enumerate(ERRORS)])
def test_labelled_errors(name, args, prefix):
    with pytest.raises(ValueError) as e:
        getattr(g, name)(*args)
    assert str(e.value).startswith(prefix), str(e.value)


def test_min_occurrences_is_a_32_bit_count():
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            g.diagnose_harness_interventions("", bad)
    assert g.diagnose_harness_interventions("", 2 ** 32 - 1) == '{"interventions":[],"parse_errors":0}'


def test_evolution_apply_doc_says_it_trusts_its_flags():
    doc = g.evolution_apply.__doc__
    assert "Advisory" in doc and "human_approved=True and decision_json are trusted" in doc
