#include "gax_sched/task.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace gax_sched {
namespace {

std::string text_of(const boost::json::object& o) {
  std::string out;
  gax_json::Writer w(out);
  w.value(gax_json::Value(o));
  return out;
}

constexpr const char* kTask = R"({"id":"abcd1234-5","name":"n","prompt":"p","trigger":"interval","schedule":"30m",)"
                              R"("watch_path":"","agent_metadata":{"k":1},"max_turns":10,"system_prompt":"",)"
                              R"("status":"pending","created_at":"2025-01-02T03:04:05Z","last_run_at":null,)"
                              R"("run_count":0,"executions":[],"enabled":true})";

TEST(TaskJson, RoundTripsInEveryFormAndKeepsAbsentCommandAndNullLastRun) {
  auto t = task_from_json(kTask);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->command);
  EXPECT_FALSE(t->last_run_at);
  EXPECT_EQ(to_json(*t), kTask);
  auto back = task_from_json(to_json_pretty(*t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  // Embedded as a value: keys in byte order.
  std::string v;
  gax_json::Writer w(v);
  w.value(to_value(*t));
  EXPECT_TRUE(v.starts_with(R"({"agent_metadata":)")) << v;
  EXPECT_TRUE(v.ends_with(R"("watch_path":""})")) << v;
}

TEST(TaskJson, PrettyFormIsTwoSpaceIndentedWithEmptyContainersInline) {
  Task t = *task_from_json(kTask);
  t.agent_metadata.clear();
  const std::string p = to_json_pretty(t);
  EXPECT_TRUE(p.starts_with("{\n  \"id\": \"abcd1234-5\",\n  \"name\": \"n\",")) << p;
  EXPECT_NE(p.find("\"agent_metadata\": {},\n"), std::string::npos);
  EXPECT_NE(p.find("\"executions\": [],\n"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\"enabled\": true\n}"));
}

TEST(TaskJson, ReadingErrorsNameTheFault) {
  const std::vector<std::string> required = {"id",         "name",           "prompt",     "trigger",       "schedule",
                                             "watch_path", "agent_metadata", "max_turns",  "system_prompt", "status",
                                             "created_at", "run_count",      "executions", "enabled"};
  auto base_v = gax_json::from_str<gax_json::Value>(kTask);
  ASSERT_TRUE(base_v);
  auto* base = &base_v->as_object();
  for (const auto& key : required) {
    auto o = *base;
    o.erase(key);
    auto r = task_from_json(text_of(o));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text, "missing field `" + key + "`");
  }
  auto o = *base;
  o["trigger"] = "hourly";
  auto r = task_from_json(text_of(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "unknown variant `hourly`, expected one of `once`, `cron`, `interval`, `file_watch`, `manual`");
  o = *base;
  o["trigger"] = boost::json::object{{"interval", nullptr}};
  EXPECT_TRUE(task_from_json(text_of(o)));
  o = *base;
  o["max_turns"] = 1.5;
  EXPECT_FALSE(task_from_json(text_of(o)));
  o = *base;
  o["created_at"] = 5;
  EXPECT_FALSE(task_from_json(text_of(o)));
  EXPECT_EQ(task_from_json("1").error().text, "invalid type: integer `1`, expected struct Task");
}

TEST(TaskJson, CommandSpecDefaultsAndExecutionNumbers) {
  auto c = gax_json::from_str<CommandSpec>(R"({"program":"/bin/true"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(gax_json::to_string(*c), R"({"program":"/bin/true","args":[],"env":{}})");
  auto ca = gax_json::from_str<CommandSpec>(R"(["/bin/true"])");
  ASSERT_TRUE(ca);
  EXPECT_EQ(*ca, *c);
  EXPECT_FALSE(gax_json::from_str<CommandSpec>(R"({"program":"x","args":null})"));

  TaskExecution e;
  e.execution_id = "x";
  e.started_at = *gax_base::parse_rfc3339("2025-01-01T00:00:00.500Z");
  e.duration_ms = 1500.0;
  EXPECT_EQ(gax_json::to_string(e),
            R"({"execution_id":"x","started_at":"2025-01-01T00:00:00.500Z","finished_at":null,"status":"pending",)"
            R"("answer":"","error":null,"duration_ms":1500.0})");
  EXPECT_EQ(gax_json::from_str<TaskExecution>(R"(["x","2025-01-01T00:00:00Z",null,"failed","",null])").error().text,
            "invalid length 6, expected struct TaskExecution with 7 elements");
  EXPECT_TRUE(gax_json::from_str<TaskExecution>(R"(["x","2025-01-01T00:00:00Z",null,"failed","",null,null])"));
  e.duration_ms = std::nan("");
  EXPECT_NE(gax_json::to_string(e).find(R"("duration_ms":null)"), std::string::npos);
  auto off = gax_json::from_str<TaskExecution>(
      R"({"execution_id":"x","started_at":"2025-01-01T02:00:00+02:00","status":"failed","answer":""})");
  ASSERT_TRUE(off);
  EXPECT_EQ(gax_base::format_rfc3339(off->started_at), "2025-01-01T00:00:00Z");
}

TEST(TaskModel, NewTasksGetTenCharacterIdsAndDefaults) {
  const auto made = *gax_base::parse_rfc3339("2025-03-04T05:06:07Z");
  Task t = Task::make("n", "p", made);
  EXPECT_EQ(t.created_at, made);
  ASSERT_EQ(t.id.size(), 10u);
  EXPECT_EQ(t.id[8], '-');
  EXPECT_EQ(t.trigger, TaskTrigger::manual);
  EXPECT_EQ(t.max_turns, 10u);
  EXPECT_TRUE(t.enabled);
  Task c = Task::make_command("c", CommandSpec{"/bin/echo", {"hi"}, {}, {}, {}}, made);
  EXPECT_EQ(c.created_at, made);
  EXPECT_EQ(c.prompt, "");
  ASSERT_TRUE(c.command);
  EXPECT_NE(Task::make("a", "b", made).id, Task::make("a", "b", made).id);
}

TEST(TaskModel, ParseIntervalReadsSuffixesAndFallsBack) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"1h", 3600}, {"1.5H", 5400}, {"  30m ", 1800},  {"45s", 45},
               {"300", 300}, {"1e3s", 1000}, {"2d", 60},        {"500ms", 60},
               {"", 60},     {"xm", 3600},   {"xh", 3600},      {"-5m", -300},
               {".5s", 0.5}, {"5.s", 5},     {"inf", HUGE_VAL}, {"1 h", 3600 /* "1 " does not parse */}};
  for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.seconds) << c.text;
  EXPECT_TRUE(std::isnan(parse_interval("nan")));
}

// The strict reader never turns text it cannot read into a fallback interval; the checked form
// also refuses what no timer can follow, below one second included.
TEST(TaskModel, IntervalsAreReadStrictlyAndChecked) {
  struct Case {
    const char* text;
    std::optional<double> read;  // none: unreadable
    bool usable;
  } cases[] = {
      {"1h", 3600, true}, {" 1.5H ", 5400, true}, {"30m", 1800, true},      {"45s", 45, true},
      {"300", 300, true}, {"1s", 1, true},        {"2d", {}, false},        {"500ms", {}, false},
      {"", {}, false},    {"xm", {}, false},      {"1 h", {}, false},       {"0.5s", 0.5, false},
      {"0", 0, false},    {"-5m", -300, false},   {"inf", HUGE_VAL, false}, {"1e12", 1e12, false},
  };
  for (const auto& c : cases) {
    auto r = read_interval(c.text);
    ASSERT_EQ(r.has_value(), c.read.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_EQ(r.error(), "interval \"" + std::string(c.text) +
                               "\" cannot be read: give a number of seconds, minutes or hours (\"30s\", \"5m\", "
                               "\"1h\", \"300\")");
    }
    auto checked = checked_interval(c.text);
    EXPECT_EQ(checked.has_value(), c.usable) << c.text;
    if (c.read && !c.usable) {
      EXPECT_NE(checked.error().find("from one second to ten years"), std::string::npos);
    }
  }
  EXPECT_FALSE(checked_interval("nan"));
  // A megabyte of interval is quoted as an excerpt, whichever check refuses it.
  const std::string unreadable(1 << 20, 'x'), too_long = std::string(1 << 20, '9') + "h";
  for (const auto& r : {read_interval(unreadable), checked_interval(unreadable), checked_interval(too_long)}) {
    ASSERT_FALSE(r);
    EXPECT_LT(r.error().size(), 512u);
    EXPECT_NE(r.error().find("\u2026\""), std::string::npos) << r.error().substr(0, 300);
  }
}

}  // namespace
}  // namespace gax_sched
