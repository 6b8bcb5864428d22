#include "gax_evolution/memsys.hpp"

#include <gtest/gtest.h>

namespace gax_evolution::inline memsys {
namespace {

MemoryDiagnosis diag(std::string_view stats) {
  auto s = gax_json::from_str<MemoryStats>(stats);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return diagnose(*s);
}

TEST(MemsysDiagnose, NoEvidence) {
  EXPECT_EQ(gax_json::to_string(diag("{}")),
            R"({"representation_fidelity":0.5,"retrieval_precision":0.5,"update_correctness":0.5,)"
            R"("long_horizon_stability":0.5,"overall":0.5,"bottleneck":"none",)"
            R"("recommendation":"No evidence yet — exercise the store before diagnosing.","evaluated":false})");
  // Proactive injections are accepted but are not evidence.
  EXPECT_FALSE(diag(R"({"total_proactive_injections":40})").evaluated);
}

TEST(MemsysDiagnose, ScoresAndBottleneck) {
  struct Case {
    const char* name;
    const char* stats;
    double rep, ret, upd, stab;
    MemoryBottleneck bottleneck;
  };
  const Case cases[] = {
      {"representation only", R"({"total_facts":10,"structured_facts":5,"total_edges":15})", 0.5, 0.5, 0.5, 0.5,
       MemoryBottleneck::representation},
      {"ratios capped", R"({"total_facts":10,"structured_facts":20,"total_edges":60})", 1.0, 0.5, 0.5, 0.5,
       MemoryBottleneck::representation},
      {"retrieval capped", R"({"total_retrievals":4,"helpful_retrievals":9})", 0.5, 1.0, 0.5, 0.5,
       MemoryBottleneck::retrieval},
      {"churn past creation", R"({"facts_created":3,"facts_superseded":7})", 0.5, 0.5, 0.5, 0.0,
       MemoryBottleneck::long_horizon_stability},
      {"tie goes to the earlier dimension",
       R"({"total_facts":10,"structured_facts":5,"total_edges":15,"facts_created":2,"facts_superseded":1})", 0.5, 0.5,
       0.5, 0.5, MemoryBottleneck::representation},
      {"no-evidence dimension never the bottleneck",
       R"({"total_retrievals":10,"helpful_retrievals":8,"conflicts_resolved":3,"outstanding_outdated":1})", 0.5, 0.8,
       0.75, 0.5, MemoryBottleneck::update_correctness},
  };
  for (const auto& c : cases) {
    const auto d = diag(c.stats);
    EXPECT_DOUBLE_EQ(d.representation_fidelity, c.rep) << c.name;
    EXPECT_DOUBLE_EQ(d.retrieval_precision, c.ret) << c.name;
    EXPECT_DOUBLE_EQ(d.update_correctness, c.upd) << c.name;
    EXPECT_DOUBLE_EQ(d.long_horizon_stability, c.stab) << c.name;
    EXPECT_DOUBLE_EQ(d.overall, 0.25 * (c.rep + c.ret + c.upd + c.stab)) << c.name;
    EXPECT_EQ(d.bottleneck, c.bottleneck) << c.name;
    EXPECT_TRUE(d.evaluated) << c.name;
  }
  EXPECT_EQ(diag(R"({"total_retrievals":1})").recommendation,
            "Invest in retrieval/routing: tune relevance + utility scoring so retrieved memories are the useful ones "
            "(raise the helpful ratio).");
  EXPECT_EQ(diag(R"({"facts_created":1,"facts_superseded":1})").recommendation,
            "Invest in stability: churn is high — prefer localized maintenance over global reorganization to reduce "
            "supersede thrash.");
  EXPECT_EQ(diag(R"({"outstanding_outdated":1})").recommendation,
            "Invest in maintenance: reconcile outdated/conflicting facts (supersede or resolve) so dynamic updates "
            "land correctly.");
  EXPECT_EQ(diag(R"({"total_facts":1})").recommendation,
            "Invest in representation: enrich fact metadata and graph linkage (more structured facts, more edges) so "
            "the store captures structure.");
  // Counters whose sum passes u64 still count as evidence.
  const auto huge = diag(R"({"conflicts_resolved":18446744073709551615,"outstanding_outdated":1})");
  EXPECT_TRUE(huge.evaluated);
  EXPECT_EQ(huge.bottleneck, MemoryBottleneck::update_correctness);
}

}  // namespace
}  // namespace gax_evolution::inline memsys
