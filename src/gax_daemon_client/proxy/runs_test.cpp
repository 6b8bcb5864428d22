// The run-record, cascade, builder and scoreboard proxies against the scripted daemon.
#include "gax_daemon_client/proxy/runs.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::runs_test {
namespace {

using namespace testing;

class RunProxies : public ProxyTest {};

struct TableRow {
  const char* name;
  const char* method;
  TextProxy proxy;
  std::string request_fault;  // with "{}" for the reader's error
};
#define JSON_ROW(name, method) {#name, method, &proxy_##name, std::string("invalid ") + method + " params JSON: {}"},
#define PASS_ROW(name, method, path, request_fault, reply_fault) {#name, method, &proxy_##name, request_fault},
const std::vector<TableRow> kRows = {GAX_RUNS_JSON_PROXIES(JSON_ROW) GAX_RUNS_PASS_PROXIES(PASS_ROW)};
#undef JSON_ROW
#undef PASS_ROW

std::vector<Case> good_cases() {
  std::vector<Case> cases;
  for (const auto& r : kRows) {
    cases.push_back({r.name, r.method, runner(r.proxy, R"({"intent":"x","agent_id":"a"})"),
                     R"({"agent_id":"a","intent":"x"})", R"({"run_id":"r1","ok":true})",
                     R"(ok:{"ok":true,"run_id":"r1"})"});
    cases.push_back({r.name, r.method, runner(r.proxy, "null"), "null", "null", "ok:null"});
    cases.push_back({r.name, r.method, runner(r.proxy, "[1,2]"), "[1,2]", R"("s")", R"(ok:"s")"});
    cases.push_back({r.name, r.method, runner(r.proxy, R"("bare")"), R"("bare")", "1", "ok:1"});
  }
  cases.push_back({"outcomes_scoreboard", "outcomes.scoreboard", runner(&proxy_outcomes_scoreboard), "null",
                   R"({"overall_usd_per_success":0.5})", R"(ok:{"overall_usd_per_success":0.5})"});
  cases.push_back({"outcomes_scoreboard null", "outcomes.scoreboard", runner(&proxy_outcomes_scoreboard), "null",
                   "null", "ok:null"});
  return cases;
}

TEST_F(RunProxies, SendTheRequestAsParsedAndReturnTheReply) { check_good(good_cases()); }

TEST_F(RunProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(RunProxies, MalformedRequestsSendNothing) {
  std::vector<FaultCase> cases;
  for (const auto& r : kRows)
    for (std::string bad : {"", "{", "{} {}"})
      cases.push_back({r.name, r.method, runner(r.proxy, bad), "", "err:" + fill(r.request_fault, reader_error(bad))});
  check_refused(cases);
}

}  // namespace
}  // namespace gax_daemon_client::proxy::runs_test
