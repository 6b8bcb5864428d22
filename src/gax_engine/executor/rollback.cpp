// finish_levels: the end of a run's levels. A run that was not aborted commits (its changes stay
// and a state_committed event lists them); an aborted one is restored to the pre-proposal
// snapshot, the restore's durability is reported, the idempotency entries of rolled-back actions
// are invalidated and their results marked.
#include "gax_engine/executor/internal/rollback.hpp"

#include <unordered_map>
#include <utility>

#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_eventlog/event_log.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventData;
using gax_eventlog::EventKind;
using gax_ir::ActionStatus;

gax_json::Value object_of(const gax_ir::ValueMap& m) {
  gax_json::Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A state map as a JSON object with its members in key order.
gax_json::Value sorted_object(const gax_state::StateMap& m) {
  std::map<std::string_view, const gax_json::Value*> order;
  for (const auto& [k, v] : m) order.emplace(k, &v);
  gax_json::Object o;
  o.reserve(order.size());
  for (const auto& [k, v] : order) o[k] = *v;
  return o;
}

gax_json::Value ids_array(const std::map<std::string, gax_json::Value>& changes) {
  gax_json::Array a;
  a.reserve(changes.size());
  for (const auto& [id, v] : changes) a.emplace_back(text_value(id));
  return a;
}

gax_json::Value changes_object(const std::map<std::string, gax_json::Value>& changes) {
  gax_json::Object o;
  o.reserve(changes.size());
  for (const auto& [id, v] : changes) o[id] = v;
  return o;
}

}  // namespace

std::unordered_map<std::string_view, const gax_ir::Action*> actions_by_id(const gax_ir::ActionProposal& p) {
  std::unordered_map<std::string_view, const gax_ir::Action*> by_id;
  by_id.reserve(p.actions.size());
  for (const auto& a : p.actions) by_id.emplace(a.id, &a);
  return by_id;
}

std::string record_rollback_durability_error(std::vector<gax_ir::ActionResult>& results, std::string_view context,
                                             std::string_view detail) {
  std::string message(context);
  message.append(": ");
  message.append(detail);
  for (auto& r : results) {
    if (r.status == ActionStatus::succeeded) continue;
    r.error = r.error ? *r.error + "; " + message : message;
    break;
  }
  return message;
}

std::map<std::string, gax_json::Value> change_set(const std::vector<gax_ir::ActionResult>& results) {
  std::map<std::string, gax_json::Value> changes;
  for (const auto& r : results) {
    if (r.status == ActionStatus::succeeded && !r.state_changes.empty()) {
      changes.insert_or_assign(r.action_id, object_of(r.state_changes));
    }
  }
  return changes;
}

Task<RollbackDurability> finish_levels(Runtime& rt, LevelsEnd end) {
  const auto changes = change_set(end.results);

  if (!end.aborted) {
    EventData data;
    data["affected_actions"] = ids_array(changes);
    data["committed_changes"] = changes_object(changes);
    data["changes_semantics"] = "committed_provisional_state_mutations";
    data["proposal_digest"] = text_value(end.digest);
    data["attempted"] = true;
    data["stage"] = "proposal_commit";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::state_committed, std::nullopt, end.proposal.id, std::move(data));
    co_return RollbackDurability::not_rolled_back;
  }

  const std::optional<std::string> tenant = end.scope ? end.scope->tenant_id : std::nullopt;
  auto restored = tenant ? rt.state->restore_scoped(tenant, end.snapshot, end.transition_count)
                         : rt.state->restore(end.snapshot, end.transition_count);
  if (!restored) {
    const std::string message =
        record_rollback_durability_error(end.results, kRollbackNotPublished, restored.error().message);
    EventData data;
    data["error"] = text_value(message);
    data["attempted"] = true;
    data["publication_succeeded"] = false;
    data["in_memory_state_preserved"] = true;
    data["idempotency_entries_preserved"] = true;
    data["rollback_succeeded"] = false;
    data["stage"] = "proposal_rollback";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::action_failed, std::nullopt, end.proposal.id, std::move(data));
    co_return RollbackDurability::failed_before_publication;
  }
  const bool durability_unknown = restored->durability_warning.has_value();
  if (durability_unknown) {
    record_rollback_durability_error(end.results, kRollbackDirectoryUnknown, *restored->durability_warning);
  }

  {
    EventData snap;
    snap["state"] = sorted_object(end.snapshot);
    EventData data;
    data["rolled_back_to"] = "pre-proposal snapshot";
    data["affected_actions"] = ids_array(changes);
    data["rolled_back_changes"] = changes_object(changes);
    data["changes_semantics"] = "rolled_back_provisional_state_mutations";
    data["proposal_digest"] = text_value(end.digest);
    data["attempted"] = true;
    data["durability_unknown"] = durability_unknown;
    data["publication_succeeded"] = true;
    data["rollback_succeeded"] = true;
    data["stage"] = "proposal_rollback";
    GAX_MUTEX_LOCK(g, rt.log->lock);
    rt.log->value.append(EventKind::state_snapshot, std::nullopt, end.proposal.id, std::move(snap));
    rt.log->value.append(EventKind::state_rollback, std::nullopt, end.proposal.id, std::move(data));
  }

  // Invalidate the idempotency entries of rolled-back actions, so an exact retry runs them again.
  const auto by_id = actions_by_id(end.proposal);
  std::vector<std::string> keys;
  {
    GAX_MUTEX_LOCK(g, rt.idempotency_map.lock);
    for (const auto& r : end.results) {
      if (r.status != ActionStatus::succeeded) continue;
      if (auto it = by_id.find(r.action_id); it != by_id.end() && it->second->idempotent) {
        std::string key = idempotency_key(*it->second, end.scope);
        rt.idempotency_map.value.erase(key);
        keys.push_back(std::move(key));
      }
    }
  }
  for (auto& key : keys) {
    auto journal = journal_idempotency(rt, std::move(key), std::nullopt);
    co_await std::move(journal);
  }

  for (auto& r : end.results) {
    if (r.status != ActionStatus::succeeded) continue;
    r.rolled_back = true;
    r.error = std::string(kRolledBackError);
    r.state_changes.clear();
  }
  co_return durability_unknown ? RollbackDurability::directory_durability_unknown : RollbackDurability::rolled_back;
}

}  // namespace gax_engine::executor
