#include <gtest/gtest.h>

#include "gax_sched/graph.hpp"
#include "gax_sched/phrase.hpp"

namespace gax_sched {
namespace {

ScheduleAnalysis analyze(const char* json) {
  auto g = gax_json::from_str<ScheduleGraph>(json);
  EXPECT_TRUE(g) << g.error().message();
  return analyze_schedule(*g);
}

TEST(ScheduleAnalysis, TableOfGraphs) {
  struct Case {
    const char* graph;
    const char* analysis;
  } cases[] = {
      {"{}", R"({"has_cycle":false,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
      {R"({"units":[{"id":"A","duration":3},{"id":"B","duration":2,"depends_on":["A"]},{"id":"C","duration":4,"depends_on":["B"]}]})",
       R"({"has_cycle":false,"critical_path":["A","B","C"],"makespan":9,"max_parallelism":1,"levels":[["A"],["B"],["C"]],"serial":true})"},
      {R"({"units":[["A",1],["B",5,["A"]],["C",2,["A"]],["D",1,["B","C"]]]})",
       R"({"has_cycle":false,"critical_path":["A","B","D"],"makespan":7,"max_parallelism":2,"levels":[["A"],["B","C"],["D"]],"serial":false})"},
      {R"({"units":[["A",1],["B",3,["A"]],["C",3,["A"]],["D",1,["C","B"]]]})",
       R"({"has_cycle":false,"critical_path":["A","C","D"],"makespan":5,"max_parallelism":2,"levels":[["A"],["B","C"],["D"]],"serial":false})"},
      {R"({"units":[["x",5],["b",5]]})",
       R"({"has_cycle":false,"critical_path":["b"],"makespan":5,"max_parallelism":2,"levels":[["b","x"]],"serial":false})"},
      {R"({"units":[["A",0],["B",5,["A"]]]})",
       R"({"has_cycle":false,"critical_path":["B"],"makespan":5,"max_parallelism":1,"levels":[["A"],["B"]],"serial":true})"},
      {R"({"units":[["A",1,["ghost"]]]})",
       R"({"has_cycle":false,"critical_path":["A"],"makespan":1,"max_parallelism":1,"levels":[["A"]],"serial":true})"},
      {R"({"units":[["A",1,["B"]],["B",1,["A"]]]})",
       R"({"has_cycle":true,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
      {R"({"units":[["A"],["A"]]})",
       R"({"has_cycle":true,"critical_path":[],"makespan":0,"max_parallelism":1,"levels":[["A"]],"serial":true})"},
      {R"({"units":[["A",2,["A"]]]})",
       R"({"has_cycle":true,"critical_path":[],"makespan":0,"max_parallelism":0,"levels":[],"serial":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(gax_json::to_string(analyze(c.graph)), c.analysis) << c.graph;
}

TEST(ScheduleAnalysis, ReaderErrors) {
  EXPECT_EQ(gax_json::from_str<ScheduleGraph>(R"({"units":[[]]})").error().text,
            "invalid length 0, expected struct ScheduleUnit with 3 elements");
  EXPECT_EQ(gax_json::from_str<ScheduleGraph>(R"({"units":[{"duration":1}]})").error().text, "missing field `id`");
  EXPECT_EQ(gax_json::from_str<ScheduleGraph>(R"("x")").error().text,
            "invalid type: string \"x\", expected struct ScheduleGraph");
}

std::string suggest(const char* phrase, std::optional<std::string> tz = std::nullopt) {
  return gax_json::to_string(suggest_schedule(phrase, tz));
}

TEST(CadencePhrases, TableOfPhrases) {
  struct Case {
    const char* phrase;
    const char* trigger;  // null: unsupported
    const char* schedule;
  } cases[] = {
      {"hourly", "interval", "1h"},
      {"HOURLY", "interval", "1h"},
      {"every 1 hour", "interval", "1h"},
      {"every 90 minutes", "interval", "90m"},
      {"every +02 hours", "interval", "2h"},
      {"daily at 7:05", "cron", "5 7 * * *"},
      {"daily at 07:05", "cron", "5 7 * * *"},
      {"weekdays at 18:30", "cron", "30 18 * * 1-5"},
      {"weekly on sunday at 0:00", "cron", "0 0 * * 0"},
      {"weekly on Friday at 17:45", "cron", "45 17 * * 5"},
      {"on request", "manual", ""},
      {"when I ask for a reply or follow-up", "manual", ""},
      {"weekdays in the morning, plus when i ask", "cron", "0 9 * * 1-5"},
      {"every 0 minutes", nullptr, nullptr},
      {"every 5 mins", nullptr, nullptr},
      {"every five minutes", nullptr, nullptr},
      {"every 5 minutes please", nullptr, nullptr},
      {"daily at 7:5", nullptr, nullptr},
      {"daily at 24:00", nullptr, nullptr},
      {"daily at 9:60", nullptr, nullptr},
      {"daily at 9.30", nullptr, nullptr},
      {"daily at", nullptr, nullptr},
      {"weekly on fri at 9:00", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto s = suggest_schedule(c.phrase, std::nullopt);
    if (!c.trigger) {
      EXPECT_FALSE(s.cadence) << c.phrase;
      EXPECT_TRUE(s.reason && s.reason->starts_with("unsupported cadence phrase; use `every N minutes`")) << c.phrase;
      continue;
    }
    ASSERT_TRUE(s.cadence) << c.phrase;
    EXPECT_EQ(gax_json::to_string(s.cadence->trigger), std::string("\"") + c.trigger + "\"") << c.phrase;
    EXPECT_EQ(s.cadence->schedule, c.schedule) << c.phrase;
    EXPECT_FALSE(s.reason);
  }
}

TEST(CadencePhrases, JsonFormsKeepThePhraseAndTimezone) {
  EXPECT_EQ(suggest("  Every  15 Minutes "),
            R"({"cadence":{"trigger":"interval","schedule":"15m","timezone":null,"phrase":"Every  15 Minutes"}})");
  EXPECT_EQ(
      suggest("daily at 9:30", " Europe/Paris "),
      R"({"cadence":{"trigger":"cron","schedule":"30 9 * * *","timezone":"Europe/Paris","phrase":"daily at 9:30"}})");
  EXPECT_EQ(suggest("daily at 9:30", "  "),
            R"({"cadence":{"trigger":"cron","schedule":"30 9 * * *","timezone":null,"phrase":"daily at 9:30"}})");
  EXPECT_EQ(suggest(" \t"), R"({"cadence":null,"reason":"cadence phrase is empty"})");
}

}  // namespace
}  // namespace gax_sched
