// The tool, verification and server proxies against the scripted daemon.
#include "gax_daemon_client/proxy/tools.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::tools_test {
namespace {

using namespace testing;

class ToolProxies : public ProxyTest {};

std::vector<Case> good_cases() {
  return {
      {"tools_list", "tools.list", GAX_RUN(proxy_tools_list(c)), "{}", R"({"tools":[{"name":"a"}]})",
       R"(ok:[{"name":"a"}])"},
      {"tools_list without tools", "tools.list", GAX_RUN(proxy_tools_list(c)), "{}", "{}", "ok:[]"},
      {"tools_list array", "tools.list", GAX_RUN(proxy_tools_list(c)), "{}", "[1]", "ok:[]"},
      {"tools_list null tools", "tools.list", GAX_RUN(proxy_tools_list(c)), "{}", R"({"tools":null})", "ok:null"},
      {"tools_poll", "tools.poll", GAX_RUN(proxy_tools_poll(c, "h1")), R"({"handle":"h1"})", R"({"status":"running"})",
       R"(ok:{"status":"running"})"},
      {"tools_poll null", "tools.poll", GAX_RUN(proxy_tools_poll(c, "h2")), R"({"handle":"h2"})", "null", "ok:none"},
      {"tools_poll empty", "tools.poll", GAX_RUN(proxy_tools_poll(c, "h3")), R"({"handle":"h3"})", "{}", "ok:{}"},
      {"tools_cancel", "tools.cancel", GAX_RUN(proxy_tools_cancel(c, "h")), R"({"handle":"h"})",
       R"({"cancelled":true})", "ok:true"},
      {"tools_cancel false", "tools.cancel", GAX_RUN(proxy_tools_cancel(c, "h")), R"({"handle":"h"})",
       R"({"cancelled":false,"why":"done"})", "ok:false"},
      {"tools_register", "tools.register", GAX_RUN(proxy_tools_register(c, "x")), R"([{"name":"x"}])", R"({"ok":true})",
       "ok"},
      {"tools_register_schema", "tools.register",
       GAX_RUN(proxy_tools_register_schema(c, R"({"name":"t","parameters":{"type":"object"}})")),
       R"([{"name":"t","parameters":{"type":"object"}}])", "null", "ok"},
      {"tools_register_schema scalar", "tools.register", GAX_RUN(proxy_tools_register_schema(c, R"("bare")")),
       R"(["bare"])", "null", "ok"},
      {"tools_unregister", "tools.unregister", GAX_RUN(proxy_tools_unregister(c, "x")), R"({"name":"x"})",
       R"({"removed":3})", "ok:3"},
      {"tools_unregister wide", "tools.unregister", GAX_RUN(proxy_tools_unregister(c, "x")), R"({"name":"x"})",
       R"({"removed":4294967296})", "ok:4294967296"},
      {"verify", "verify", GAX_RUN(proxy_verify(c, R"({"proposal":{}})")), R"({"proposal":{}})", R"({"valid":true})",
       R"(ok:{"valid":true})"},
      {"server_schema", "server.schema", GAX_RUN(proxy_server_schema(c)), "{}", R"({"sha256":"ab"})",
       R"(ok:{"sha256":"ab"})"},
      {"register_agent_basics", "agents.register_basics", GAX_RUN(proxy_register_agent_basics(c)), "null",
       R"({"registered":4})", "ok"},
  };
}

TEST_F(ToolProxies, SendTheirParamsAndDecodeTheReply) { check_good(good_cases()); }

TEST_F(ToolProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(ToolProxies, RepliesOfTheWrongShape) {
  std::vector<FaultCase> cases;
  for (std::string bad :
       {R"({"cancelled":"yes"})", "{}", "true", R"({"cancelled":null})", R"({"cancelled":"sk-live-4f9a8b7c6d5e"})"})
    cases.push_back({"tools_cancel", "tools.cancel", GAX_RUN(proxy_tools_cancel(c, "h")), bad,
                     "err:tools.cancel returned no boolean 'cancelled' (" + sized(bad) + ")"});
  // The removal count is lenient: anything but a whole non-negative number is 0.
  for (std::string odd : {R"({"removed":-1})", R"({"removed":2.0})", "{}", R"({"removed":"3"})", "[]"})
    cases.push_back({"tools_unregister", "tools.unregister", GAX_RUN(proxy_tools_unregister(c, "x")), odd, "ok:0"});
  check_bad_replies(cases);
}

TEST_F(ToolProxies, MalformedJsonSendsNothing) {
  check_refused({
      {"tools_register_schema", "tools.register", GAX_RUN(proxy_tools_register_schema(c, "{name}")), "",
       "err:invalid ToolSchema JSON: " + reader_error("{name}")},
      {"verify", "verify", GAX_RUN(proxy_verify(c, "")), "", "err:invalid verify params JSON: " + reader_error("")},
  });
}

}  // namespace
}  // namespace gax_daemon_client::proxy::tools_test
