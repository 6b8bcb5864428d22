// The state, event, policy, permission and replan proxies against the scripted daemon.
#include "gax_daemon_client/proxy/state.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::state_test {
namespace {

using namespace testing;
using OptText = std::optional<std::string>;

class StateProxies : public ProxyTest {};

std::vector<Case> good_cases() {
  return {
      {"state_get", "state.get", GAX_RUN(proxy_state_get(c, "k", std::nullopt)), R"({"key":"k"})", R"({"v":1})",
       R"(ok:{"v":1})"},
      {"state_get empty tenant", "state.get", GAX_RUN(proxy_state_get(c, "k", OptText(""))), R"({"key":"k"})", "null",
       "ok:null"},
      {"state_get tenant", "state.get", GAX_RUN(proxy_state_get(c, "k", OptText("t"))),
       R"({"key":"k","tenant_id":"t"})", "3", "ok:3"},
      {"state_set", "state.set", GAX_RUN(proxy_state_set(c, "k", R"("text")", std::nullopt)),
       R"({"key":"k","value":"text"})", R"({"version":2})", "ok"},
      {"state_set tenant", "state.set", GAX_RUN(proxy_state_set(c, "k", R"( {"b":1,"a":[]} )", OptText("t"))),
       R"({"key":"k","tenant_id":"t","value":{"a":[],"b":1}})", "null", "ok"},
      {"state_keys", "state.keys", GAX_RUN(proxy_state_keys(c, std::nullopt)), "{}", R"(["b","a"])", R"(ok:["b","a"])"},
      {"state_keys tenant", "state.keys", GAX_RUN(proxy_state_keys(c, OptText("t"))), R"({"tenant_id":"t"})", "[]",
       "ok:[]"},
      {"state_exists", "state.exists", GAX_RUN(proxy_state_exists(c, "k", std::nullopt)), R"({"key":"k"})", "true",
       "ok:true"},
      {"state_exists missing", "state.exists", GAX_RUN(proxy_state_exists(c, "k", OptText("t"))),
       R"({"key":"k","tenant_id":"t"})", "false", "ok:false"},
      {"state_snapshot", "state.snapshot", GAX_RUN(proxy_state_snapshot(c, std::nullopt)), "{}", R"({"k":1})",
       R"(ok:{"k":1})"},
      {"state_snapshot tenant", "state.snapshot", GAX_RUN(proxy_state_snapshot(c, OptText("t"))),
       R"({"tenant_id":"t"})", "{}", "ok:{}"},
      {"events_count", "events.count", GAX_RUN(proxy_events_count(c)), "null", "42", "ok:42"},
      {"events_count wide", "events.count", GAX_RUN(proxy_events_count(c)), "null", "18446744073709551615",
       "ok:18446744073709551615"},
      {"events_query", "events.query", GAX_RUN(proxy_events_query(c, R"({"limit":2})")), R"({"limit":2})", "[]",
       "ok:[]"},
      {"events_retention", "events.retention", GAX_RUN(proxy_events_retention(c, std::nullopt)), "null",
       R"({"kept":1})", R"(ok:{"kept":1})"},
      {"events_retention policy", "events.retention",
       GAX_RUN(proxy_events_retention(c, OptText(R"({"max_events":100})"))), R"({"policy":{"max_events":100}})", "null",
       "ok:null"},
      {"events_chain_enable", "events.chain.enable", GAX_RUN(proxy_events_chain_enable(c)), "null", "{}", "ok"},
      {"events_chain_verify", "events.chain.verify", GAX_RUN(proxy_events_chain_verify(c)), "null", R"({"valid":true})",
       R"(ok:{"valid":true})"},
      {"events_cost_by_agent", "events.cost_by_agent", GAX_RUN(proxy_events_cost_by_agent(c)), "null", "{}", "ok:{}"},
      {"policy_register", "policy.register", GAX_RUN(proxy_policy_register(c, "[1]")), "[1]", "null", "ok"},
      {"policy_list", "policy.list", GAX_RUN(proxy_policy_list(c)), "{}", R"({"policies":[{"name":"p"}]})",
       R"(ok:[{"name":"p"}])"},
      {"policy_list empty", "policy.list", GAX_RUN(proxy_policy_list(c)), "{}", "{}", "ok:[]"},
      {"policy_list array", "policy.list", GAX_RUN(proxy_policy_list(c)), "{}", "[1]", "ok:[]"},
      {"policy_list null", "policy.list", GAX_RUN(proxy_policy_list(c)), "{}", R"({"policies":null})", "ok:null"},
      {"policy_unregister", "policy.unregister", GAX_RUN(proxy_policy_unregister(c, "p")), R"({"name":"p"})",
       R"({"removed":2})", "ok:2"},
      {"policy_unregister wide", "policy.unregister", GAX_RUN(proxy_policy_unregister(c, "p")), R"({"name":"p"})",
       R"({"removed":4294967296})", "ok:4294967296"},
      {"permission_get_tier", "permission.get_tier", GAX_RUN(proxy_permission_get_tier(c)), "{}",
       R"({"granted_tier":"sandbox_edit"})", "ok:sandbox_edit"},
      {"permission_set_tier", "permission.set_tier", GAX_RUN(proxy_permission_set_tier(c, "anything")),
       R"({"tier":"anything"})", R"({"granted_tier":"read_only"})", "ok:read_only"},
      {"replan_set_config", "replan.set_config", GAX_RUN(proxy_replan_set_config(c, 3, 500, true, false)),
       R"({"delay_ms":500,"max_replans":3,"replan_on_rejected":false,"verify_before_execute":true})", "null", "ok"},
  };
}

TEST_F(StateProxies, SendTheirParamsAndDecodeTheReply) { check_good(good_cases()); }

TEST_F(StateProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(StateProxies, RepliesOfTheWrongShape) {
  std::vector<FaultCase> cases = {
      {"state_keys object", "state.keys", GAX_RUN(proxy_state_keys(c, std::nullopt)), R"({"keys":[]})",
       "err:state.keys returned no string array: invalid type: map, expected a sequence, a reply of 11 bytes"},
      {"state_keys null", "state.keys", GAX_RUN(proxy_state_keys(c, std::nullopt)), "null",
       "err:state.keys returned no string array: invalid type: null, expected a sequence, a reply of 4 bytes"},
      {"state_keys element", "state.keys", GAX_RUN(proxy_state_keys(c, std::nullopt)), R"(["a",true])",
       "err:state.keys returned no string array: invalid type: boolean, expected a string, a reply of 10 bytes"},
      {"state_keys secret", "state.keys", GAX_RUN(proxy_state_keys(c, std::nullopt)),
       R"({"sk-live-4f9a8b7c6d5e":"sk-live-4f9a8b7c6d5e"})",
       "err:state.keys returned no string array: invalid type: map, expected a sequence, a reply of 47 bytes"},
      {"get_tier null", "permission.get_tier", GAX_RUN(proxy_permission_get_tier(c)), R"({"granted_tier":null})",
       "err:permission.get_tier response holds no string 'granted_tier' (a reply of 21 bytes)"},
      {"get_tier secret", "permission.get_tier", GAX_RUN(proxy_permission_get_tier(c)),
       R"({"tier":"sk-live-4f9a8b7c6d5e"})",
       "err:permission.get_tier response holds no string 'granted_tier' (a reply of 31 bytes)"},
      {"set_tier missing", "permission.set_tier", GAX_RUN(proxy_permission_set_tier(c, "t")), "{}",
       "err:permission.set_tier response holds no string 'granted_tier' (a reply of 2 bytes)"},
  };
  // The existence flag is the daemon's boolean; anything else is an unreadable reply, not a "no".
  for (std::string bad : {R"("true")", "1", "null", "{}", R"("sk-live-4f9a8b7c6d5e")"})
    cases.push_back({"state_exists", "state.exists", GAX_RUN(proxy_state_exists(c, "k", std::nullopt)), bad,
                     "err:state.exists returned non-boolean (" + sized(bad) + ")"});
  for (std::string bad : {"42.0", "-1", "4e1", R"("42")", "18446744073709551616"})
    cases.push_back({"events_count", "events.count", GAX_RUN(proxy_events_count(c)), bad,
                     "err:events.count returned non-u64 (" + sized(bad) + ")"});
  // The removal count is lenient.
  for (std::string odd : {"{}", R"({"removed":"2"})", R"({"removed":-1})", "[]"})
    cases.push_back({"policy_unregister", "policy.unregister", GAX_RUN(proxy_policy_unregister(c, "p")), odd, "ok:0"});
  check_bad_replies(cases);
}

TEST_F(StateProxies, MalformedJsonSendsNothing) {
  check_refused({
      {"state_set empty", "state.set", GAX_RUN(proxy_state_set(c, "k", "", std::nullopt)), "",
       "err:invalid value JSON for state.set: " + reader_error("")},
      {"state_set brace", "state.set", GAX_RUN(proxy_state_set(c, "k", "{", OptText("t"))), "",
       "err:invalid value JSON for state.set: " + reader_error("{")},
      {"events_query", "events.query", GAX_RUN(proxy_events_query(c, "{]")), "",
       "err:invalid events.query JSON: " + reader_error("{]")},
      {"events_retention", "events.retention", GAX_RUN(proxy_events_retention(c, OptText(""))), "",
       "err:invalid retention policy JSON: " + reader_error("")},
      {"policy_register", "policy.register", GAX_RUN(proxy_policy_register(c, "x")), "",
       "err:invalid policy params JSON: " + reader_error("x")},
  });
}

}  // namespace
}  // namespace gax_daemon_client::proxy::state_test
