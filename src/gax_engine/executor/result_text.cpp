#include "gax_engine/executor/result_text.hpp"

#include <cstdint>
#include <string_view>

#include "gax_json/json.hpp"

namespace gax_engine::executor {
namespace {

template <class T>
void write(gax_json::Writer& w, const T& v) {
  gax_json::Codec<T>::write(w, v);
}

// Comparing costs far less than writing the proposal again. (Numbers that compare equal but are
// written apart, like -0.0 and 0.0, cannot differ here: the runtime copies one record into both.)
bool same_plan(const gax_ir::ActionProposal& a, const gax_ir::ActionProposal& b) {
  return a.id == b.id && a.actions.size() == b.actions.size() && a == b;
}

}  // namespace

// The members in the order and with the omissions of ProposalResult's codec: final_proposal is
// left out when absent, the lineage and the preimages when empty.
void append_result_json(std::string& out, const gax_ir::ProposalResult& result) {
  gax_json::Writer w(out);
  w.begin_object();
  w.key("proposal_id");
  write(w, result.proposal_id);
  w.key("original_proposal_id");
  write(w, result.original_proposal_id);
  std::size_t final_begin = 0;
  std::size_t final_size = 0;
  if (result.final_proposal) {
    w.key("final_proposal");
    final_begin = out.size();
    write(w, *result.final_proposal);
    final_size = out.size() - final_begin;
  }
  if (!result.replan_lineage.empty()) {
    w.key("replan_lineage");
    write(w, result.replan_lineage);
  }
  const auto& preimages = result.accepted_proposal_preimages;
  if (!preimages.empty()) {
    w.key("accepted_proposal_preimages");
    w.begin_array();
    for (std::size_t i = 0; i < preimages.size(); ++i) {
      const auto& p = preimages[i];
      w.begin_object();
      w.key("generation");
      write(w, p.generation);
      w.key("proposal_digest");
      write(w, p.proposal_digest);
      w.key("proposal");
      const bool reuse =
          i + 1 == preimages.size() && result.final_proposal && same_plan(p.proposal, *result.final_proposal);
      if (reuse) {
        // Room first: the copied bytes come from the same buffer.
        out.reserve(out.size() + final_size + 1);
        w.raw(std::string_view(out.data() + final_begin, final_size));
      } else {
        write(w, p.proposal);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("results");
  write(w, result.results);
  w.key("cost");
  write(w, result.cost);
  w.end_object();
}

}  // namespace gax_engine::executor
