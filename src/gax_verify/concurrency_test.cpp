#include "gax_verify/concurrency.hpp"

#include <gtest/gtest.h>

#include "gax_verify/internal/test_util.hpp"

namespace gax_verify {
namespace {

std::vector<AgentOp> ops(std::string_view json) { return testing::read<std::vector<AgentOp>>(json); }

std::string report_text(std::string_view json) {
  auto batch = ops(json);
  return gax_json::to_string(analyze(batch));
}

std::vector<std::string> kinds(const ConcurrencyReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.anomalies) {
    std::string s = gax_json::to_string(f.anomaly) + " " + f.key;
    for (const auto& o : f.ops) s += " " + o;
    out.push_back(s);
  }
  return out;
}

TEST(ConcurrencyAnalysis, EmptyAndIdOnlyBatches) {
  EXPECT_EQ(report_text("[]"), R"({"level":"l4","serializable":true,"anomalies":[]})");
  EXPECT_EQ(report_text(R"([{"id":"a"},["b"]])"), R"({"level":"l4","serializable":true,"anomalies":[]})");
}

TEST(ConcurrencyAnalysis, StaleGenerationWindowIsStrict) {
  auto text = report_text(R"([{"id":"a","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
                              {"id":"b","write_set":["x"],"read_at":0,"commit_at":3}])");
  EXPECT_EQ(
      text.rfind(
          R"({"level":"l1","serializable":false,"anomalies":[{"anomaly":"stale_generation","key":"x","ops":["a","b"])",
          0),
      0u)
      << text;
  EXPECT_NE(text.find("op 'a' read 'x', generated, then committed a write based on a value op 'b' overwrote in "
                      "between (lost update)"),
            std::string::npos);
  for (int commit : {1, 5}) {
    auto batch = ops(R"([{"id":"a","read_set":["x"],"write_set":["x"],"read_at":1,"commit_at":5},
                         {"id":"b","write_set":["x"],"read_at":0,"commit_at":)" +
                     std::to_string(commit) + "}]");
    auto r = analyze(batch);
    for (const auto& f : r.anomalies) EXPECT_NE(f.anomaly, ConcurrencyAnomaly::stale_generation) << commit;
  }
  // Only reading x: no lost update (the precedence graph still orders a before b).
  auto reader =
      ops(R"([{"id":"a","read_set":["x"],"read_at":1,"commit_at":5},{"id":"b","write_set":["x"],"commit_at":3}])");
  EXPECT_TRUE(analyze(reader).anomalies.empty());
  EXPECT_TRUE(is_conflict_serializable(reader));
}

TEST(ConcurrencyAnalysis, PhantomToolCausalCascadeAndLevels) {
  auto phantom = analyze(ops(R"([{"id":"a","tools_read":["search"],"read_at":1,"commit_at":5},
                                 {"id":"b","tools_written":["search"],"read_at":5,"commit_at":2}])"));
  EXPECT_EQ(kinds(phantom), std::vector<std::string>{"\"phantom_tool\" search a b"});
  EXPECT_EQ(phantom.level, ConsistencyLevel::l2);
  EXPECT_EQ(phantom.anomalies[0].explanation,
            "op 'a' consulted tool 'search' during generate, but op 'b' changed the registry entry mid-window "
            "(phantom tool)");

  auto cascade = analyze(ops(R"([{"id":"a","depends_on":["b","ghost","a"],"commit_at":3},{"id":"b","commit_at":4}])"));
  EXPECT_EQ(kinds(cascade), std::vector<std::string>{"\"causal_cascade\" b a b"});
  EXPECT_EQ(cascade.level, ConsistencyLevel::l0);
  EXPECT_EQ(cascade.anomalies[0].explanation,
            "op 'a' causally depends on 'b' but committed before it (causality violated)");
  EXPECT_TRUE(
      analyze(ops(R"([{"id":"a","depends_on":["b"],"commit_at":4},{"id":"b","commit_at":4}])")).anomalies.empty());

  // Stale generation plus causal cascade gives l0; phantom plus reorder gives l2.
  auto mixed =
      analyze(ops(R"([{"id":"a","read_set":["x"],"write_set":["x"],"depends_on":["c"],"read_at":1,"commit_at":5},
                               {"id":"b","write_set":["x"],"read_at":1,"commit_at":3},{"id":"c","commit_at":9}])"));
  EXPECT_EQ(mixed.level, ConsistencyLevel::l0);
  auto pr = analyze(ops(R"([{"id":"a","tools_read":["t"],"write_set":["y"],"read_at":1,"commit_at":5},
                            {"id":"b","tools_written":["t"],"write_set":["y"],"read_at":1,"commit_at":3}])"));
  EXPECT_EQ(kinds(pr), (std::vector<std::string>{"\"phantom_tool\" t a b", "\"tool_effect_reorder\" y a b"}));
  EXPECT_EQ(pr.level, ConsistencyLevel::l2);
}

TEST(ConcurrencyAnalysis, ReorderNeedsOverlapAndNoCausalPath) {
  auto both = analyze(ops(R"([{"id":"a","write_set":["x","x"]},{"id":"b","write_set":["x"]}])"));
  EXPECT_EQ(kinds(both), std::vector<std::string>{"\"tool_effect_reorder\" x a b"});
  EXPECT_EQ(both.level, ConsistencyLevel::l3);
  EXPECT_EQ(both.anomalies[0].explanation,
            "ops 'a' and 'b' concurrently write 'x' with no causal ordering \xE2\x80\x94 their effects land in a "
            "nondeterministic order (reorder)");
  // Ordered through a third operation.
  EXPECT_TRUE(analyze(ops(R"([{"id":"a","write_set":["x"]},{"id":"m","depends_on":["a"]},
                             {"id":"b","write_set":["x"],"depends_on":["m"]}])"))
                  .anomalies.empty());
  EXPECT_TRUE(analyze(ops(R"([{"id":"a","write_set":["x"],"read_at":1,"commit_at":2},
                             {"id":"b","write_set":["x"],"read_at":3,"commit_at":4}])"))
                  .anomalies.empty());
  EXPECT_EQ(analyze(ops(R"([{"id":"a","write_set":["x"],"read_at":1,"commit_at":3},
                           {"id":"b","write_set":["x"],"read_at":3,"commit_at":4}])"))
                .anomalies.size(),
            1u);
}

TEST(ConcurrencySerializability, CyclesInThePrecedenceGraph) {
  // Write skew: no finding, yet not serialisable.
  auto skew = analyze(ops(R"([{"id":"a","read_set":["x"],"write_set":["y"],"read_at":1,"commit_at":3},
                              {"id":"b","read_set":["y"],"write_set":["x"],"read_at":2,"commit_at":4}])"));
  EXPECT_TRUE(skew.anomalies.empty());
  EXPECT_EQ(skew.level, ConsistencyLevel::l4);
  EXPECT_FALSE(skew.serializable);
  // A state key spelled like a tool conflicts with that tool in the graph only.
  auto spelled = ops(R"([{"id":"a","read_set":["tool:s"],"write_set":["z"],"read_at":1,"commit_at":5},
                         {"id":"b","tools_written":["s"],"read_set":["z"],"read_at":2,"commit_at":3}])");
  auto r = analyze(spelled);
  EXPECT_TRUE(r.anomalies.empty());
  EXPECT_FALSE(r.serializable);
  EXPECT_EQ(write_keys(spelled[1]), std::vector<std::string>{"tool:s"});
  // Same id and same commit stamp writing one key: edges both ways.
  EXPECT_FALSE(is_conflict_serializable(ops(R"([{"id":"a","write_set":["k"],"commit_at":2},
                                                 {"id":"a","write_set":["k"],"commit_at":2}])")));
  // Equal stamps, different ids: one direction only.
  EXPECT_TRUE(is_conflict_serializable(ops(R"([{"id":"b","write_set":["k"]},{"id":"a","write_set":["k"]}])")));
  auto g = serialization_graph(ops(R"([{"id":"b","write_set":["k"]},{"id":"a","write_set":["k"]}])"));
  EXPECT_EQ(g[1], std::set<std::size_t>{0});
}

TEST(ConcurrencyAnalysis, CausalAncestorsExpandThroughRepeatedPasses) {
  auto batch = ops(R"([{"id":"a","depends_on":["b"]},{"id":"b","depends_on":["c"]},{"id":"c","depends_on":["x"]}])");
  auto anc = causal_ancestors(batch);
  EXPECT_EQ(anc[0], (std::set<std::string>{"b", "c", "x"}));
  EXPECT_EQ(anc[2], (std::set<std::string>{"x"}));
}

TEST(ConcurrencyReading, Errors) {
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"agent":"x"})"), "missing field `id`");
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"id":"a","read_at":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(testing::read_error<AgentOp>(R"({"id":"a","id":"b"})"), "duplicate field `id`");
  EXPECT_EQ(testing::read_error<ConcurrencyReport>(R"({"level":"l5","serializable":true,"anomalies":[]})"),
            "unknown variant `l5`, expected one of `l0`, `l1`, `l2`, `l3`, `l4`");
  EXPECT_EQ(testing::read_error<ConcurrencyReport>(R"({"level":"l4","anomalies":[]})"), "missing field `serializable`");
}

// ----- Gate ----------------------------------------------------------------------------------------

ConcurrencyReport report(std::string_view json) { return testing::read<ConcurrencyReport>(json); }

const char* kOneOfEach = R"({"level":"l0","serializable":true,"anomalies":[
  {"anomaly":"stale_generation","key":"x","ops":["a","b"],"explanation":"e1"},
  {"anomaly":"phantom_tool","key":"t","ops":["a","b"],"explanation":"e2"},
  {"anomaly":"causal_cascade","key":"c","ops":["d","c"],"explanation":"e3"},
  {"anomaly":"tool_effect_reorder","key":"y","ops":["a","b"],"explanation":"e4"}]})";

std::vector<Disposition> dispositions(const ConcurrencyGate& g) {
  std::vector<Disposition> out;
  for (const auto& r : g.remediations) out.push_back(r.disposition);
  return out;
}

TEST(ConcurrencyGate, NoFindingsIsSafe) {
  for (const char* level : {"l4", "l1"}) {
    auto g = gate_concurrency(report(std::string(R"({"level":")") + level + R"(","serializable":true,"anomalies":[]})"),
                              {ConsistencyLevel::l4, ConsistencyLevel::l4});
    EXPECT_TRUE(g.safe);
    EXPECT_FALSE(g.abort);
    EXPECT_FALSE(g.requires_approval);
    EXPECT_EQ(gax_json::to_string(g.level), std::string("\"") + level + "\"");
  }
}

TEST(ConcurrencyGate, NonSerializableBatchNeedsApproval) {
  auto g = gate_concurrency(report(R"({"level":"l4","serializable":false,"anomalies":[]})"), {});
  EXPECT_FALSE(g.safe);
  EXPECT_FALSE(g.abort);
  EXPECT_TRUE(g.requires_approval);
  EXPECT_EQ(gax_json::to_string(g),
            R"({"safe":false,"level":"l4","abort":false,"remediations":[],"requires_approval":true})");
}

TEST(ConcurrencyGate, DefaultPolicyOneOfEach) {
  auto g = gate_concurrency(report(kOneOfEach), ConcurrencyGatePolicy{});
  EXPECT_EQ(dispositions(g), (std::vector<Disposition>{Disposition::require_approval, Disposition::auto_remediate,
                                                       Disposition::abort, Disposition::auto_remediate}));
  EXPECT_TRUE(g.abort);
  EXPECT_FALSE(g.requires_approval);  // aborting already
  EXPECT_FALSE(g.safe);
  EXPECT_EQ(
      gax_json::to_string(g.remediations[0]),
      R"({"anomaly":"stale_generation","remediation":{"kind":"reread_and_regenerate","op":"a","key":"x"},"disposition":"require_approval"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[1].remediation), R"({"kind":"pin_tool_registry","op":"a","tool":"t"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[2].remediation),
            R"({"kind":"enforce_causal_order","dependent":"d","cause":"c"})");
  EXPECT_EQ(gax_json::to_string(g.remediations[3].remediation),
            R"({"kind":"serialize_writers","ops":["a","b"],"key":"y"})");
}

TEST(ConcurrencyGate, ThresholdExtremes) {
  auto all = gate_concurrency(report(kOneOfEach), {ConsistencyLevel::l4, ConsistencyLevel::l4});
  EXPECT_EQ(dispositions(all), std::vector<Disposition>(4, Disposition::abort));
  auto low = gate_concurrency(report(kOneOfEach), {ConsistencyLevel::l0, ConsistencyLevel::l0});
  EXPECT_EQ(dispositions(low), (std::vector<Disposition>{Disposition::auto_remediate, Disposition::auto_remediate,
                                                         Disposition::abort, Disposition::auto_remediate}));
}

TEST(ConcurrencyGate, ShortOpListsAndUncorrectedLevel) {
  auto g = gate_concurrency(report(R"({"level":"l4","serializable":true,"anomalies":[
      {"anomaly":"causal_cascade","key":"c","ops":["d"],"explanation":""},
      {"anomaly":"stale_generation","key":"x","ops":[],"explanation":""}]})"),
                            {});
  EXPECT_EQ(std::get<EnforceCausalOrder>(g.remediations[0].remediation).cause, "");
  EXPECT_EQ(std::get<RereadAndRegenerate>(g.remediations[1].remediation).op, "");
  EXPECT_EQ(g.level, ConsistencyLevel::l4);
  EXPECT_TRUE(g.abort);
}

TEST(ConcurrencyGate, PolicyReadingAndOrderedValues) {
  auto p = testing::read<ConcurrencyGatePolicy>(R"(["l2","l3"])");
  EXPECT_EQ(p.abort_at_or_below, ConsistencyLevel::l2);
  EXPECT_EQ(testing::read_error<ConcurrencyGatePolicy>(R"({"abort_at_or_below":"l1"})"),
            "missing field `require_approval_at_or_below`");
  auto v = to_ordered_value(report(kOneOfEach));
  EXPECT_EQ(v.as_object().begin()->key(), "level");
  EXPECT_EQ(display_name(ConsistencyLevel::l3), "L3");
}

}  // namespace
}  // namespace gax_verify
