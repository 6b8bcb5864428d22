#include "gax_evolution/memsys.hpp"

#include <algorithm>
#include <array>

#include "gax_json/record.hpp"

namespace gax_evolution::inline memsys {

namespace {

constexpr std::array<const char*, 5> kRecommendation = {
    "Invest in representation: enrich fact metadata and graph linkage (more structured facts, more edges) so the "
    "store captures structure.",
    "Invest in retrieval/routing: tune relevance + utility scoring so retrieved memories are the useful ones (raise "
    "the helpful ratio).",
    "Invest in maintenance: reconcile outdated/conflicting facts (supersede or resolve) so dynamic updates land "
    "correctly.",
    "Invest in stability: churn is high \u2014 prefer localized maintenance over global reorganization to reduce "
    "supersede thrash.",
    "No evidence yet \u2014 exercise the store before diagnosing.",
};

double f(std::uint64_t v) { return static_cast<double>(v); }

struct Dimension {
  double score = 0.5;
  bool evidence = false;
};

}  // namespace

MemoryDiagnosis diagnose(const MemoryStats& s) {
  std::array<Dimension, 4> dims{};
  if (s.total_facts > 0) {
    const double structured = std::min(1.0, f(s.structured_facts) / f(s.total_facts));
    const double linkage = std::min(1.0, (f(s.total_edges) / f(s.total_facts)) / 3.0);
    dims[0] = {0.6 * structured + 0.4 * linkage, true};
  }
  if (s.total_retrievals > 0) dims[1] = {std::min(1.0, f(s.helpful_retrievals) / f(s.total_retrievals)), true};
  // Summed as floats so two huge counters cannot wrap to zero.
  const double reconcilable = f(s.conflicts_resolved) + f(s.outstanding_outdated);
  if (reconcilable > 0.0) dims[2] = {std::min(1.0, f(s.conflicts_resolved) / reconcilable), true};
  if (s.facts_created > 0) dims[3] = {1.0 - std::min(1.0, f(s.facts_superseded) / f(s.facts_created)), true};

  MemoryDiagnosis d;
  d.representation_fidelity = dims[0].score;
  d.retrieval_precision = dims[1].score;
  d.update_correctness = dims[2].score;
  d.long_horizon_stability = dims[3].score;
  d.overall = 0.25 * (dims[0].score + dims[1].score + dims[2].score + dims[3].score);

  int weakest = -1;
  for (int i = 0; i < 4; ++i) {
    if (!dims[i].evidence) continue;
    if (weakest < 0 || dims[i].score < dims[weakest].score) weakest = i;  // ties keep the earlier
  }
  d.evaluated = weakest >= 0;
  d.bottleneck = weakest >= 0 ? static_cast<MemoryBottleneck>(weakest) : MemoryBottleneck::none;
  d.recommendation = kRecommendation[static_cast<std::size_t>(d.bottleneck)];
  return d;
}

}  // namespace gax_evolution::inline memsys

namespace ms = gax_evolution::memsys;
using gax_json::field;

GAX_JSON_RECORD(ms::MemoryStats, "MemoryStats", field("total_facts", &ms::MemoryStats::total_facts).defaulted(),
                field("structured_facts", &ms::MemoryStats::structured_facts).defaulted(),
                field("total_edges", &ms::MemoryStats::total_edges).defaulted(),
                field("total_retrievals", &ms::MemoryStats::total_retrievals).defaulted(),
                field("total_proactive_injections", &ms::MemoryStats::total_proactive_injections).defaulted(),
                field("helpful_retrievals", &ms::MemoryStats::helpful_retrievals).defaulted(),
                field("conflicts_resolved", &ms::MemoryStats::conflicts_resolved).defaulted(),
                field("outstanding_outdated", &ms::MemoryStats::outstanding_outdated).defaulted(),
                field("facts_created", &ms::MemoryStats::facts_created).defaulted(),
                field("facts_superseded", &ms::MemoryStats::facts_superseded).defaulted())
GAX_JSON_ENUM(ms::MemoryBottleneck, "MemoryBottleneck", (ms::MemoryBottleneck::representation, "representation"),
              (ms::MemoryBottleneck::retrieval, "retrieval"),
              (ms::MemoryBottleneck::update_correctness, "update_correctness"),
              (ms::MemoryBottleneck::long_horizon_stability, "long_horizon_stability"),
              (ms::MemoryBottleneck::none, "none"))
GAX_JSON_RECORD(ms::MemoryDiagnosis, "MemoryDiagnosis",
                field("representation_fidelity", &ms::MemoryDiagnosis::representation_fidelity),
                field("retrieval_precision", &ms::MemoryDiagnosis::retrieval_precision),
                field("update_correctness", &ms::MemoryDiagnosis::update_correctness),
                field("long_horizon_stability", &ms::MemoryDiagnosis::long_horizon_stability),
                field("overall", &ms::MemoryDiagnosis::overall), field("bottleneck", &ms::MemoryDiagnosis::bottleneck),
                field("recommendation", &ms::MemoryDiagnosis::recommendation),
                field("evaluated", &ms::MemoryDiagnosis::evaluated))
