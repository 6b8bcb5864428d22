// Context eviction planner: which episodes of an agent's working context to drop to fit a token
// budget, cheapest-to-lose first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_evolution::inline eviction {

enum class EpisodeKind : std::uint8_t { constraint, user_turn, agent_reasoning, action_result, observation };

struct ContextEpisode {
  std::string id;
  EpisodeKind kind = EpisodeKind::constraint;
  std::uint64_t tokens = 0;
  bool persisted = false;     // content can be fetched again from elsewhere
  bool pinned = false;        // never evicted
  std::uint64_t recency = 0;  // larger is more recent
};

struct EvictionPlan {
  std::vector<std::string> evicted;  // in eviction order
  std::uint64_t retained_tokens = 0;
  std::uint64_t pinned_tokens = 0;  // pinned episodes and constraints
  bool within_budget = true;
};

// Evicts persisted results and observations, then the other ones, then reasoning, then user
// turns, least recent first (then by id), until the total fits; constraints and pinned episodes stay.
EvictionPlan plan_eviction(const std::vector<ContextEpisode>& episodes, std::uint64_t budget);

}  // namespace gax_evolution::inline eviction

GAX_JSON_DECLARE(gax_evolution::eviction::EpisodeKind)
GAX_JSON_DECLARE(gax_evolution::eviction::ContextEpisode)
GAX_JSON_DECLARE(gax_evolution::eviction::EvictionPlan)
