// The sync and lease proxies against the scripted daemon: every row of the table.
#include "gax_daemon_client/proxy/sync.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::sync_test {
namespace {

using namespace testing;

class SyncProxies : public ProxyTest {};

struct Row {
  const char* name;
  const char* method;
  Proxy<std::string> (*proxy)(Client, std::string);
};
#define ROW(name, method, path, request_fault, reply_fault) {#name, method, &proxy_##name},
const std::vector<Row> kRows = {GAX_SYNC_PASS_PROXIES(ROW)};
#undef ROW

std::vector<Case> good_cases() {
  std::vector<Case> cases;
  for (const auto& r : kRows) {
    // Any JSON value goes through as parsed: members in key order, white space gone, the last of a repeated key.
    cases.push_back({r.name, r.method, runner(r.proxy, R"( {"z":1,"a":{"y":true,"b":null},"z":2} )"),
                     R"({"a":{"b":null,"y":true},"z":2})", R"({"ok":true,"seq":7})", R"(ok:{"ok":true,"seq":7})"});
    cases.push_back({r.name, r.method, runner(r.proxy, "null"), "null", "null", "ok:null"});
    cases.push_back({r.name, r.method, runner(r.proxy, R"([1,"x"])"), R"([1,"x"])", "[]", "ok:[]"});
  }
  return cases;
}

TEST_F(SyncProxies, SendTheRequestAsParsedAndReturnTheReply) { check_good(good_cases()); }

TEST_F(SyncProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(SyncProxies, MalformedRequestsSendNothing) {
  std::vector<FaultCase> cases;
  for (const auto& r : kRows)
    for (std::string bad : {"", "   ", "{} []", "{\"a\":1} x", "{"})
      cases.push_back({r.name, r.method, runner(r.proxy, bad), "",
                       "err:invalid " + std::string(r.method) + " request: " + reader_error(bad)});
  check_refused(cases);
}

}  // namespace
}  // namespace gax_daemon_client::proxy::sync_test
