#include "gax_engine/executor/result_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "gax_json/json.hpp"

namespace gax_engine::executor {
namespace {

using gax_ir::ActionProposal;
using gax_ir::ProposalResult;

ActionProposal plan(std::string id, int actions, std::string text = "x") {
  ActionProposal p;
  p.id = std::move(id);
  p.source = "test";
  p.timestamp = gax_base::Timestamp(std::chrono::seconds(1'700'000'000));
  for (int i = 0; i < actions; ++i) {
    gax_ir::Action a;
    a.id = "a" + std::to_string(i);
    a.type = gax_ir::ActionType::tool_call;
    a.tool = "t";
    a.parameters["text"] = gax_json::Value(text + "\"\\\n\u00e9");
    a.parameters["n"] = gax_json::Value(i);
    a.timeout_ms = i == 0 ? std::optional<std::uint64_t>(5) : std::nullopt;
    p.actions.push_back(std::move(a));
  }
  return p;
}

gax_ir::ActionResult done(std::string id) {
  gax_ir::ActionResult r;
  r.action_id = std::move(id);
  r.status = gax_ir::ActionStatus::succeeded;
  r.output = gax_json::Value(gax_json::Object{{"k", 1}});
  r.duration_ms = 0.25;
  r.timestamp = gax_base::Timestamp(std::chrono::seconds(1'700'000'001));
  return r;
}

gax_ir::ProposalLineageEntry accepted(std::uint32_t generation, const std::string& id) {
  return {generation, id, std::string(64, 'a'), gax_ir::ProposalLineageStatus::accepted, std::nullopt};
}

TEST(ResultText, SameBytesAsTheCodec) {
  struct Case {
    const char* name;
    ProposalResult result;
  };
  std::vector<Case> cases;
  {
    ProposalResult r = ProposalResult::for_proposal(plan("p", 3), {done("a0"), done("a1")}, {});
    cases.push_back({"no lineage", r});
    r.replan_lineage = {accepted(0, "p")};
    r.accepted_proposal_preimages = {{0, std::string(64, 'a'), plan("p", 3)}};
    cases.push_back({"final is the one preimage", r});
  }
  {
    // The original, then a replan that ran: only the last preimage is the final plan.
    ProposalResult r = ProposalResult::for_proposal(plan("r", 2, "y"), {done("a0")}, {});
    r.original_proposal_id = "p";
    r.replan_lineage = {accepted(0, "p"), accepted(1, "r")};
    r.accepted_proposal_preimages = {{0, std::string(64, 'b'), plan("p", 3)},
                                     {1, std::string(64, 'c'), plan("r", 2, "y")}};
    cases.push_back({"replanned", r});
    // A last preimage that is another plan (another id, or another number of actions) is written
    // from its own record.
    r.accepted_proposal_preimages.back().proposal = plan("q", 2, "z");
    cases.push_back({"last preimage another id", r});
    r.accepted_proposal_preimages.back().proposal = plan("r", 1, "z");
    cases.push_back({"last preimage other actions", r});
    // Same id, time stamp and number of actions, one parameter apart.
    r.accepted_proposal_preimages.back().proposal = *r.final_proposal;
    r.accepted_proposal_preimages.back().proposal.actions[0].parameters["changed"] = 1;
    cases.push_back({"last preimage one parameter apart", r});
  }
  {
    ProposalResult r;
    r.proposal_id = "none";
    r.original_proposal_id = "none";
    r.accepted_proposal_preimages = {{0, std::string(64, 'd'), plan("p", 1)}};
    cases.push_back({"no final proposal", r});
    r.accepted_proposal_preimages.clear();
    cases.push_back({"nothing but ids", r});
  }
  for (const auto& c : cases) {
    std::string text = "prefix:";  // appended to what is there
    append_result_json(text, c.result);
    EXPECT_EQ(text, "prefix:" + gax_json::to_string(c.result)) << c.name;
  }
}

TEST(ResultText, ReusedBytesSurviveTheBufferGrowing) {
  // The copy of the final proposal's bytes makes the buffer grow while they are read from it.
  ProposalResult r = ProposalResult::for_proposal(plan("p", 200), {}, {});
  r.replan_lineage = {accepted(0, "p")};
  r.accepted_proposal_preimages = {{0, std::string(64, 'a'), plan("p", 200)}};
  for (std::size_t spare : {std::size_t{0}, std::size_t{1} << 20}) {
    std::string text;
    text.reserve(spare);
    append_result_json(text, r);
    EXPECT_EQ(text, gax_json::to_string(r)) << spare;
  }
}

}  // namespace
}  // namespace gax_engine::executor
