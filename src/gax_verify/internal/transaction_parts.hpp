// The parts of the transaction check that do not depend on how the candidate pairs are found:
// turning pairs into conflicts and checking the actions' assumptions against the shared state.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gax_verify/internal/index_set.hpp"
#include "gax_verify/transaction.hpp"

namespace gax_verify {
inline namespace transaction {
namespace transaction_parts {

using KeySet = std::unordered_set<std::string_view>;

// `partners[i]` holds larger positions that may conflict with action i (duplicates allowed; the
// lists are sorted in place). Every pair not ordered by `ancestors` gets one conflict per key
// written by both (write-write) and per key one reads and the other writes (read-write), in pair
// order, checking for an interrupt between pairs.
void report_unordered_pairs(std::span<const gax_ir::Action> actions, const std::vector<IndexSet>& ancestors,
                            std::vector<std::vector<std::size_t>>& partners, const std::vector<KeySet>& reads,
                            const std::vector<KeySet>& writes, TransactionReport& report);

// A stale-assumption conflict for each assumption whose read version differs from `versions`, or
// (with `state`) whose expected value differs from the state's.
void report_stale_assumptions(std::span<const gax_ir::Action> actions, const Versions& versions,
                              const gax_ir::ValueMap* state, TransactionReport& report);

}  // namespace transaction_parts
}  // namespace transaction
}  // namespace gax_verify
