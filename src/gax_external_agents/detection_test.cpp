#include "gax_external_agents/detection.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_external_agents/health.hpp"
#include "gax_external_agents/test_support.hpp"
#include "gax_testing/eventually.hpp"

namespace gax_external_agents::detection {
namespace {

namespace fs = std::filesystem;
using testing::TestHost;

TEST(Versions, Parsers) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  } first[] = {{"2.1.3", "2.1.3"},
               {"codex-cli 0.45.0", "0.45.0"},
               {"v1.2", std::nullopt},
               {"tool 1.0.0, built", "1.0.0"},
               {"no digits here", std::nullopt},
               {"x 3.0-beta)", "3.0-beta"}};
  for (const auto& c : first) EXPECT_EQ(first_versionish_token(c.text), c.version) << c.text;
  struct Case2 {
    const char* text;
    std::optional<std::string> version;
  } mini[] = {{"Welcome to mini-swe-agent version 1.17.3.", "1.17.3"},
              {"VERSION 2.0", "2.0"},
              {"version: 1.0", std::nullopt},
              {"version", std::nullopt},
              {"version beta", std::nullopt}};
  for (const auto& c : mini) EXPECT_EQ(mini_swe_agent_version(c.text), c.version) << c.text;
  EXPECT_EQ(pin_env_var("mini-swe-agent"), "GAX_MINI_SWE_AGENT_BIN");
}

TEST(Candidates, PathOrderDedupAndScratch) {
  TestHost t;
  const auto a = t.script("a/codex", "exit 0\n");
  t.dir.mkdir("b");
  fs::create_symlink(a, t.dir.path() / "b" / "codex");
  t.dir.mkdir("c");
  fs::create_symlink(t.dir.path() / "nowhere", t.dir.path() / "c" / "codex");
  const std::string path =
      ":" + t.dir.str("b") + "::" + t.dir.str("a") + ":" + t.dir.str("c") + ":" + t.dir.str("empty");
  EXPECT_EQ(
      resolve_candidates("codex", path, {"/nonexistent/"}),
      (std::vector<std::string>{(t.dir.path() / "b" / "codex").string(), (t.dir.path() / "c" / "codex").string()}));
  EXPECT_EQ(resolve_candidates("codex", path, {t.dir.str("b") + "/"}),
            (std::vector<std::string>{a.string(), (t.dir.path() / "c" / "codex").string()}));
  EXPECT_TRUE(resolve_candidates("codex", "", {}).empty());

  EXPECT_EQ(precheck_reason(a.string()), std::nullopt);
  EXPECT_EQ(precheck_reason(t.dir.str("b")), "not a regular file");
  EXPECT_TRUE(
      precheck_reason(t.dir.str("c/codex"))->starts_with("dangling symlink \u2014 the target no longer exists ("));
  EXPECT_TRUE(precheck_reason(t.dir.str("missing"))->starts_with("cannot stat: "));
  const auto plain = t.dir.write("plain", "x");
  EXPECT_EQ(precheck_reason(plain.string()), "file is not executable (no +x bit)");
}

TEST(DetectOne, PinnedFailuresMakeAnUnusableSpec) {
  TestHost t;
  const auto plain = t.dir.write("codex", "x");
  t.env->set("GAX_CODEX_BIN", "  " + plain.string() + " ");
  auto spec = gax_async::block_on(detect_one(t.host(), types::AdapterId::codex, "", t.dir.path() / "home", {}));
  ASSERT_TRUE(spec);
  const std::string reason = "file is not executable (no +x bit) (pinned by $GAX_CODEX_BIN) at " + plain.string();
  EXPECT_FALSE(spec->execution.runnable);
  EXPECT_EQ(spec->execution.reason, reason);
  ASSERT_TRUE(spec->health);
  EXPECT_EQ(spec->health->status, health::HealthStatus::not_executable);
  EXPECT_EQ(spec->health->reason, reason);
  EXPECT_EQ(types::to_json(*spec->health), R"({"id":"codex","status":"not_executable","details":{"binary_path":")" +
                                               plain.string() + R"("},"reason":")" + reason +
                                               R"(","checked_at":1704067200})");
  EXPECT_EQ(spec->auth_kind, types::AuthKind::unauthenticated);

  t.env->set("GAX_CODEX_BIN", "   ");  // blank: not a pin, and nothing on PATH
  auto absent = gax_async::block_on(detect_one(t.host(), types::AdapterId::codex, "", t.dir.path() / "home", {}));
  EXPECT_FALSE(absent);
}

TEST(DetectOne, LaterVersionBeatsEarlierSilenceAndFailuresAreForgotten) {
  TestHost t;
  t.script("one/gemini", "exit 0\n");
  t.script("two/gemini", "echo 'gemini 0.9.1'\n");
  t.dir.write("three/gemini", "x");
  const std::string path = t.dir.str("three") + ":" + t.dir.str("one") + ":" + t.dir.str("two");
  auto spec = gax_async::block_on(detect_one(t.host(), types::AdapterId::gemini, path, t.dir.path() / "home", {"/x/"}));
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->execution.runnable);
  EXPECT_FALSE(spec->health);
  EXPECT_EQ(spec->binary_path, t.dir.str("two/gemini"));
  EXPECT_EQ(spec->version, "0.9.1");

  const std::string silent_first = t.dir.str("one") + ":" + t.dir.str("three");
  auto silent =
      gax_async::block_on(detect_one(t.host(), types::AdapterId::gemini, silent_first, t.dir.path() / "home", {"/x/"}));
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->execution.runnable);
  EXPECT_EQ(silent->binary_path, t.dir.str("one/gemini"));
  EXPECT_FALSE(silent->version);
}

TEST(DetectOne, AHangingProbeIsKilledAfterTwoSeconds) {
  TestHost t;
  t.script("slow/claude", "trap '' TERM\nsleep 30\n");
  t.script("fast/claude", "echo 2.1.3\n");
  auto spec =
      gax_async::block_on(detect_one(t.host(), types::AdapterId::claude_code,
                                     t.dir.str("slow") + ":" + t.dir.str("fast"), t.dir.path() / "home", {"/x/"}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->binary_path, t.dir.str("fast/claude"));
  EXPECT_EQ(spec->version, "2.1.3");
}

TEST(Detect, ListIsSortedById) {
  TestHost t;
  for (const char* var : {"GAX_MINI_SWE_AGENT_BIN", "GAX_GEMINI_BIN", "GAX_CODEX_BIN", "GAX_CLAUDE_CODE_BIN"})
    t.env->set(var, t.script(std::string("bin/") + var, "echo 'mini-swe-agent version 1.0'\n").string());
  auto list = gax_async::block_on(detect(t.host()));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "claude-code");
  EXPECT_EQ(list[1].id, "codex");
  EXPECT_EQ(list[2].id, "gemini");
  EXPECT_EQ(list[3].id, "mini-swe-agent");
  EXPECT_EQ(list[3].version, "1.0");
  EXPECT_EQ(list[3].display_name, "mini-swe-agent (baseline)");
  auto json = types::to_json(list[0]);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->ends_with(R"("detected_at":1704067200,"execution":{"state":"runnable"}})")) << *json;
  EXPECT_EQ(json->find("\"health\""), std::string::npos);
}

TEST(SignIn, CredentialFileShapes) {
  TestHost t;
  const auto home = t.dir.path() / "home";
  using types::AuthKind;
  EXPECT_EQ(adapters::claude_code::probe_auth(home), AuthKind::unauthenticated);
  t.dir.mkdir("home/.claude");
  EXPECT_EQ(adapters::claude_code::probe_auth(home), AuthKind::unknown);
  t.dir.write("home/.claude/auth.json", R"({"primaryApiKey":"v"})");
  EXPECT_EQ(adapters::claude_code::probe_auth(home), AuthKind::api_key);
  t.dir.write("home/.claude/.credentials.json", "[1]");
  EXPECT_EQ(adapters::claude_code::probe_auth(home), AuthKind::unknown);
  t.dir.write("home/.claude/.credentials.json", R"({"claudeAiOauth":{}})");
  EXPECT_EQ(adapters::claude_code::probe_auth(home), AuthKind::subscription);

  t.dir.write("home/.codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  EXPECT_EQ(adapters::codex::probe_auth(home), AuthKind::api_key);
  t.dir.write("home/.codex/auth.json", R"({"tokens":{}})");
  EXPECT_EQ(adapters::codex::probe_auth(home), AuthKind::subscription);

  t.dir.mkdir("home/.gemini");
  EXPECT_EQ(adapters::gemini::probe_auth(home), AuthKind::unknown);
  t.dir.write("home/.gemini/settings.json", R"({"apiKey":1})");
  EXPECT_EQ(adapters::gemini::probe_auth(home), AuthKind::api_key);
  t.dir.write("home/.gemini/oauth_creds.json", R"({"other":1})");
  EXPECT_EQ(adapters::gemini::probe_auth(home), AuthKind::unknown) << "settings.json is not consulted";
}

TEST(SignIn, MiniSweAgentKeys) {
  TestHost t;
  const auto home = t.dir.path() / "home";
  EXPECT_EQ(adapters::mini_swe_agent::env_file_key_names(
                "# c\nexport OPENAI_API_KEY=''\n  GROQ_API_KEY = 'v' \r\nNOEQ\n=v\nXAI_API_KEY=\"x\"\nexport  A=1\n"),
            (std::vector<std::string>{"GROQ_API_KEY", "XAI_API_KEY", "A"}));
  t.env->set("OPENAI_API_KEY", "");
  t.dir.write("home/.config/mini-swe-agent/.env", "export OPENAI_API_KEY=\"\"\n");
  EXPECT_EQ(adapters::mini_swe_agent::probe_auth(*t.env, home), types::AuthKind::unauthenticated);
  t.dir.write("cfg/.env", "GROQ_API_KEY='v'\n");
  t.env->set("XDG_CONFIG_HOME", t.dir.str("xdg"));
  t.env->set("MSWEA_GLOBAL_CONFIG_DIR", t.dir.str("cfg"));
  auto keys = adapters::mini_swe_agent::resolvable_provider_keys(*t.env, home);
  EXPECT_EQ(keys.in_env_file, (std::vector<std::string>{"GROQ_API_KEY"}));
  EXPECT_TRUE(keys.from_environment.empty());
}

health::ExternalAgentHealth check(const TestHost& t, types::AdapterId id, const fs::path& bin, bool force = false) {
  return gax_async::block_on(health::check_one_inner(t.host(), id, bin.string(), force));
}

TEST(Health, ClaudeStatusCommand) {
  TestHost t;
  struct Case {
    const char* body;
    health::HealthStatus status;
    std::optional<std::string> reason;
    const char* details;
  } cases[] = {
      {"echo '{\"loggedIn\":true,\"x\":1}'\n", health::HealthStatus::ready, std::nullopt, R"({"loggedIn":true,"x":1})"},
      {"echo '{\"loggedIn\":false}'\n", health::HealthStatus::not_configured, "Run `claude auth login` to authenticate",
       R"({"loggedIn":false})"},
      {"echo true\n", health::HealthStatus::not_configured, "Run `claude auth login` to authenticate", "true"},
      {"echo '  ' >&2; echo 'no login' >&2; exit 1\n", health::HealthStatus::unknown,
       "`claude auth status` exited 1; stderr: no login", "{}"},
  };
  for (const auto& c : cases) {
    const auto bin = t.script("claude", c.body);
    auto h = check(t, types::AdapterId::claude_code, bin, true);
    EXPECT_EQ(h.status, c.status) << c.body;
    EXPECT_EQ(h.reason, c.reason) << c.body;
    std::string details;
    gax_json::Writer w(details);
    w.value(h.details);
    EXPECT_EQ(details, c.details) << c.body;
  }
  auto missing = check(t, types::AdapterId::claude_code, t.dir.path() / "nope", true);
  EXPECT_EQ(missing.status, health::HealthStatus::network_error);
  EXPECT_TRUE(missing.reason->starts_with("status probe failed: spawn failed: ")) << *missing.reason;
}

TEST(Health, AStatusCommandThatNeverEndsIsANetworkErrorAfterFiveSeconds) {
  TestHost t;
  const auto pid_file = t.dir.path() / "pid";
  auto h = check(t, types::AdapterId::codex,
                 t.script("hang", "echo $$ > '" + pid_file.string() + "'\ntrap '' TERM\nsleep 60\n"), true);
  EXPECT_EQ(h.status, health::HealthStatus::network_error);
  EXPECT_EQ(h.reason, "status probe failed: timed out");
  const pid_t pid = std::stoi(gax_testing::read_file(pid_file));
  EXPECT_TRUE(gax_testing::eventually([&] { return ::kill(pid, 0) != 0; })) << "the probe was left running";
}

TEST(Health, CodexStatusCommand) {
  TestHost t;
  auto ready = check(t, types::AdapterId::codex, t.script("c1", "echo 'Logged in using ChatGPT' >&2\n"), true);
  EXPECT_EQ(ready.status, health::HealthStatus::ready);
  EXPECT_EQ(types::to_json(ready).find(R"("details":{"method":"ChatGPT","raw":"Logged in using ChatGPT"})") !=
                std::string::npos,
            true)
      << types::to_json(ready);
  auto out = check(t, types::AdapterId::codex, t.script("c2", "echo 'Not logged in'; exit 1\n"), true);
  EXPECT_EQ(out.status, health::HealthStatus::not_configured);
  EXPECT_EQ(out.reason, "Run `codex login` to authenticate");
  auto odd = check(t, types::AdapterId::codex, t.script("c3", "echo 'Logged in'; exit 2\n"), true);
  EXPECT_EQ(odd.status, health::HealthStatus::unknown);
  EXPECT_EQ(odd.reason, "`codex login status` exited 2: Logged in");
}

TEST(Health, CacheReusesAFreshReportForTwentyNineSeconds) {
  TestHost t;
  const auto count = t.dir.path() / "count";
  const auto bin = t.script("claude", "echo x >> '" + count.string() + "'\necho '{\"loggedIn\":true}'\n");
  auto runs = [&] {
    std::ifstream in(count);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  check(t, types::AdapterId::claude_code, bin);
  t.clock->advance(std::chrono::seconds(20));
  check(t, types::AdapterId::claude_code, bin);
  EXPECT_EQ(runs(), 1);
  t.clock->advance(std::chrono::seconds(10));  // 30 s after the stored check
  check(t, types::AdapterId::claude_code, bin);
  EXPECT_EQ(runs(), 2);
  check(t, types::AdapterId::claude_code, bin, true);
  EXPECT_EQ(runs(), 3);
  // A report dated in the future counts as fresh.
  {
    auto& e = t.cache->entries.at("claude-code");
    e.checked_at += 1000;
  }
  check(t, types::AdapterId::claude_code, bin);
  EXPECT_EQ(runs(), 3);
}

TEST(Health, CheckAllReusesDetectionsNotExecutableReport) {
  TestHost t;
  types::ExternalAgentSpec unusable;
  unusable.id = "codex";
  unusable.execution = {false, "why", 5};
  health::ExternalAgentHealth h;
  h.id = "codex";
  h.status = health::HealthStatus::not_executable;
  h.reason = "why";
  unusable.health = h;
  types::ExternalAgentSpec unknown;
  unknown.id = "other";
  types::ExternalAgentSpec gem;
  gem.id = "gemini";
  auto out = gax_async::block_on(health::check_all(t.host(), {unusable, unknown, gem}, true));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].reason, "why");
  EXPECT_EQ(out[1].id, "gemini");
  EXPECT_EQ(out[1].status, health::HealthStatus::not_configured);  // no ~/.gemini at all
}

TEST(SpecJson, EveryKeyInItsOrderAndTheAbsentOnesLeftOut) {
  types::ExternalAgentSpec s{"codex",
                             "Codex CLI",
                             "/bin/codex",
                             "1.2",
                             types::AuthKind::api_key,
                             types::capabilities_of(types::AdapterId::codex),
                             5};
  s.health = health::ExternalAgentHealth{"codex", health::HealthStatus::ready, boost::json::object{{"b", 1}, {"a", 2}},
                                         std::nullopt, 6};
  s.execution = types::ExecutableStatus{false, "gone", 7};
  auto json = types::to_json(s);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, R"({"id":"codex","display_name":"Codex CLI","binary_path":"/bin/codex","version":"1.2",)"
                   R"("auth_kind":"api_key","capabilities":{"tool_use":true,"mcp":false,"hooks":false,"sessions":true,)"
                   R"("streaming":true,"images":true},"detected_at":5,"health":{"id":"codex","status":"ready",)"
                   R"("details":{"a":2,"b":1},"checked_at":6},"execution":{"state":"unusable","reason":"gone",)"
                   R"("checked_at":7}})");
  s.health->reason = "r";
  s.health->status = health::HealthStatus::network_error;
  EXPECT_EQ(types::to_json(std::vector<health::ExternalAgentHealth>{*s.health}),
            R"([{"id":"codex","status":"network_error","details":{"a":2,"b":1},"reason":"r","checked_at":6}])");
  s.binary_path = "/bin/\xff";
  auto refused = types::to_json(std::vector<types::ExternalAgentSpec>{s});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace gax_external_agents::detection
