#include "gax_daemon_client/internal/timeouts.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>
#include <sstream>

#include "gax_daemon_client/internal/log.hpp"

namespace gax_daemon_client {
namespace {

using namespace std::chrono_literals;
using boost::json::parse;
using boost::json::value;
using Vars = std::map<std::string, std::string>;

IdleTimeout with(const gax_home::MapEnv& env, std::string_view method, std::string_view params) {
  return client_read_timeout_for(method, parse(params), env);
}

TEST(ReadTimeout, EnvironmentParsing) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::nanoseconds>> cases = {
      {std::nullopt, 30s},
      {" 45 ", 45s},
      {"+7", 7s},
      {"-7", 30s},
      {"4.5", 30s},
      {"abc", 30s},
      {"99999999999999999999", 30s},
      {"", 30s},
      {"   ", 30s},
      {"+", 30s},
      {"0", 0s},
      {"\u00a012\u3000", 12s},
      {"\xff", 30s}};
  for (const auto& [raw, want] : cases) {
    gax_home::MapEnv env;
    if (raw) env.set("GAX_DAEMON_TIMEOUT", *raw);
    EXPECT_EQ(read_timeout(env), want) << (raw ? *raw : "<unset>");
  }
}

TEST(ReadTimeout, PerMethodRules) {
  gax_home::MapEnv dflt;
  gax_home::MapEnv t600(Vars{{"GAX_DAEMON_TIMEOUT", "600"}});
  gax_home::MapEnv t10(Vars{{"GAX_DAEMON_TIMEOUT", "10"}});
  gax_home::MapEnv t1000(Vars{{"GAX_DAEMON_TIMEOUT", "1000"}});
  gax_home::MapEnv t5000(Vars{{"GAX_DAEMON_TIMEOUT", "5000"}});
  EXPECT_EQ(with(dflt, "lattice.wait", R"({"timeout_secs":100})"), 115s);
  EXPECT_EQ(with(dflt, "lattice.wait", R"({"timeout_secs":1000})"), 315s);
  for (auto p : {R"({"timeout_secs":-5})", R"({"timeout_secs":2.5})", "{}", "null"})
    EXPECT_EQ(with(dflt, "lattice.wait", p), 45s) << p;
  EXPECT_EQ(with(t600, "lattice.wait", R"({"timeout_secs":100})"), 600s);
  EXPECT_EQ(with(t600, "agents.wait", R"({"timeout_secs":100})"), 115s);
  EXPECT_EQ(with(dflt, "agents.wait", "{}"), 45s);
  EXPECT_EQ(with(dflt, "agents.wait", R"({"timeout_secs":2.5})"), 17500ms);
  EXPECT_EQ(with(dflt, "agents.wait", R"({"timeout_secs":-10})"), 15s);
  EXPECT_EQ(with(dflt, "agents.wait", R"({"timeout_secs":1e300})"), std::nullopt);  // beyond any timer
  EXPECT_EQ(with(t600, "coder.start", "{}"), std::nullopt);
  EXPECT_EQ(with(dflt, "coder.respond", "{}"), 30s);
  EXPECT_EQ(with(t10, "image.generate", "{}"), 300s);
  EXPECT_EQ(with(t1000, "image.generate", "{}"), 1000s);
  EXPECT_EQ(with(dflt, "video.generate", "{}"), 1800s);
  // Speech and model downloads: long limits, never below the configured default.
  for (auto m : {"synthesize", "transcribe"}) EXPECT_EQ(with(dflt, m, "{}"), 600s) << m;
  EXPECT_EQ(with(t1000, "transcribe", "{}"), 1000s);
  for (auto m : {"models.pull", "speech.prepare", "voice.prepare_diarizer", "voice.prepare_parakeet"})
    EXPECT_EQ(with(dflt, m, "{}"), 1800s) << m;
  // 1 MiB of strings (keys not counted): 180 + 1024.
  boost::json::object big;
  big["a_rather_long_key_that_is_not_counted"] = std::string(1 << 20, 'x');
  EXPECT_EQ(client_read_timeout_for("infer", big, dflt), 1204s);
  EXPECT_EQ(client_read_timeout_for("infer", big, t5000), 5000s);
  EXPECT_EQ(json_string_bytes(parse(R"({"k":["ab",{"x":"cde"},1,true,null]})")), 5u);
}

TEST(ReadTimeout, ProposalBudgetAndExecuteCap) {
  EXPECT_EQ(derive_proposal_budget_secs(parse(
                R"({"proposal":{"actions":[{"timeout_ms":20000,"failure_behavior":"Retry","max_retries":2},{}]}})")),
            390u);
  EXPECT_EQ(derive_proposal_budget_secs(
                parse(R"({"proposal":{"actions":[{"timeout_ms":1000000,"failure_behavior":"retry"}]}})")),
            4030u);
  EXPECT_EQ(derive_proposal_budget_secs(parse(R"({"proposal":{"actions":[]}})")), 0u);
  EXPECT_EQ(derive_proposal_budget_secs(parse(R"({"proposal":{"actions":{}}})")), 0u);
  EXPECT_EQ(derive_proposal_budget_secs(
                parse(R"({"proposal":{"actions":[{"timeout_ms":18446744073709551615,"failure_behavior":"retry",
                          "max_retries":18446744073709551615}]}})")),
            18446744073709551615ull / 1000 + 1 + 30);

  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  proxy_log()->sinks().push_back(sink);
  gax_home::MapEnv none;
  EXPECT_EQ(with(none, "proposal.submit", "{}"), 900s);
  EXPECT_EQ(with(gax_home::MapEnv(Vars{{"GAX_EXECUTE_TIMEOUT", "60"}}), "proposal.submit", "{}"), 60s);
  EXPECT_NE(logged.str().find("GAX_EXECUTE_TIMEOUT caps the proposal.submit deadline BELOW"), std::string::npos);
  EXPECT_NE(logged.str().find("cap_secs=60 derived_secs=900"), std::string::npos);
  logged.str("");
  EXPECT_EQ(with(gax_home::MapEnv(Vars{{"GAX_EXECUTE_TIMEOUT", "5000"}}), "proposal.submit", "{}"), 5000s);
  EXPECT_EQ(with(gax_home::MapEnv(Vars{{"GAX_EXECUTE_TIMEOUT", "soon"}}), "proposal.submit", "{}"), 900s);
  EXPECT_EQ(logged.str(), "");
  proxy_log()->sinks().pop_back();
}

// A submission that asks for more than the floor: one short action plus a
// retried one with the default timeout and attempts.
TEST(ReadTimeout, ProposalDeadlineAboveTheFloor) {
  const char* params =
      R"({"proposal":{"actions":[{"timeout_ms":1000},{"failure_behavior":"RETRY"}]},"session_id":"s"})";
  EXPECT_EQ(with(gax_home::MapEnv(), "proposal.submit", params), 1231s);
  EXPECT_EQ(with(gax_home::MapEnv(Vars{{"GAX_EXECUTE_TIMEOUT", " 60 "}}), "proposal.submit", params), 60s);
  EXPECT_EQ(with(gax_home::MapEnv(Vars{{"GAX_EXECUTE_TIMEOUT", "soon"}}), "proposal.submit", params), 1231s);
}

TEST(ReadTimeout, WholeSecondsDropFractions) { EXPECT_EQ(whole_secs(17500ms), 17u); }

}  // namespace
}  // namespace gax_daemon_client
