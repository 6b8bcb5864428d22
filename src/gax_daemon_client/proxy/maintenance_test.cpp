// The self-healing, metrics, evolution, foreman and fleet proxies against the scripted daemon.
#include "gax_daemon_client/proxy/maintenance.hpp"

#include <future>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::maintenance_test {
namespace {

using namespace testing;
using OptText = std::optional<std::string>;

class MaintenanceProxies : public ProxyTest {};

struct FixedRow {
  const char* name;
  const char* method;
  FixedProxy proxy;
  const char* params;
};
#define ROW(name, method, path, params, reply_fault) {#name, method, &proxy_##name, #params},
const std::vector<FixedRow> kFixedRows = {GAX_MAINTENANCE_FIXED_PROXIES(ROW)};
#undef ROW

ForemanRun goal_only() {
  ForemanRun r;
  r.goal = "g";
  return r;
}
FleetWorkerSettings only_accepts_false() {
  FleetWorkerSettings s;
  s.accepts_work = false;
  return s;
}
FleetWorkerSettings only_repos() {
  FleetWorkerSettings s;
  s.repos = Texts{"/x"};
  return s;
}
ForemanRun full_run() { return {"g", "/r", "codex", Texts{"make", "test"}, Texts(), 0, false, Texts{"w1", "w2"}}; }
FleetWorkerSettings all_settings() { return {true, Texts{"/a"}, 1, 2, 3, 18446744073709551615ull, Texts(), false, ""}; }

std::vector<Case> good_cases() {
  std::vector<Case> cases;
  for (const auto& r : kFixedRows)
    cases.push_back({r.name, r.method, runner(r.proxy), std::string(r.params) == "null" ? "null" : "{}",
                     R"({"b":1,"a":[]})", R"(ok:{"a":[],"b":1})"});
  std::vector<Case> more = {
      {"selfheal_detections", "selfheal.detections", GAX_RUN(proxy_selfheal_detections(c, std::nullopt)), "{}", "[]",
       "ok:[]"},
      {"selfheal_detections query", "selfheal.detections",
       GAX_RUN(proxy_selfheal_detections(c, OptText(R"({"active":true})"))), R"({"active":true})", "null", "ok:null"},
      {"metrics_alerts", "metrics.alerts", GAX_RUN(proxy_metrics_alerts(c, std::nullopt)), "null", "[]", "ok:[]"},
      {"metrics_alerts thresholds", "metrics.alerts", GAX_RUN(proxy_metrics_alerts(c, OptText("[1]"))), "[1]", "{}",
       "ok:{}"},
      {"evolution_plan", "evolution.plan", GAX_RUN(proxy_evolution_plan(c, R"({"goal":"x"})")), R"({"goal":"x"})",
       R"({"steps":[]})", R"(ok:{"steps":[]})"},
      {"evolution_run", "evolution.run", GAX_RUN(proxy_evolution_run(c, "null")), "null", "null", "ok:null"},
      {"selfheal_fix", "selfheal.fix", GAX_RUN(proxy_selfheal_fix(c, " key ")), R"({"dedup_key":" key "})",
       R"({"fixed":true})", R"(ok:{"fixed":true})"},
      {"selfheal_dismiss", "selfheal.dismiss", GAX_RUN(proxy_selfheal_dismiss(c, "k")), R"({"dedup_key":"k"})", "{}",
       "ok:{}"},
      {"foreman_plan", "foreman.plan", GAX_RUN(proxy_foreman_plan(c, "", std::nullopt, std::nullopt)), R"({"goal":""})",
       "[]", "ok:[]"},
      {"foreman_plan all", "foreman.plan",
       GAX_RUN(proxy_foreman_plan(c, "g", OptText("/r"), std::optional<std::uint32_t>(4294967295u))),
       R"({"goal":"g","max_attempts":4294967295,"repo":"/r"})", "{}", "ok:{}"},
      {"foreman_run goal", "foreman.run", GAX_RUN(proxy_foreman_run(c, goal_only())), R"({"goal":"g"})", "null",
       "ok:null"},
      {"foreman_run all", "foreman.run", GAX_RUN(proxy_foreman_run(c, full_run())),
       R"({"adapter":"codex","distributed":false,"goal":"g","max_attempts":0,"repo":"/r",)"
       R"("union_verify_command":[],"verify_command":["make","test"],"workers":["w1","w2"]})",
       R"({"merged":true})", R"(ok:{"merged":true})"},
      {"fleet_composite", "fleet.composite", GAX_RUN(proxy_fleet_composite(c, std::nullopt, std::nullopt)), "{}", "[]",
       "ok:[]"},
      {"fleet_composite all", "fleet.composite",
       GAX_RUN(proxy_fleet_composite(c, std::optional<bool>(true), std::optional<std::uint64_t>(0))),
       R"({"include_remote":true,"timeout_ms":0})", "[]", "ok:[]"},
      {"fleet_worker_set none", "fleet.worker.set", GAX_RUN(proxy_fleet_worker_set(c, FleetWorkerSettings())), "{}",
       R"({"accepts_work":false})", R"(ok:{"accepts_work":false})"},
      {"fleet_worker_set one", "fleet.worker.set", GAX_RUN(proxy_fleet_worker_set(c, only_accepts_false())),
       R"({"accepts_work":false})", "null", "ok:null"},
      {"fleet_worker_set all", "fleet.worker.set", GAX_RUN(proxy_fleet_worker_set(c, all_settings())),
       R"({"accepts_work":true,"allowed_tools":[],"dispatches_per_hour":3,"fetch_missing_base":false,)"
       R"("fetch_remote":"","local_parallel":2,"max_parallel":1,"max_subtask_secs":18446744073709551615,)"
       R"("repos":["/a"]})",
       "{}", "ok:{}"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

TEST_F(MaintenanceProxies, SendTheirParamsAndReturnTheReply) { check_good(good_cases()); }

TEST_F(MaintenanceProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(MaintenanceProxies, MalformedRequestsSendNothing) {
  std::vector<FaultCase> cases;
  // A given text is parsed even when empty or blank; only an absent one sends the fixed params.
  for (std::string bad : {"", "  ", "{"}) {
    cases.push_back(
        {"selfheal_detections", "selfheal.detections",
         runner([](Client c, std::string t) { return proxy_selfheal_detections(std::move(c), std::move(t)); }, bad), "",
         "err:invalid selfheal.detections query JSON: " + reader_error(bad)});
    cases.push_back(
        {"metrics_alerts", "metrics.alerts",
         runner([](Client c, std::string t) { return proxy_metrics_alerts(std::move(c), std::move(t)); }, bad), "",
         "err:invalid metrics.alerts thresholds JSON: " + reader_error(bad)});
    cases.push_back({"evolution_plan", "evolution.plan", runner(&proxy_evolution_plan, bad), "",
                     "err:invalid evolution.plan request: " + reader_error(bad)});
    cases.push_back({"evolution_run", "evolution.run", runner(&proxy_evolution_run, bad), "",
                     "err:invalid evolution.run request: " + reader_error(bad)});
  }
  check_refused(cases);
}

// The worker settings are an operator grant: they go over the host-management
// connection, and a client without that authority is refused before sending.
TEST_F(MaintenanceProxies, WorkerSettingsCarryHostAuthority) {
  EXPECT_TRUE(method_accepts_host_authority("fleet.worker.set"));
  EXPECT_FALSE(method_accepts_host_authority("fleet.worker.get"));
  ScriptedDaemon d(boost::json::parse(R"({"default": {"result": {}}})"));
  auto c = client_for(d);
  EXPECT_EQ(run(c, GAX_RUN(proxy_fleet_worker_set(c, only_repos()))), "ok:{}");
  EXPECT_EQ(run(c, GAX_RUN(proxy_fleet_worker_get(c))), "ok:{}");
  std::map<std::string, std::int64_t> conn_of;
  std::set<std::int64_t> host;
  for (const auto& e : d.events()) {
    if (!e.contains("dir") || e.at("dir") != "in" || !e.contains("text")) continue;
    auto f = boost::json::parse(e.at("text").as_string()).as_object();
    std::string m(f.at("method").as_string());
    conn_of[m] = e.at("conn").as_int64();
    if (m == "session.auth" && f.at("params").as_object().contains("host_token")) host.insert(conn_of[m]);
  }
  EXPECT_TRUE(host.contains(conn_of["fleet.worker.set"]));
  EXPECT_FALSE(host.contains(conn_of["fleet.worker.get"]));

  auto agent = DaemonClient::build(d.url(), std::nullopt, std::string("host-secret"), false, {},
                                   gax_daemon_client::testing::test_env());
  agent->set_agent(AgentIdentity{"agent-1", "agent-token"});
  EXPECT_EQ(run(agent, GAX_RUN(proxy_fleet_worker_set(c, FleetWorkerSettings()))),
            "err:supervised clients cannot acquire host-management authority");
  EXPECT_EQ(d.received("fleet.worker.set").size(), 1u);
}

// Repairs, evolution cycles, foreman runs and fixes may stay silent for longer
// than the idle read limit and still succeed; a dropped connection fails them at once.
TEST_F(MaintenanceProxies, LongRunningMethodsHaveNoIdleLimit) {
  for (const char* m : {"foreman.run", "heal.run", "evolution.run", "selfheal.fix"})
    EXPECT_FALSE(client_read_timeout_for(m, nullptr, gax_daemon_client::testing::test_env_ref()).has_value()) << m;
  ::setenv("GAX_DAEMON_TIMEOUT", "1", 1);
  ScriptedDaemon d(boost::json::parse(R"({"methods": {
      "foreman.run": {"result": "built", "delay": 2.0},
      "heal.run": {"result": "healed", "delay": 2.0},
      "evolution.run": {"result": "evolved", "delay": 2.0},
      "selfheal.fix": {"result": "fixed", "delay": 2.0},
      "heal.status": {"result": "late", "delay": 4.0}}})"));
  auto c = client_for(d);
  std::vector<std::pair<std::string, Runner>> slow = {
      {R"(ok:"built")", GAX_RUN(proxy_foreman_run(c, goal_only()))},
      {R"(ok:"healed")", GAX_RUN(proxy_heal_run(c))},
      {R"(ok:"evolved")", GAX_RUN(proxy_evolution_run(c, "{}"))},
      {R"(ok:"fixed")", GAX_RUN(proxy_selfheal_fix(c, "k"))},
      {"err:daemon read timeout on heal.status after 1s of silence", GAX_RUN(proxy_heal_status(c))},
  };
  std::vector<std::future<std::string>> outcomes;
  for (auto& [_, r] : slow) outcomes.push_back(std::async(std::launch::async, [&c, &r] { return run(c, r); }));
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(outcomes[i].get(), slow[i].first);

  ScriptedDaemon dropping(boost::json::parse(R"({"default": {"drop": true}})"));
  auto c2 = client_for(dropping);
  EXPECT_EQ(run(c2, GAX_RUN(proxy_foreman_run(c, goal_only()))), "err:rpc channel closed for foreman.run");
  EXPECT_EQ(run(c2, GAX_RUN(proxy_heal_run(c))), "err:rpc channel closed for heal.run");
}

}  // namespace
}  // namespace gax_daemon_client::proxy::maintenance_test
