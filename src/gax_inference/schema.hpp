// One catalogue row: a model the engine can route a request to, with what it can do, how it is
// served, what it costs and how fast it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_inference/internal/capability.hpp"
#include "gax_inference/internal/cost.hpp"
#include "gax_inference/internal/quantization.hpp"
#include "gax_inference/internal/source.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

struct PerformanceEnvelope {
  std::optional<std::uint64_t> latency_p50_ms;
  std::optional<std::uint64_t> latency_p99_ms;
  std::optional<double> tokens_per_second;
  friend bool operator==(const PerformanceEnvelope&, const PerformanceEnvelope&) = default;
};

struct BenchmarkScore {
  std::string name;  // "tau-bench-airline", "gax-judged"
  double score = 0;
  std::optional<std::string> harness;
  std::optional<std::string> source_url;
  std::optional<std::string> measured_at;  // "2026-06-16"
  std::optional<std::uint32_t> runs;
  std::optional<double> spread;
  friend bool operator==(const BenchmarkScore&, const BenchmarkScore&) = default;
};

struct ModelSchema {
  std::string id;  // unique in a catalogue
  std::string name;
  std::string provider;
  std::string family;
  std::string version;
  std::vector<ModelCapability> capabilities;
  std::uint64_t context_length = 0;  // tokens; 0 for rows without text context
  std::optional<std::uint64_t> max_output_tokens;
  std::string param_count;  // "30B (3B active)"
  std::optional<Quantization> quantization;
  PerformanceEnvelope performance;
  CostModel cost;
  ModelSource source;
  std::vector<std::string> tags;
  std::vector<GenerateParam> supported_params;
  std::vector<BenchmarkScore> public_benchmarks;
  TrustTier trust_tier = TrustTier::Curated;
  bool deprecated = false;

  // In memory only, never read or written: set by the registry's availability refresh.
  bool available = false;
  bool physical_weights_ready = false;

  // Copies and moves visit the source's cases: defined once in schema.cpp rather than inlined into
  // every file that passes a row along.
  ModelSchema();
  ModelSchema(const ModelSchema&);
  ModelSchema(ModelSchema&&) noexcept;
  ModelSchema& operator=(const ModelSchema&);
  ModelSchema& operator=(ModelSchema&&) noexcept;
  ~ModelSchema();

  SourceKind source_kind() const { return kind_of(source); }
  bool is_local() const { return gax_inference::is_local(source_kind()); }
  bool has_capability(ModelCapability c) const;
  bool has_tag(std::string_view tag) const;
  // The environment variables that may hold the row's API key, in the order they are tried.
  std::vector<std::string> all_api_key_envs() const;
  // Whether the row can be used now: the Codex CLI probe for codex_cli rows, the OpenRouter
  // credential source for OpenRouter rows found available, never for on-device foundation
  // models, else the availability flag. Variables are read from `env`.
  bool available_now(const gax_home::Env& env) const;

  friend bool operator==(const ModelSchema&, const ModelSchema&) = default;
};

// Whether the Codex CLI can be started: GAX_CODEX_BIN when set and not empty, else "codex"; a bare
// name is looked up in PATH, any other path must name an existing file. Both are read from `env`.
bool codex_cli_is_available(const gax_home::Env& env);

// Where the OpenRouter credential comes from: OPENROUTER_API_KEY when set, valid UTF-8 and not
// blank, else the source the last full lookup remembered (engine/openrouter.hpp): a key pasted
// into the secret store or the key of an OAuth sign-in.
enum class CredentialSource : std::uint8_t { Environment, PastedKey, OAuthKey };
std::optional<CredentialSource> openrouter_credential_source(const gax_home::Env& env);
void remember_openrouter_credential_source(std::optional<CredentialSource> source);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::PerformanceEnvelope)
GAX_JSON_DECLARE(gax_inference::BenchmarkScore)
GAX_JSON_DECLARE(gax_inference::ModelSchema)
