#include "gax_verify/workflow_graph.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace workflow_graph_cases {

const std::string kDash = "\xE2\x80\x94";

WorkflowVerifyReport verify(std::string_view graph) {
  return verify_workflow_graph(testing::read<WorkflowGraph>(graph));
}

std::vector<std::string> defects(const WorkflowVerifyReport& r) {
  std::vector<std::string> out;
  for (const auto& d : r.defects) {
    std::string s = gax_json::to_string(d.kind) + " " + d.subject + " [";
    for (const auto& w : d.witness) s += w + ",";
    out.push_back(s + "]");
  }
  return out;
}

TEST(WorkflowGraph, MissingEntryStopsEverything) {
  auto empty = verify(R"({"entry":"","stages":["a"],"edges":[{"from":"x","to":"y"}]})");
  EXPECT_EQ(
      gax_json::to_string(empty),
      R"({"sound":false,"defects":[{"kind":"missing_entry","subject":"","witness":[],"explanation":"workflow has no entry stage"}]})");
  auto undeclared = verify(R"({"entry":"s"})");
  ASSERT_EQ(undeclared.defects.size(), 1u);
  EXPECT_EQ(undeclared.defects[0].explanation, "entry stage 's' is not a declared stage");
}

TEST(WorkflowGraph, SmallestSoundGraphAndConditionsIgnored) {
  EXPECT_EQ(gax_json::to_string(verify(R"({"entry":"a","stages":["a"],"terminals":["a"]})")),
            R"({"sound":true,"defects":[]})");
  const char* g =
      R"({"entry":"a","stages":["a","b"],"terminals":["b"],"edges":[{"from":"a","to":"b","condition":"x>1"}]})";
  EXPECT_TRUE(verify(g).sound);
}

TEST(WorkflowGraph, DanglingEdgesThenDeadEnds) {
  auto r =
      verify(R"({"entry":"a","stages":["a","b"],"terminals":["b"],"edges":[{"from":"a","to":"b"},{"from":"a","to":"c"},
                       {"from":"x","to":"y"}]})");
  EXPECT_EQ(defects(r), (std::vector<std::string>{"\"dangling_edge\" a->c []", "\"dangling_edge\" x->y []"}));
  EXPECT_EQ(r.defects[0].explanation, "edge 'a'->'c' references an undeclared stage");
  EXPECT_EQ(r.defects[1].explanation, "edge 'x'->'y' references two undeclared stage");

  auto dead = verify(R"({"entry":"a","stages":["a","t"],"terminals":["t"],"edges":[{"from":"a","to":"gone"}]})");
  EXPECT_EQ(defects(dead), (std::vector<std::string>{"\"dangling_edge\" a->gone []", "\"unreachable_stage\" t []",
                                                     "\"unreachable_terminal\" t []", "\"dead_end\" a [a,]"}));
  EXPECT_EQ(dead.defects[3].explanation,
            "stage 'a' is non-terminal but has no outgoing edge " + kDash + " execution stalls");
  EXPECT_EQ(dead.defects[1].explanation, "stage 't' is not reachable from entry 'a'");
  EXPECT_EQ(dead.defects[2].explanation, "terminal 't' is not reachable from entry 'a'");
}

TEST(WorkflowGraph, TrapsAndLoops) {
  auto r = verify(R"({"entry":"a","stages":["a","b","c","s","t"],"terminals":["t"],"edges":[
      {"from":"a","to":"t"},{"from":"a","to":"s"},{"from":"s","to":"s"},{"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"c","to":"b"}]})");
  EXPECT_EQ(defects(r), (std::vector<std::string>{"\"no_exit_reachable\" b [a,b,]", "\"no_exit_reachable\" c [a,b,c,]",
                                                  "\"no_exit_reachable\" s [a,s,]"}));
  EXPECT_EQ(r.defects[0].explanation,
            "no terminal is reachable from stage 'b' " + kDash + " it is a trap or an exitless loop");
}

TEST(WorkflowGraph, TerminalsAbsentOrUndeclared) {
  auto none = verify(R"({"entry":"a","stages":["a","b"],"edges":[{"from":"a","to":"b"}]})");
  EXPECT_EQ(defects(none), (std::vector<std::string>{"\"no_exit_reachable\" a [a,]", "\"dead_end\" b [a,b,]",
                                                     "\"no_exit_reachable\" a [a,]"}));
  EXPECT_EQ(none.defects.back().explanation, "workflow declares no terminal stages " + kDash + " it can never exit");

  auto ghost = verify(
      R"({"entry":"a","stages":["a","b"],"terminals":["z"],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})");
  EXPECT_EQ(defects(ghost),
            (std::vector<std::string>{"\"no_exit_reachable\" a [a,]", "\"no_exit_reachable\" b [a,b,]"}));
  // A reachable terminal without outgoing edges is fine.
  EXPECT_TRUE(verify(R"({"entry":"a","stages":["a","t"],"terminals":["t"],"edges":[{"from":"a","to":"t"}]})").sound);
}

TEST(WorkflowGraph, WitnessIsFirstShortestPathAndDuplicatesRepeat) {
  auto r = verify(R"({"entry":"a","stages":["a","b","c","d","t"],"terminals":["t"],"edges":[
      {"from":"a","to":"b"},{"from":"a","to":"c"},{"from":"b","to":"d"},{"from":"c","to":"d"},{"from":"a","to":"t"}]})");
  // b and c reach only the dead end d; d's witness goes through b, the first of two shortest paths.
  EXPECT_EQ(defects(r), (std::vector<std::string>{"\"no_exit_reachable\" b [a,b,]", "\"no_exit_reachable\" c [a,c,]",
                                                  "\"dead_end\" d [a,b,d,]"}));
  auto dup = verify(R"({"entry":"a","stages":["a","x","x"],"terminals":["a"]})");
  EXPECT_EQ(defects(dup), (std::vector<std::string>{"\"unreachable_stage\" x []", "\"unreachable_stage\" x []"}));
}

TEST(WorkflowGraph, BfsAndWitnessHelpers) {
  Adjacency adj{{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}};
  auto r = bfs("a", adj);
  EXPECT_EQ(r.reached.size(), 4u);
  EXPECT_EQ(r.parent.at("d"), "b");
  EXPECT_EQ(witness_path("a", "d", r.parent), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(witness_path("a", "a", r.parent), std::vector<std::string>{"a"});
}

TEST(WorkflowGraph, ReadingErrors) {
  EXPECT_EQ(testing::read_error<WorkflowGraph>(R"({"stages":[]})"), "missing field `entry`");
  EXPECT_EQ(testing::read_error<WorkflowGraph>(R"({"entry":"a","edges":[{"from":"a"}]})"), "missing field `to`");
  EXPECT_EQ(testing::read_error<WorkflowGraph>(R"({"entry":"a","entry":"b"})"), "duplicate field `entry`");
}

// ----- Temporal policies -----------------------------------------------------------------------------

PolicyReport policies(std::string_view graph, std::string_view list) {
  auto g = testing::read<WorkflowGraph>(graph);
  auto ps = testing::read<std::vector<TemporalPolicy>>(list);
  return check_temporal_policies(g, ps);
}

const char* kAbc =
    R"({"entry":"a","stages":["a","b","c"],"edges":[{"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"a","to":"c"}]})";
const char* kBPrecedesC = R"([{"kind":"precedes","earlier":"b","later":"c"}])";

TEST(TemporalPolicies, BypassHasWitness) {
  EXPECT_EQ(
      gax_json::to_string(policies(kAbc, kBPrecedesC)),
      "{\"compliant\":false,\"violations\":[{\"policy\":\"b precedes c\",\"stage\":\"c\",\"witness\":[\"a\",\"c\"],"
      "\"explanation\":\"stage 'c' is reachable without first visiting required stage 'b' " +
          kDash + " the precedence policy can be violated\"}]}");
  EXPECT_TRUE(policies(R"({"entry":"a","stages":["a","b","c"],"edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}]})",
                       kBPrecedesC)
                  .compliant);
}

TEST(TemporalPolicies, LoopsDoNotHideBypasses) {
  auto loop = policies(
      R"({"entry":"a","stages":["a","b","c"],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"a","to":"c"}]})",
      kBPrecedesC);
  ASSERT_EQ(loop.violations.size(), 1u);
  EXPECT_EQ(loop.violations[0].witness, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(
      policies(
          R"({"entry":"a","stages":["a","b","c"],"edges":[{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"b","to":"c"}]})",
          kBPrecedesC)
          .compliant);
}

TEST(TemporalPolicies, SpecialStages) {
  struct Case {
    const char* policy;
    bool violated;
  } cases[] = {
      {R"([{"kind":"precedes","earlier":"a","later":"c"}])", false},
      {R"([{"kind":"precedes","earlier":"a","later":"a"}])", false},
      {R"([{"kind":"precedes","earlier":"b","later":"a"}])", true},
      {R"([{"kind":"precedes","earlier":"c","later":"c"}])", false},
      {R"([{"kind":"precedes","earlier":"zz","later":"c"}])", true},
      {R"([{"kind":"precedes","earlier":"b","later":"zz"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!policies(kAbc, c.policy).compliant, c.violated) << c.policy;
  EXPECT_EQ(policies(kAbc, R"([{"kind":"precedes","earlier":"b","later":"a"}])").violations[0].witness,
            std::vector<std::string>{"a"});
}

TEST(TemporalPolicies, NamesListsAndReading) {
  auto r = policies(kAbc, R"([{"kind":"precedes","earlier":"b","later":"c","name":"p"},
                              {"kind":"precedes","earlier":"b","later":"c","name":"p"},
                              {"kind":"precedes","earlier":"b","later":"c","name":null}])");
  ASSERT_EQ(r.violations.size(), 3u);
  EXPECT_EQ(r.violations[0].policy, "p");
  EXPECT_EQ(r.violations[2].policy, "b precedes c");
  EXPECT_EQ(gax_json::to_string(policies(kAbc, "[]")), R"({"compliant":true,"violations":[]})");
  // Edges to undeclared stages are ignored.
  EXPECT_TRUE(policies(R"({"entry":"a","stages":["a","b","c"],"edges":[{"from":"a","to":"x"},{"from":"x","to":"c"},
                          {"from":"a","to":"b"},{"from":"b","to":"c"}]})",
                       kBPrecedesC)
                  .compliant);
  EXPECT_EQ(testing::read_error<std::vector<TemporalPolicy>>(R"([{"kind":"follows","earlier":"a","later":"b"}])"),
            "unknown variant `follows`, expected `precedes`");
  EXPECT_EQ(testing::read_error<std::vector<TemporalPolicy>>(R"([{"kind":"precedes","later":"b"}])"),
            "missing field `earlier`");
}

}  // namespace workflow_graph_cases
}  // namespace
}  // namespace gax_verify
