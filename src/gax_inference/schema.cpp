#include "gax_inference/schema.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_inference {

bool ModelSchema::has_capability(ModelCapability c) const {
  return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
}

bool ModelSchema::has_tag(std::string_view tag) const { return std::find(tags.begin(), tags.end(), tag) != tags.end(); }

std::vector<std::string> ModelSchema::all_api_key_envs() const {
  std::vector<std::string> out;
  if (const auto* remote = std::get_if<source::RemoteApi>(&source)) {
    out.reserve(1 + remote->api_key_envs.size());
    out.push_back(remote->api_key_env);
    out.insert(out.end(), remote->api_key_envs.begin(), remote->api_key_envs.end());
  } else if (const auto* p = std::get_if<source::Proprietary>(&source)) {
    if (const auto* key = std::get_if<auth::ApiKeyEnv>(&p->auth)) out.push_back(key->env_var);
    if (const auto* bearer = std::get_if<auth::BearerTokenEnv>(&p->auth)) out.push_back(bearer->env_var);
  }
  return out;
}

bool ModelSchema::available_now(const gax_home::Env& env) const {
  switch (source_kind()) {
    case SourceKind::CodexCli: return codex_cli_is_available(env);
    case SourceKind::AppleFoundationModels: return false;
    case SourceKind::RemoteApi:
      if (std::get<source::RemoteApi>(source).protocol == ApiProtocol::OpenRouter)
        return available && openrouter_credential_source(env).has_value();
      return available;
    default: return available;
  }
}

namespace {
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

gax_base::ForkSafeMutex& g_openrouter_mutex = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::optional<CredentialSource>& g_openrouter_hint = *new std::optional<CredentialSource>();
}  // namespace

bool codex_cli_is_available(const gax_home::Env& env) {
  const auto configured = env.get("GAX_CODEX_BIN");
  const std::string exe = configured && !configured->empty() ? *configured : "codex";
  if (exe.find('/') != std::string::npos) return is_file(exe);
  const auto path = env.get("PATH");
  if (!path) return false;
  std::string_view dirs = *path;
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (is_file(dir + "/" + exe)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<CredentialSource> openrouter_credential_source(const gax_home::Env& env) {
  // The same test as the full lookup's, so that a key it would pass over never counts as present.
  if (const auto key = env.get("OPENROUTER_API_KEY");
      key && gax_base::is_valid_utf8(*key) && !gax_base::trim_white_space(*key).empty())
    return CredentialSource::Environment;
  std::lock_guard lock(g_openrouter_mutex);
  return g_openrouter_hint;
}

void remember_openrouter_credential_source(std::optional<CredentialSource> source) {
  std::lock_guard lock(g_openrouter_mutex);
  g_openrouter_hint = source;
}

ModelSchema::ModelSchema() = default;
ModelSchema::ModelSchema(const ModelSchema&) = default;
ModelSchema::ModelSchema(ModelSchema&&) noexcept = default;
ModelSchema& ModelSchema::operator=(const ModelSchema&) = default;
ModelSchema& ModelSchema::operator=(ModelSchema&&) noexcept = default;
ModelSchema::~ModelSchema() = default;

}  // namespace gax_inference

using gax_json::field;
namespace gi = gax_inference;

GAX_JSON_RECORD(gax_inference::PerformanceEnvelope, "PerformanceEnvelope",
                field("latency_p50_ms", &gi::PerformanceEnvelope::latency_p50_ms).write_null(),
                field("latency_p99_ms", &gi::PerformanceEnvelope::latency_p99_ms).write_null(),
                field("tokens_per_second", &gi::PerformanceEnvelope::tokens_per_second).write_null())
GAX_JSON_RECORD(gax_inference::BenchmarkScore, "BenchmarkScore", field("name", &gi::BenchmarkScore::name),
                field("score", &gi::BenchmarkScore::score), field("harness", &gi::BenchmarkScore::harness).write_null(),
                field("source_url", &gi::BenchmarkScore::source_url).write_null(),
                field("measured_at", &gi::BenchmarkScore::measured_at).write_null(),
                field("runs", &gi::BenchmarkScore::runs), field("spread", &gi::BenchmarkScore::spread))
GAX_JSON_RECORD(gax_inference::ModelSchema, "ModelSchema", field("id", &gi::ModelSchema::id),
                field("name", &gi::ModelSchema::name), field("provider", &gi::ModelSchema::provider),
                field("family", &gi::ModelSchema::family), field("version", &gi::ModelSchema::version).defaulted(),
                field("capabilities", &gi::ModelSchema::capabilities),
                field("context_length", &gi::ModelSchema::context_length),
                field("max_output_tokens", &gi::ModelSchema::max_output_tokens).write_null(),
                field("param_count", &gi::ModelSchema::param_count).defaulted(),
                field("quantization", &gi::ModelSchema::quantization).write_null(),
                field("performance", &gi::ModelSchema::performance).defaulted(),
                field("cost", &gi::ModelSchema::cost).defaulted(), field("source", &gi::ModelSchema::source),
                field("tags", &gi::ModelSchema::tags).defaulted(),
                field("supported_params", &gi::ModelSchema::supported_params).defaulted(),
                field("public_benchmarks", &gi::ModelSchema::public_benchmarks).defaulted(),
                field("trust_tier", &gi::ModelSchema::trust_tier).defaulted(),
                field("deprecated", &gi::ModelSchema::deprecated).defaulted())
