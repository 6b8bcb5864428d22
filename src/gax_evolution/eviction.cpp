#include "gax_evolution/eviction.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "gax_json/record.hpp"

namespace gax_evolution::inline eviction {

namespace {

int rank_of(const ContextEpisode& e) {
  switch (e.kind) {
    case EpisodeKind::observation:
    case EpisodeKind::action_result: return e.persisted ? 0 : 1;
    case EpisodeKind::agent_reasoning: return 2;
    case EpisodeKind::user_turn: return 3;
    case EpisodeKind::constraint: break;
  }
  return -1;
}

bool never_evicted(const ContextEpisode& e) { return e.pinned || e.kind == EpisodeKind::constraint; }

// Sums are kept wide so absurd token counts cannot wrap around; results saturate.
using Wide = unsigned __int128;
std::uint64_t saturate(Wide v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

}  // namespace

EvictionPlan plan_eviction(const std::vector<ContextEpisode>& episodes, std::uint64_t budget) {
  EvictionPlan plan;
  Wide total = 0;
  Wide pinned = 0;
  struct Ranked {
    int rank;
    const ContextEpisode* episode;
  };
  std::vector<Ranked> candidates;
  for (const auto& e : episodes) {
    total += e.tokens;
    if (never_evicted(e))
      pinned += e.tokens;
    else
      candidates.push_back({rank_of(e), &e});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.episode->recency != b.episode->recency) return a.episode->recency < b.episode->recency;
    return a.episode->id < b.episode->id;  // byte order, a proper prefix first
  });
  for (const auto& c : candidates) {
    if (total <= budget) break;
    plan.evicted.push_back(c.episode->id);
    total -= c.episode->tokens;
  }
  plan.pinned_tokens = saturate(pinned);
  plan.retained_tokens = saturate(total);
  plan.within_budget = total <= budget;
  return plan;
}

}  // namespace gax_evolution::inline eviction

namespace ev = gax_evolution::eviction;
using gax_json::field;

GAX_JSON_ENUM(ev::EpisodeKind, "EpisodeKind", (ev::EpisodeKind::constraint, "constraint"),
              (ev::EpisodeKind::user_turn, "user_turn"), (ev::EpisodeKind::agent_reasoning, "agent_reasoning"),
              (ev::EpisodeKind::action_result, "action_result"), (ev::EpisodeKind::observation, "observation"))
GAX_JSON_RECORD(ev::ContextEpisode, "ContextEpisode", field("id", &ev::ContextEpisode::id),
                field("kind", &ev::ContextEpisode::kind), field("tokens", &ev::ContextEpisode::tokens).defaulted(),
                field("persisted", &ev::ContextEpisode::persisted).defaulted(),
                field("pinned", &ev::ContextEpisode::pinned).defaulted(),
                field("recency", &ev::ContextEpisode::recency).defaulted())
GAX_JSON_RECORD(ev::EvictionPlan, "EvictionPlan", field("evicted", &ev::EvictionPlan::evicted),
                field("retained_tokens", &ev::EvictionPlan::retained_tokens),
                field("pinned_tokens", &ev::EvictionPlan::pinned_tokens),
                field("within_budget", &ev::EvictionPlan::within_budget))
