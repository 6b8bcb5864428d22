// The built-params proxies against the scripted daemon: every row sends its
// method with the params as given and answers the whole result, keys sorted.
#include "gax_daemon_client/proxy/forward.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::forward_test {
namespace {

using namespace testing;

class ForwardProxies : public ProxyTest {};

using BuiltProxy = Proxy<std::string> (*)(Client, Json);

// Params are copied into the coroutine's frame, never captured by it.
Runner built(BuiltProxy proxy, std::string params) {
  return [proxy, params](Client c) {
    return [](BuiltProxy proxy, Client c, std::string params) -> Task<std::string> {
      co_return render(co_await proxy(std::move(c), *gax_json::parse(params)));
    }(proxy, std::move(c), params);
  };
}

struct TableRow {
  const char* name;
  const char* method;
  BuiltProxy proxy;
};
#define ROW(name, method) {#name, method, &proxy_##name},
const std::vector<TableRow> kRows = {GAX_FORWARD_PROXIES(ROW)};
#undef ROW

std::vector<Case> good_cases() {
  std::vector<Case> cases;
  for (const auto& r : kRows) {
    cases.push_back({r.name, r.method, built(r.proxy, R"({"z":"x","a":1})"), R"({"a":1,"z":"x"})",
                     R"({"b":{"d":1,"c":2},"a":true})", R"(ok:{"a":true,"b":{"c":2,"d":1}})"});
    cases.push_back({r.name, r.method, built(r.proxy, "{}"), "{}", R"("s")", R"(ok:"s")"});
    cases.push_back({r.name, r.method, built(r.proxy, "null"), "null", "null", "ok:null"});
  }
  return cases;
}

TEST_F(ForwardProxies, SendTheBuiltParamsAndReturnTheWholeReply) { check_good(good_cases()); }

TEST_F(ForwardProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

}  // namespace
}  // namespace gax_daemon_client::proxy::forward_test
