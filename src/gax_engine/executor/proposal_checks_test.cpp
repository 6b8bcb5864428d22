#include "gax_engine/executor/internal/proposal_checks.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/runtime.hpp"

namespace gax_engine::executor {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace proposal_checks_cases {

using gax_ir::ActionProposal;
using gax_ir::FailureBehavior;
using gax_ir::ProposalLineageStatus;
using gax_json::Value;

gax_ir::Action act(std::string id, FailureBehavior fb = FailureBehavior::abort, std::uint32_t retries = 3) {
  gax_ir::Action a;
  a.id = std::move(id);
  a.type = gax_ir::ActionType::tool_call;
  a.tool = "t";
  a.failure_behavior = fb;
  a.max_retries = retries;
  return a;
}

ActionProposal proposal(std::vector<gax_ir::Action> actions, std::string id = "p1") {
  ActionProposal p;
  p.id = std::move(id);
  p.source = "test";
  p.actions = std::move(actions);
  return p;
}

TEST(ProposalChecks, ActionIdsMustBeUnique) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"distinct", {"a", "b", "c"}, std::nullopt},
      {"case differs", {"a", "A"}, std::nullopt},
      {"first repeat named", {"a", "b", "b", "a"}, "duplicate action id 'b'"},
      {"empty ids repeat", {"", ""}, "duplicate action id ''"},
  };
  for (const auto& c : cases) {
    std::vector<gax_ir::Action> actions;
    for (const auto& id : c.ids) actions.push_back(act(id));
    auto r = validate_proposal_action_ids(proposal(actions));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ProposalChecks, RetryLimitsOnlyBindRetryingActions) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    FailureBehavior fb;
    std::uint32_t retries;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {FailureBehavior::retry, kMax, "action 'x' retry attempt count overflows u32"},
      {FailureBehavior::abort, kMax, std::nullopt},
      {FailureBehavior::skip, kMax, std::nullopt},
      {FailureBehavior::retry, kMax - 1, "action 'x' max_retries 4294967294 exceeds the limit of 100 retries"},
      {FailureBehavior::retry, 101, "action 'x' max_retries 101 exceeds the limit of 100 retries"},
      {FailureBehavior::retry, 100, std::nullopt},
      {FailureBehavior::retry, 0, std::nullopt},
      {FailureBehavior::skip, 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_proposal_retry_limits(proposal({act("ok"), act("x", c.fb, c.retries)}));
    if (c.error) {
      ASSERT_FALSE(r) << c.retries;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.retries;
    }
  }
  // The first offending action in proposal order is reported.
  auto r = validate_proposal_retry_limits(
      proposal({act("a", FailureBehavior::retry, 200), act("b", FailureBehavior::retry, kMax)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "action 'a' max_retries 200 exceeds the limit of 100 retries");
}

TEST(ProposalChecks, LineageEntriesCarryTheDigestWhenThereIsOne) {
  const auto p = proposal({act("a")});
  const auto accepted = proposal_lineage_entry(p, 0, ProposalLineageStatus::accepted, std::nullopt);
  EXPECT_EQ(accepted.generation, 0u);
  EXPECT_EQ(accepted.proposal_id, "p1");
  EXPECT_EQ(accepted.proposal_digest, *proposal_digest(p));
  EXPECT_EQ(accepted.status, ProposalLineageStatus::accepted);
  EXPECT_FALSE(accepted.rejection_reason);
  EXPECT_TRUE(accepted.validate());

  auto bad = proposal({act("a")});
  bad.actions[0].parameters["n"] = Value(std::int64_t{1} << 60);
  const auto rejected = proposal_lineage_entry(bad, 2, ProposalLineageStatus::rejected, "no identity");
  EXPECT_EQ(rejected.generation, 2u);
  EXPECT_FALSE(rejected.proposal_digest);
  EXPECT_EQ(rejected.rejection_reason, "no identity");

  const auto given = proposal_lineage_entry_with_digest(p, "d", 1, ProposalLineageStatus::rejected, "r");
  EXPECT_EQ(given.proposal_digest, "d");
}

TEST(ProposalChecks, RejectionBoundaryData) {
  const auto p = proposal({act("a")});
  const auto id = proposal_journal_identity(p);
  ASSERT_TRUE(id);
  auto with = proposal_rejection_boundary_data(p, id->digest, "why", &id->json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : with) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"affected_actions", "attempted", "changes_semantics", "proposal",
                                            "proposal_digest", "rejection_reason", "rolled_back_changes", "stage"}));
  EXPECT_EQ(with.at("affected_actions"), Value(gax_json::Array{}));
  EXPECT_EQ(with.at("rolled_back_changes"), Value(gax_json::Object{}));
  EXPECT_EQ(with.at("changes_semantics"), Value("proposal_rejected_no_state_commit"));
  EXPECT_EQ(with.at("attempted"), Value(false));
  EXPECT_EQ(with.at("stage"), Value("proposal_rejection"));
  EXPECT_EQ(with.at("rejection_reason"), Value("why"));
  EXPECT_EQ(with.at("proposal_digest"), Value(id->digest));
  EXPECT_TRUE(gax_json::equal(with.at("proposal"), id->json));

  // Without a digest the key is left out; the proposal is then written from the record.
  auto without = proposal_rejection_boundary_data(p, std::nullopt, "why");
  EXPECT_FALSE(without.contains("proposal_digest"));
  EXPECT_TRUE(gax_json::equal(without.at("proposal"), id->json));
}

TEST(ProposalChecks, FinalizeKeepsTheResultsOwnIds) {
  auto replan = proposal({act("a")}, "p2");
  auto result = gax_ir::ProposalResult::for_proposal(replan, {}, {});
  std::vector<gax_ir::ProposalLineageEntry> lineage = {
      proposal_lineage_entry(proposal({act("a")}), 0, ProposalLineageStatus::accepted, std::nullopt),
      proposal_lineage_entry(replan, 1, ProposalLineageStatus::accepted, std::nullopt)};
  std::vector<gax_ir::AcceptedProposalPreimage> preimages = {{1, *proposal_digest(replan), replan}};
  auto final = finalize_proposal_result(result, "p1", lineage, preimages);
  EXPECT_EQ(final.proposal_id, "p2");
  EXPECT_EQ(final.original_proposal_id, "p1");
  ASSERT_TRUE(final.final_proposal);
  EXPECT_EQ(final.final_proposal->id, "p2");
  EXPECT_EQ(final.replan_lineage.size(), 2u);
  EXPECT_EQ(final.accepted_proposal_preimages.size(), 1u);
  EXPECT_TRUE(gax_ir::write_json(final));
}

}  // namespace proposal_checks_cases
}  // namespace
}  // namespace gax_engine::executor
