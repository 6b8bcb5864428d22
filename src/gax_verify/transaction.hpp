// The optimistic-transaction check of a proposal: unordered actions that touch one key with at least
// one write, and beliefs (read versions, expected values) the shared state no longer bears out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"

namespace gax_verify {
inline namespace transaction {

enum class ConflictKind { write_write, read_write, stale_assumption };

struct TransactionConflict {
  ConflictKind kind = ConflictKind::write_write;
  std::string key;
  std::vector<std::string> actions;  // write_write: both in proposal order; read_write: reader, writer
  std::string explanation;
  std::string resolution;
};

struct TransactionReport {
  bool consistent = true;
  std::vector<TransactionConflict> conflicts;
};

using Versions = std::map<std::string, std::uint64_t>;
using Predictions = std::map<std::string, std::vector<std::string>>;

// `state` null: no current values are compared.
TransactionReport check_transaction(const gax_ir::ActionProposal& proposal, const Versions& versions,
                                    const gax_ir::ValueMap* state);

// The same check on a copy whose actions' write sets gain the keys predicted for them.
TransactionReport check_transaction_with_predictions(const gax_ir::ActionProposal& proposal, const Versions& versions,
                                                     const gax_ir::ValueMap* state, const Predictions& predictions);

}  // namespace transaction
}  // namespace gax_verify

GAX_JSON_DECLARE(gax_verify::ConflictKind)
GAX_JSON_DECLARE(gax_verify::TransactionConflict)
GAX_JSON_DECLARE(gax_verify::TransactionReport)
