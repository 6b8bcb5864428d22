#include "gax_inference/internal/quality.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <cmath>

#include "gax_base/log.hpp"
#include "gax_inference/builtin_catalog.hpp"
#include "gax_inference/engine/openrouter.hpp"

namespace gax_inference {
namespace {
const std::shared_ptr<spdlog::logger>& quality_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::inference_adaptive_router);
  return l;
}
}  // namespace

std::map<std::string, double> compute_frontier_refs(const std::vector<ModelSchema>& rows) {
  std::map<std::string, double> best;
  std::map<std::string, bool> carried;
  for (const auto& row : rows) {
    const bool frontier = row.has_tag("frontier");
    for (const auto& b : row.public_benchmarks) {
      double& ref = best.try_emplace(b.name, 0.0).first->second;
      if (!std::isnan(b.score) && b.score > ref) ref = b.score;
      bool& c = carried[b.name];
      c = c || frontier;
    }
  }
  std::map<std::string, double> out;
  for (const auto& [name, ref] : best) {
    if (carried[name])
      out.emplace(name, ref);
    else
      quality_log()->warn(
          "benchmark has no frontier-class carrier in the catalog \u2014 refusing to self-anchor (uncalibrated clamp). "
          "Add a frontier-tagged model that carries it, or an explicit reference, before it can calibrate the "
          "quality tier (#371). benchmark={}",
          name);
  }
  return out;
}

const std::map<std::string, double>& benchmark_frontier_refs() {
  static const std::map<std::string, double>& refs =
      *new std::map<std::string, double>(compute_frontier_refs(builtin_catalog()));
  return refs;
}

double normalized_benchmark_quality(const ModelSchema& row, const BenchmarkScore& b,
                                    const std::map<std::string, double>& refs) {
  auto it = refs.find(b.name);
  if (it != refs.end() && it->second > 0) {
    if (b.score > it->second)
      quality_log()->warn(
          "model scores ABOVE the catalog frontier_ref \u2014 re-anchor candidate: update builtin_catalog.json so this "
          "benchmark's champion calibrates the quality tier (#370) model={} benchmark={} score={} frontier_ref={}",
          row.id, b.name, b.score, it->second);
    return std::clamp(b.score / it->second, 0.0, 1.0) * 0.52 + 0.4;
  }
  return row.is_local() ? std::clamp(b.score, 0.3, 0.6) : std::clamp(b.score, 0.4, 0.92);
}

double schema_quality_estimate(const ModelSchema& row, const std::map<std::string, double>& refs) {
  if (!row.public_benchmarks.empty()) {
    double sum = 0;
    for (const auto& b : row.public_benchmarks) sum += normalized_benchmark_quality(row, b, refs);
    return std::clamp(sum / static_cast<double>(row.public_benchmarks.size()), 0.0, 1.0);
  }
  if (is_remote(row.source_kind())) {
    if (row.trust_tier == TrustTier::Community) return 0.48;
    if (row.has_tag("openrouter")) {
      if (row.has_tag("frontier")) return 0.85;
      if (row.has_tag("balanced")) return 0.72;
      return 0.6;
    }
    return 0.6;
  }
  const std::uint64_t size = row.cost.size_mb.value_or(0);
  if (size == 0) return 0.35;
  if (size < 1000) return 0.30;
  if (size < 2000) return 0.38;
  if (size < 3000) return 0.45;
  if (size < 6000) return 0.52;
  return 0.60;
}

double reliability(const ModelSchema& row, InferenceTask task, const ProfileMap& profiles) {
  const double q0 = schema_quality_estimate(row);
  auto it = profiles.find(row.id);
  if (it == profiles.end()) return q0;
  const ModelProfile& p = it->second;
  double ema = p.ema_quality;
  double prior = static_cast<double>(p.prior_sample_size);
  double obs = static_cast<double>(p.quality_observations);
  if (const TaskStats* s = p.stats_for(task)) {
    ema = s->ema_quality;
    prior = static_cast<double>(s->prior_sample_size);
    obs = static_cast<double>(s->quality_observations);
  }
  const double n = 2 * obs + prior;
  return std::clamp(q0 + (ema - q0) * n / (n + 4), 0.0, 1.0);
}

bool is_trusted_quality_remote(const ModelSchema& row) {
  if (!is_remote(row.source_kind()) || row.trust_tier != TrustTier::Curated) return false;
  const bool provider = row.provider == "openai" || row.provider == "google" || row.provider == "anthropic" ||
                        row.provider == "openrouter" || openrouter::is_managed_gateway_schema(row);
  return provider && !row.has_capability(ModelCapability::SpeechToText) &&
         !row.has_capability(ModelCapability::TextToSpeech);
}

}  // namespace gax_inference
