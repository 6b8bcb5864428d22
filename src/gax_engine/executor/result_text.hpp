// The JSON text of a run's result, written the way the runtime hands it back to its callers.
#pragma once

#include <string>

#include "gax_ir/actions.hpp"

namespace gax_engine::executor {

// Appends the JSON text of `result` to `out`: the same bytes as gax_json::write_to(out, result).
//
// A result the runtime returns holds its final proposal twice: as final_proposal and as the
// proposal of the last accepted preimage (the plan that ran last is always the last one
// accepted). That preimage's proposal is not written again when it equals the final one: the bytes
// already written for final_proposal are copied. Any other preimage is written on its own.
void append_result_json(std::string& out, const gax_ir::ProposalResult& result);

}  // namespace gax_engine::executor
