#include "gax_evolution/maintenance.hpp"

#include <gtest/gtest.h>

namespace gax_evolution::inline maintenance {
namespace {

std::string decide_json(std::string_view input) {
  auto in = gax_json::from_str<MaintenanceInput>(input);
  if (!in) {
    ADD_FAILURE() << in.error().message();
    return {};
  }
  return gax_json::to_string(decide_maintenance(*in));
}

TEST(DecideMaintenance, Strategies) {
  struct Case {
    const char* name;
    const char* input;
    const char* decision;
  };
  const Case cases[] = {
      {"empty input", "{}",
       R"({"strategy":"no_op","localized_cost":0.0,"global_cost":0.0,"global_extra_value":0.0,)"
       R"("global_net_advantage":0.0,"rationale":"No dirty regions — maintenance is unnecessary."})"},
      {"global wins",
       R"({"dirty_regions":4,"total_regions":100,"localized_cost_per_region":1,"global_cost_per_region":0.5,)"
       R"("global_structural_gain":0.5,"gain_value":100})",
       R"({"strategy":"global","localized_cost":4.0,"global_cost":50.0,"global_extra_value":50.0,)"
       R"("global_net_advantage":4.0,"rationale":"Global reorganization: its store-wide structural gain (value )"
       R"(50.000) clears the extra cost of touching all 100 regions (net +4.000)."})"},
      {"net exactly zero is localized",
       R"({"dirty_regions":4,"total_regions":100,"localized_cost_per_region":1,"global_cost_per_region":0.5,)"
       R"("global_structural_gain":0.5,"gain_value":92})",
       R"({"strategy":"localized","localized_cost":4.0,"global_cost":50.0,"global_extra_value":46.0,)"
       R"("global_net_advantage":0.0,"rationale":"Localized maintenance: patching 4 dirty region(s) is more )"
       R"(cost-efficient than a global reorg (global net 0.000 ≤ 0)."})"},
      {"clean store still reports the figures",
       R"({"dirty_regions":0,"total_regions":10,"localized_cost_per_region":1,"global_cost_per_region":1,)"
       R"("global_structural_gain":1,"gain_value":1000})",
       R"({"strategy":"no_op","localized_cost":0.0,"global_cost":10.0,"global_extra_value":1000.0,)"
       R"("global_net_advantage":990.0,"rationale":"No dirty regions — maintenance is unnecessary."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_json(c.input), c.decision) << c.name;
}

TEST(DecideMaintenance, ClampsGainAndCosts) {
  struct Case {
    MaintenanceInput in;
    double extra;
    double localized;
    double global;
  };
  const Case cases[] = {
      {{1, 2, 1.0, 1.0, 3.0, 10.0}, 10.0, 1.0, 2.0},   // gain fraction 3 counts as 1
      {{1, 2, 1.0, 1.0, -0.5, 10.0}, 0.0, 1.0, 2.0},   // negative fraction counts as 0
      {{1, 2, 1.0, 1.0, 0.5, -10.0}, 0.0, 1.0, 2.0},   // negative value scale counts as 0
      {{3, 2, -1.0, -7.0, 0.5, 10.0}, 5.0, 0.0, 0.0},  // negative costs count as 0
  };
  for (const auto& c : cases) {
    const auto d = decide_maintenance(c.in);
    EXPECT_EQ(d.global_extra_value, c.extra);
    EXPECT_EQ(d.localized_cost, c.localized);
    EXPECT_EQ(d.global_cost, c.global);
    EXPECT_EQ(d.global_net_advantage, c.extra - (c.global - c.localized));
  }
  const auto neg = decide_maintenance({2, 10, 1.0, 1.0, 0.0, 0.0});
  EXPECT_EQ(neg.rationale,
            "Localized maintenance: patching 2 dirty region(s) is more cost-efficient than a global reorg (global net "
            "-8.000 ≤ 0).");
  auto bad = gax_json::from_str<MaintenanceInput>(R"({"dirty_regions":-1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace gax_evolution::inline maintenance
