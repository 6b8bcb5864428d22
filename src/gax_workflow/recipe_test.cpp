#include "gax_workflow/internal/recipe.hpp"

#include <gtest/gtest.h>

#include "gax_workflow/verify.hpp"

namespace gax_workflow {
namespace {

const std::string kBase =
    R"("id":"auto","name":"Auto","poll":{"id":"poll","actions":[{"type":"state_write","parameters":{"key":"items","value":[1]}}]},"dedup_store":"feed","worker":{"pattern":"pipeline","task":"handle {{item}}","agents":[{"name":"a","system_prompt":"","tools":[],"max_turns":1,"metadata":{}}]})";

Workflow build(const std::string& extra) {
  auto spec = read_automation_spec("{" + kBase + extra + "}");
  EXPECT_TRUE(spec) << spec.error();
  return spec ? spec->build() : Workflow{};
}

TEST(AutomationRecipe, SmallestRecipe) {
  auto wf = build(R"(,"comment":"ignored")");
  ASSERT_EQ(wf.stages.size(), 3u);
  EXPECT_EQ(wf.start, "poll");
  EXPECT_EQ(wf.stages[1].name, "Deduplicate");
  const auto* d = wf.stages[1].step.get_if<DedupStep>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->items_from, "items");
  EXPECT_EQ(d->into, "unseen_items");
  EXPECT_EQ(d->ttl_secs, std::optional<std::uint64_t>(7776000));
  const auto* f = wf.stages[2].step.get_if<ForEachStep>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->max_concurrent, 0u);
  EXPECT_TRUE(f->body->is<PatternStep>());
  ASSERT_EQ(wf.edges.size(), 2u);
  EXPECT_EQ(wf.edges[1].label, "deduped");
  auto report = verify_workflow(wf);
  EXPECT_TRUE(report.valid);
  EXPECT_TRUE(report.issues.empty());
}

TEST(AutomationRecipe, TimeToLiveAndDeliverOptions) {
  EXPECT_FALSE(build(R"(,"dedup_ttl_secs":null)").stages[1].step.get_if<DedupStep>()->ttl_secs.has_value());
  EXPECT_EQ(build(R"(,"dedup_ttl_secs":3600)").stages[1].step.get_if<DedupStep>()->ttl_secs,
            std::optional<std::uint64_t>(3600));
  auto null_deliver = build(R"(,"deliver":null)");
  EXPECT_EQ(null_deliver.stages.size(), 3u);
  EXPECT_EQ(null_deliver.edges.size(), 2u);
  auto with = build(R"(,"deliver":{"id":"out","actions":[]})");
  ASSERT_EQ(with.stages.size(), 4u);
  EXPECT_TRUE(with.stages[3].step.is<ProposalStep>());
  EXPECT_EQ(with.edges.back().label, "processed");
}

TEST(AutomationRecipe, ReadErrors) {
  auto missing = read_automation_spec(R"({"id":"a","poll":{"actions":[]},"dedup_store":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("missing field `name`", 0), 0u);
  EXPECT_FALSE(read_automation_spec("{" + kBase + R"(,"dedup_ttl_secs":-1})"));
  EXPECT_FALSE(read_automation_spec("{" + kBase + R"(,"id":"again"})"));
}

}  // namespace
}  // namespace gax_workflow
