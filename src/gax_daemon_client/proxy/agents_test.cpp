// The host registry, agent messaging and supervision proxies against the scripted daemon.
#include "gax_daemon_client/proxy/agents.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/proxy/proxy_testing.hpp"

// The file's own namespace keeps its tables and helpers apart from the other
// proxy tests' when the test files are compiled in one batch.
namespace gax_daemon_client::proxy::agents_test {
namespace {

using namespace testing;
using OptU64 = std::optional<std::uint64_t>;

class AgentProxies : public ProxyTest {
 protected:
  // The connection index each method's frames arrived on, and the connections authenticated with the host token.
  static std::pair<std::map<std::string, std::int64_t>, std::set<std::int64_t>> connections(const ScriptedDaemon& d) {
    std::map<std::string, std::int64_t> conn_of;
    std::set<std::int64_t> host;
    for (const auto& e : d.events()) {
      if (!e.contains("dir") || e.at("dir") != "in" || !e.contains("text")) continue;
      auto f = boost::json::parse(e.at("text").as_string()).as_object();
      std::string m(f.at("method").as_string());
      conn_of[m] = e.at("conn").as_int64();
      if (m == "session.auth" && f.at("params").as_object().contains("host_token") &&
          f.at("params").at("host_token") == "host-secret")
        host.insert(e.at("conn").as_int64());
    }
    return {conn_of, host};
  }
};

struct TableRow {
  const char* name;
  const char* method;
  TextProxy proxy;
};
#define ROW(name, method, ...) {#name, method, &proxy_##name},
const std::vector<TableRow> kJsonRows = {GAX_HOST_JSON_PROXIES(ROW)};
const std::vector<TableRow> kPassRows = {GAX_AGENTS_PASS_PROXIES(ROW)};
const std::vector<TableRow> kBlankRows = {GAX_AGENTS_BLANK_PROXIES(ROW)};
#undef ROW

std::vector<Case> good_cases() {
  std::vector<Case> cases = {
      {"host_agents", "host.agents", GAX_RUN(proxy_host_agents(c)), "{}", R"({"agents":[]})", R"(ok:{"agents":[]})"},
      {"host_devices", "host.devices", GAX_RUN(proxy_host_devices(c)), "{}", "[]", "ok:[]"},
      {"host_approvals", "host.approvals", GAX_RUN(proxy_host_approvals(c)), "{}", "null", "ok:null"},
      {"host_events", "host.events", GAX_RUN(proxy_host_events(c, std::nullopt)), "{}", "[]", "ok:[]"},
      {"host_events limit", "host.events", GAX_RUN(proxy_host_events(c, OptU64(0))), R"({"limit":0})", "[]", "ok:[]"},
      {"host_events big limit", "host.events", GAX_RUN(proxy_host_events(c, OptU64(18446744073709551615ull))),
       R"({"limit":18446744073709551615})", "[1]", "ok:[1]"},
  };
  for (const auto& rows : {kJsonRows, kPassRows, kBlankRows})
    for (const auto& r : rows) {
      cases.push_back({r.name, r.method, runner(r.proxy, R"( {"b":[1,2],"a":"x"} )"), R"({"a":"x","b":[1,2]})",
                       R"({"ok":true})", R"(ok:{"ok":true})"});
      cases.push_back({r.name, r.method, runner(r.proxy, "null"), "null", "null", "ok:null"});
      cases.push_back({r.name, r.method, runner(r.proxy, R"("s")"), R"("s")", "[]", "ok:[]"});
    }
  for (const auto& r : kBlankRows)
    for (std::string blank : {"", "  \n\t", "\u00a0\u2003"})
      cases.push_back({r.name, r.method, runner(r.proxy, blank), "{}", "[]", "ok:[]"});
  return cases;
}

TEST_F(AgentProxies, SendTheirParamsAndReturnTheReply) { check_good(good_cases()); }

TEST_F(AgentProxies, ClientFailuresComeBackUnchanged) { check_client_failures(good_cases()); }

TEST_F(AgentProxies, MalformedRequestsSendNothing) {
  std::vector<FaultCase> cases;
  for (const auto& r : kJsonRows)
    cases.push_back({r.name, r.method, runner(r.proxy, "{"), "",
                     "err:invalid " + std::string(r.method) + " params JSON: " + reader_error("{")});
  // A blank request is a fault for every row but the two listings.
  for (const auto& r : kPassRows)
    for (std::string bad : {"", " \n ", "{} x"})
      cases.push_back({r.name, r.method, runner(r.proxy, bad), "",
                       "err:invalid " + std::string(r.method) + " request: " + reader_error(bad)});
  // The JSON reader does not take a no-break space as white space.
  for (const auto& r : kBlankRows)
    for (std::string bad : {"{}\u00a0", "{", "1 2"})
      cases.push_back({r.name, r.method, runner(r.proxy, bad), "",
                       "err:invalid " + std::string(r.method) + " request: " + reader_error(bad)});
  check_refused(cases);
}

// The held-message queue goes over the host-management connection; every
// other row stays on the client's own connection.
TEST_F(AgentProxies, HeldMessagesCarryHostAuthority) {
  ScriptedDaemon d(boost::json::parse(R"({"default": {"result": []}})"));
  auto c = client_for(d);
  EXPECT_EQ(run(c, GAX_RUN(proxy_agents_message_pending(c, ""))), "ok:[]");
  EXPECT_EQ(run(c, GAX_RUN(proxy_agents_message_approve(c, R"({"id":"m1"})"))), "ok:[]");
  EXPECT_EQ(run(c, GAX_RUN(proxy_agents_message(c, R"({"to":"a"})"))), "ok:[]");
  EXPECT_EQ(run(c, GAX_RUN(proxy_agents_peers(c, ""))), "ok:[]");
  auto [conn_of, host] = connections(d);
  EXPECT_TRUE(host.contains(conn_of["agents.message.pending"]));
  EXPECT_TRUE(host.contains(conn_of["agents.message.approve"]));
  EXPECT_FALSE(host.contains(conn_of["agents.message"]));
  EXPECT_FALSE(host.contains(conn_of["agents.peers"]));
  EXPECT_EQ(without_id(d.received("agents.message.approve").at(0)),
            request("agents.message.approve", R"({"id":"m1"})"));

  // Without a host token (none given, none on disk) they are refused and nothing is sent.
  auto plain =
      DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  const std::string refused =
      "err:host-management token is unavailable; run the local GAX host or supply an explicit cross-host token";
  EXPECT_EQ(run(plain, GAX_RUN(proxy_agents_message_pending(c, "{}"))), refused);
  EXPECT_EQ(run(plain, GAX_RUN(proxy_agents_message_approve(c, "{}"))), refused);
  // A supervised (agent-attached) client never acquires that authority.
  auto agent = DaemonClient::build(d.url(), std::nullopt, std::string("host-secret"), false, {},
                                   gax_daemon_client::testing::test_env());
  agent->set_agent(AgentIdentity{"agent-1", "agent-token"});
  EXPECT_EQ(run(agent, GAX_RUN(proxy_agents_message_approve(c, "{}"))),
            "err:supervised clients cannot acquire host-management authority");
  EXPECT_EQ(d.received("agents.message.pending").size(), 1u);
  EXPECT_EQ(d.received("agents.message.approve").size(), 1u);
}

}  // namespace
}  // namespace gax_daemon_client::proxy::agents_test
