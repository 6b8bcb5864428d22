#include "gax_supervisor/records.hpp"

#include <gtest/gtest.h>

#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/internal/allowlist.hpp"

namespace gax_supervisor {
namespace {

TEST(AgentSpecJson, MinimalSpecTakesTheDefaultsAndWritesEveryKeyButTheAbsentOptionals) {
  auto s = agent_spec_from_json(R"({"id":"a","name":"A","command":"/bin/a","interpreter":"py","other":1})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->restart, RestartPolicy::on_failure);
  EXPECT_EQ(s->max_restarts, 10u);
  EXPECT_EQ(s->backoff_secs, 5u);
  EXPECT_EQ(gax_json::to_string(*s),
            R"({"id":"a","name":"A","command":"/bin/a","args":[],"cwd":null,"env":{},"restart":"on_failure",)"
            R"("max_restarts":10,"backoff_secs":5,"auto_start":false,"token":"","capabilities":[]})");
}

TEST(AgentSpecJson, ReaderRefusals) {
  struct C {
    std::string_view json, error;
  };
  const C cases[] = {
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"A","command":"/x","restart":"On_Failure"})",
       "unknown variant `On_Failure`, expected one of `never`, `on_failure`, `always`"},
      {R"({"id":"a","name":"A","command":"/x","max_restarts":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"A","command":"/x","max_restarts":1.5})", "expected u32"},
      {R"({"id":"a","name":"A","command":"/x","id":"b"})", "duplicate field `id`"},
      {R"({"id":1,"name":"A","command":"/x"})", "invalid type: integer `1`, expected a string"},
      {R"([null,"a"])", "struct AgentSpec with 14 elements"},
  };
  for (const auto& c : cases) {
    auto s = agent_spec_from_json(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
  auto positional = agent_spec_from_json(R"([null,"a","A","/x",["-v"]])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->args, std::vector<std::string>{"-v"});
}

TEST(AgentsDocument, ReadsLooselyAndWritesPretty) {
  for (std::string_view empty : {"{}", R"({"agents":[]})", R"({"other":1})"}) {
    auto d = agents_document_from_json(empty);
    ASSERT_TRUE(d) << empty;
    EXPECT_TRUE(d->agents.empty());
  }
  AgentsDocument doc;
  doc.agents.push_back(*agent_spec_from_json(R"({"id":"a","name":"A","command":"/x","env":{"b":"1","a":"2"}})"));
  EXPECT_EQ(to_pretty_json(doc),
            "{\n  \"agents\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"A\",\n      \"command\": \"/x\",\n"
            "      \"args\": [],\n      \"cwd\": null,\n      \"env\": {\n        \"a\": \"2\",\n        \"b\": \"1\"\n"
            "      },\n      \"restart\": \"on_failure\",\n      \"max_restarts\": 10,\n      \"backoff_secs\": 5,\n"
            "      \"auto_start\": false,\n      \"token\": \"\",\n      \"capabilities\": []\n    }\n  ]\n}");
}

TEST(ManagedAgentJson, NeverStartedAndTheTokenIsNotShown) {
  auto spec = *agent_spec_from_json(R"({"id":"a","name":"A","command":"/x","token":"secret","method_allowlist":[]})");
  auto a = never_started(spec);
  const std::string text = to_json(a);
  EXPECT_EQ(text, R"({"id":"a","name":"A","command":"/x","args":[],"cwd":null,"env":{},"restart":"on_failure",)"
                  R"("max_restarts":10,"backoff_secs":5,"auto_start":false,"token_set":true,"method_allowlist":[],)"
                  R"("capabilities":[],"status":"stopped","pid":null,"last_exit_code":null,"restart_count":0,)"
                  R"("started_at":null})");
  a.reveal_token = true;
  a.blocked_by_pid = 7;
  EXPECT_NE(to_json(a).find(R"("token":"secret")"), std::string::npos);
  EXPECT_NE(to_json(a).find(R"("blocked_by_pid":7})"), std::string::npos);
}

TEST(HealthAndTailJson, KeysInTheirOrderAndAnAbsentReasonLeftOut) {
  EXPECT_EQ(to_json(AgentHealth{"a", "/x", true, std::nullopt}), R"({"id":"a","command":"/x","ok":true})");
  EXPECT_EQ(to_json(std::vector<AgentHealth>{{"a", "/x", false, "gone"}, {"b", "/y", true, std::nullopt}}),
            R"([{"id":"a","command":"/x","ok":false,"reason":"gone"},{"id":"b","command":"/y","ok":true}])");
  EXPECT_EQ(to_json(std::vector<AgentHealth>{}), "[]");
  LogTail t{{"o1", "e1"}, {"o1"}, {"e1"}, 3, 1, "/l/a.stdout.log", "/l/a.stderr.log", true};
  EXPECT_EQ(to_json(t), R"({"lines":["o1","e1"],"stdout":["o1"],"stderr":["e1"],"stdout_total":3,"stderr_total":1,)"
                        R"("stdout_path":"/l/a.stdout.log","stderr_path":"/l/a.stderr.log","more":true})");
}

TEST(SupervisorErrors, DisplayTexts) {
  EXPECT_EQ(SupervisorError::invalid_id("a/b\n\"").message(),
            "invalid agent id (must be non-empty, alphanumeric + `-_.`): \"a/b\\n\\\"\"");
  EXPECT_EQ(SupervisorError::timeout(std::chrono::seconds(30), "w", AgentStatus::running).message(),
            "timed out after 30s waiting for agent w to reach a target status (last status: Running)");
  EXPECT_EQ(SupervisorError::invalid_method_allowlist({"x.y", "z"}).message(),
            "invalid method_allowlist entries (not agent-usable daemon methods): x.y, z");
  EXPECT_EQ(
      SupervisorError::locked("/h/agents.json.lock").message(),
      "another supervisor already owns this manifest (lock file: /h/agents.json.lock). Refusing to spawn duplicates.");
  const std::pair<std::int64_t, std::string_view> durations[] = {{30'000'000'000, "30s"},
                                                                 {1'500'000'000, "1.5s"},
                                                                 {250'000'000, "250ms"},
                                                                 {1'500'000, "1.5ms"},
                                                                 {1'500, "1.5µs"},
                                                                 {7, "7ns"},
                                                                 {0, "0ns"},
                                                                 {1'000'000'001, "1.000000001s"}};
  for (const auto& [ns, text] : durations) EXPECT_EQ(format_duration(std::chrono::nanoseconds(ns)), text);
}

TEST(MethodAllowlist, NormalisesOrRefusesWithoutTouchingTheList) {
  EXPECT_EQ(method_inventory().size(), 448u);
  std::optional<std::vector<std::string>> absent;
  EXPECT_FALSE(normalize_method_allowlist(absent));
  EXPECT_FALSE(absent);
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  EXPECT_FALSE(normalize_method_allowlist(empty));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::optional<std::vector<std::string>> dup = std::vector<std::string>{"agents.list", "agents.health", "agents.list"};
  EXPECT_FALSE(normalize_method_allowlist(dup));
  EXPECT_EQ(*dup, (std::vector<std::string>{"agents.health", "agents.list"}));
  const std::vector<std::string> given{"agents.list",  "zz",          "Agents.List",    "zz",
                                       " agents.list", "SendMessage", "a2ui/subscribe", "agent.chat.event"};
  std::optional<std::vector<std::string>> bad = given;
  auto rejected = normalize_method_allowlist(bad);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (std::vector<std::string>{" agents.list", "Agents.List", "zz"}));
  EXPECT_EQ(*bad, given);
}

// The pid file a supervisor writes beside a running agent, read back by a later one.
TEST(SupervisorPidRecord, ReadsWhatIsWrittenAndRefusesWhatNamesNoAgent) {
  auto full = parse_supervisor_pid_record(supervisor_pid_record_text(1234, 98765, 1797000000));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pid, 1234);
  EXPECT_EQ(full->start_ticks, std::optional<std::uint64_t>(98765));
  EXPECT_EQ(full->started_at, std::optional<std::int64_t>(1797000000));
  struct C {
    std::string_view text;
    std::optional<std::int32_t> pid;
    bool has_start;
  };
  const C cases[] = {
      {"42", 42, false},  // an older supervisor's file: the pid alone
      {" 42 \n", 42, false},
      {"42\n7 8\n", 42, true},
      {"42\n7\n", 42, false},  // half a start record: none
      {"42\nx 8\n", 42, false},
      {"42\n7 8 9\n", 42, false},
      {"0", std::nullopt, false},  // 0, 1 and negatives name groups or init, never an agent
      {"1", std::nullopt, false},
      {"-5", std::nullopt, false},
      {"12ab", std::nullopt, false},
      {"", std::nullopt, false},
      {"99999999999", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse_supervisor_pid_record(c.text);
    ASSERT_EQ(r.has_value(), c.pid.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->pid, *c.pid) << c.text;
    EXPECT_EQ(r->start_ticks.has_value(), c.has_start) << c.text;
  }
}

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  // A command name may hold spaces and parentheses.
  const std::string stat = "4321 (a) b (c) S 1 4320 4320 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 556677 1000 200\n";
  auto info = parse_proc_stat(stat);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, 'S');
  EXPECT_EQ(info->group, 4320);
  EXPECT_EQ(info->start_ticks, 556677u);
  EXPECT_TRUE(info->running());
  auto zombie = parse_proc_stat("7 (z) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0");
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(zombie->running());
  for (std::string_view bad : {"", "1 (x", "1 (x) S 1 2", "1 (x) S 1 g 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 9"})
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

}  // namespace
}  // namespace gax_supervisor
