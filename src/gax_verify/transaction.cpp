#include "gax_verify/transaction.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "gax_ir/interrupt.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_verify/internal/dag.hpp"
#include "gax_verify/internal/json_match.hpp"
#include "gax_verify/internal/transaction_parts.hpp"

namespace gax_verify {
inline namespace transaction {
namespace {

using gax_ir::Action;
using transaction_parts::KeySet;

const char* kDash = " \xE2\x80\x94 ";

TransactionConflict write_write(const std::string& a, const std::string& b, std::string_view key) {
  return {ConflictKind::write_write,
          std::string(key),
          {a, b},
          "actions '" + a + "' and '" + b + "' both write '" + std::string(key) + "' with no ordering dependency" +
              kDash + "last-writer-wins is nondeterministic",
          "declare an ordering (add the writer's key to the other action's state_dependencies), split into distinct "
          "keys, or define a semantic merge for this key"};
}

TransactionConflict read_write(const std::string& reader, const std::string& writer, std::string_view key) {
  const std::string k(key);
  return {ConflictKind::read_write,
          k,
          {reader, writer},
          "action '" + reader + "' reads '" + k + "' while '" + writer + "' writes it, unordered" + kDash +
              "the read may observe the pre- or post-write value",
          "sequence the reader after the writer (add '" + k + "' to '" + reader +
              "'.state_dependencies) if the fresh value is intended, or before it if the prior value is"};
}

// Keys in both sets, walking the smaller and probing the larger.
template <class F>
void for_common(const KeySet& a, const KeySet& b, F&& f) {
  const KeySet& small = a.size() <= b.size() ? a : b;
  const KeySet& large = a.size() <= b.size() ? b : a;
  for (std::string_view k : small)
    if (large.contains(k)) f(k);
}

}  // namespace

namespace transaction_parts {

void report_unordered_pairs(std::span<const gax_ir::Action> actions, const std::vector<IndexSet>& ancestors,
                            std::vector<std::vector<std::size_t>>& partners, const std::vector<KeySet>& R,
                            const std::vector<KeySet>& W, TransactionReport& report) {
  const std::size_t n = actions.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& js = partners[i];
    std::sort(js.begin(), js.end());
    js.erase(std::unique(js.begin(), js.end()), js.end());
    for (std::size_t j : js) {
      gax_ir::poll_interrupt();
      if (ancestors[i].contains(j) || ancestors[j].contains(i)) continue;
      const std::string& a = actions[i].id;
      const std::string& b = actions[j].id;
      for_common(W[i], W[j], [&](std::string_view k) { report.conflicts.push_back(write_write(a, b, k)); });
      for_common(R[i], W[j], [&](std::string_view k) { report.conflicts.push_back(read_write(a, b, k)); });
      for_common(R[j], W[i], [&](std::string_view k) { report.conflicts.push_back(read_write(b, a, k)); });
    }
  }
}

void report_stale_assumptions(std::span<const gax_ir::Action> actions, const Versions& versions,
                              const gax_ir::ValueMap* state, TransactionReport& report) {
  for (const Action& a : actions) {
    for (const auto& as : a.assumptions) {
      if (as.read_version) {
        auto it = versions.find(as.key);
        if (it == versions.end() || it->second != *as.read_version) {
          const std::string current = it == versions.end() ? "absent" : std::to_string(it->second);
          report.conflicts.push_back(
              {ConflictKind::stale_assumption,
               as.key,
               {a.id},
               "action '" + a.id + "' planned against '" + as.key + "' at version " + std::to_string(*as.read_version) +
                   " but the shared state is now at " + current + kDash + "the plan is based on a stale read",
               "re-verify the action against current state and reconcile its belief (re-plan from the new version) "
               "before executing"});
          continue;
        }
      }
      if (state && as.expected_value) {
        auto it = state->find(as.key);
        if (it == state->end() || !json_values_match(*as.expected_value, it->second)) {
          const std::string current = it == state->end() ? "absent" : gax_json::write(it->second);
          report.conflicts.push_back({ConflictKind::stale_assumption,
                                      as.key,
                                      {a.id},
                                      "action '" + a.id + "' assumes '" + as.key +
                                          "' == " + gax_json::write(*as.expected_value) +
                                          " but the shared state holds " + current + kDash + "belief divergence",
                                      "reconcile the assumption against the current value (semantic merge or "
                                      "re-plan); do not execute on the stale belief"});
        }
      }
    }
  }
}

}  // namespace transaction_parts

TransactionReport check_transaction(const gax_ir::ActionProposal& proposal, const Versions& versions,
                                    const gax_ir::ValueMap* state) {
  const auto& actions = proposal.actions;
  const std::size_t n = actions.size();
  TransactionReport report;

  // The effective sets own their texts; the key sets view into them.
  std::vector<std::vector<std::string>> reads(n), writes(n);
  std::vector<KeySet> R(n), W(n);
  for (std::size_t i = 0; i < n; ++i) {
    reads[i] = actions[i].effective_read_set();
    writes[i] = actions[i].effective_write_set();
    R[i].insert(reads[i].begin(), reads[i].end());
    W[i].insert(writes[i].begin(), writes[i].end());
  }
  const auto ancestors = transitive_ancestors(actions);

  // Only unordered pairs that share a key with a write on at least one side can conflict. Per key,
  // each access walks back over the earlier ones: a non-ancestor is such a pair; an ancestor whose
  // own earlier accesses are all its ancestors ("closed") ends the walk, as every access before it
  // is then an ancestor too. A run of ordered writers thus costs one step each, and the steps
  // otherwise are the pairs reported.
  struct KeyAccess {
    std::vector<std::size_t> all, writers;  // positions, ascending
  };
  std::unordered_map<std::string_view, KeyAccess> access;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::string_view k : R[i]) access[k].all.push_back(i);
    for (std::string_view k : W[i]) {
      auto& a = access[k];
      if (a.all.empty() || a.all.back() != i) a.all.push_back(i);
      a.writers.push_back(i);
    }
  }
  std::vector<std::vector<std::size_t>> partners(n);  // larger positions that may conflict
  std::vector<char> closed_all, closed_writers;
  // Walks list[0..s) back from list[s]; reports non-ancestors; says whether all were ancestors.
  auto walk = [&](const std::vector<std::size_t>& list, const std::vector<char>& closed, std::size_t s, bool report) {
    const std::size_t y = list[s];
    bool all_ancestors = true;
    for (std::size_t q = s; q-- > 0;) {
      gax_ir::poll_interrupt();
      const std::size_t x = list[q];
      if (!ancestors[y].contains(x)) {
        all_ancestors = false;
        if (report) partners[x].push_back(y);
      } else if (closed[q]) {
        break;
      }
    }
    return all_ancestors;
  };
  for (auto& [k, a] : access) {
    const auto& all = a.all;
    const auto& ws = a.writers;
    closed_all.assign(all.size(), 0);
    closed_writers.assign(ws.size(), 0);
    for (std::size_t s = 0; s < ws.size(); ++s) closed_writers[s] = walk(ws, closed_writers, s, false);
    std::size_t next_writer = 0;
    for (std::size_t s = 0; s < all.size(); ++s) {
      const std::size_t y = all[s];
      const bool writes = next_writer < ws.size() && ws[next_writer] == y;
      if (writes) {
        ++next_writer;
        closed_all[s] = walk(all, closed_all, s, true);
      } else {
        // A reader pairs with writers only; against the readers before it, it is closed only
        // through its neighbour (a cheap, safe under-estimate).
        if (next_writer > 0) {
          // The writers before this reader are ws[0..next_writer); walk them as a list ending here.
          const std::size_t t = next_writer;
          for (std::size_t q = t; q-- > 0;) {
            gax_ir::poll_interrupt();
            const std::size_t x = ws[q];
            if (!ancestors[y].contains(x))
              partners[x].push_back(y);
            else if (closed_writers[q])
              break;
          }
        }
        closed_all[s] = s == 0 || (ancestors[y].contains(all[s - 1]) && closed_all[s - 1]);
      }
    }
  }

  transaction_parts::report_unordered_pairs(actions, ancestors, partners, R, W, report);
  transaction_parts::report_stale_assumptions(actions, versions, state, report);

  report.consistent = report.conflicts.empty();
  return report;
}

TransactionReport check_transaction_with_predictions(const gax_ir::ActionProposal& proposal, const Versions& versions,
                                                     const gax_ir::ValueMap* state, const Predictions& predictions) {
  gax_ir::ActionProposal copy = proposal;
  if (!copy.actions.empty() && !predictions.empty()) {
    for (Action& a : copy.actions) {
      auto it = predictions.find(a.id);
      if (it == predictions.end()) continue;
      for (const auto& k : it->second)
        if (std::find(a.write_set.begin(), a.write_set.end(), k) == a.write_set.end()) a.write_set.push_back(k);
    }
  }
  return check_transaction(copy, versions, state);
}

}  // namespace transaction
}  // namespace gax_verify

using gax_json::field;

GAX_JSON_ENUM(gax_verify::ConflictKind, "ConflictKind", (gax_verify::ConflictKind::write_write, "write_write"),
              (gax_verify::ConflictKind::read_write, "read_write"),
              (gax_verify::ConflictKind::stale_assumption, "stale_assumption"))

GAX_JSON_RECORD(gax_verify::TransactionConflict, "TransactionConflict",
                field("kind", &gax_verify::TransactionConflict::kind),
                field("key", &gax_verify::TransactionConflict::key),
                field("actions", &gax_verify::TransactionConflict::actions),
                field("explanation", &gax_verify::TransactionConflict::explanation),
                field("resolution", &gax_verify::TransactionConflict::resolution))

GAX_JSON_RECORD(gax_verify::TransactionReport, "TransactionReport",
                field("consistent", &gax_verify::TransactionReport::consistent),
                field("conflicts", &gax_verify::TransactionReport::conflicts))
