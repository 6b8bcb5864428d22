#include "gax_inference/engine/openrouter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <span>
#include <system_error>

#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/lookup.hpp"

namespace gax_inference::openrouter {
namespace {

using C = ModelCapability;
using P = GenerateParam;

struct LongContextTier {
  std::uint64_t min_prompt_tokens = 0;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
};

struct CuratedModel {
  const char* selector;  // null: no gateway alias
  const char* model_id;
  const char* family;
  const char* version;
  std::vector<ModelCapability> capabilities;
  std::vector<std::string> tags;
  std::vector<GenerateParam> params;
  std::uint64_t context_length;
  std::uint64_t max_output;
  double input;
  double output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  std::optional<LongContextTier> tier;
};

const std::vector<CuratedModel>& openrouter_curated() {
  static const std::vector<CuratedModel>& kModels = *new std::vector<CuratedModel>{
      {"frontier-general",
       "openai/gpt-5.4",
       "gpt-5.4",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"frontier"},
       {P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1050000,
       128000,
       2.5,
       15,
       0.25,
       std::nullopt,
       LongContextTier{272000, 5, 22.5, 0.5, std::nullopt}},
      {"frontier-deep",
       "anthropic/claude-opus-4.6",
       "claude-4.6",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"frontier"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1000000,
       128000,
       5,
       25,
       0.5,
       6.25,
       std::nullopt},
      {"frontier-multimodal",
       "google/gemini-3.1-pro-preview",
       "gemini-3.1",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"frontier", "preview"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1048576,
       65536,
       2,
       12,
       0.2,
       0.375,
       LongContextTier{200000, 4, 18, 0.4, 0.375}},
      {"balanced-general",
       "anthropic/claude-sonnet-4.6",
       "claude-4.6",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"balanced"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1000000,
       128000,
       3,
       15,
       0.3,
       3.75,
       std::nullopt},
      {"open-multimodal",
       "moonshotai/kimi-k2.5",
       "kimi-k2.5",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"cheap", "open-weight"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       262144,
       262144,
       0.57,
       2.85,
       0.095,
       std::nullopt,
       std::nullopt},
      {"open-long-context",
       "qwen/qwen3.5-plus-02-15",
       "qwen3.5",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"cheap", "open-weight"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1000000,
       65536,
       0.26,
       1.56,
       std::nullopt,
       std::nullopt,
       LongContextTier{256000, 0.325, 1.95, std::nullopt, std::nullopt}},
      {"open-reasoning",
       "deepseek/deepseek-v3.2",
       "deepseek-v3.2",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize},
       {"cheap", "open-weight"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       163840,
       65536,
       0.269,
       0.4,
       0.1345,
       std::nullopt,
       std::nullopt},
      {"open-fast",
       "minimax/minimax-m2.5",
       "minimax-m2.5",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::MultiToolCall, C::Summarize},
       {"cheap", "open-weight"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       204800,
       196608,
       0.15,
       0.9,
       0.05,
       std::nullopt,
       std::nullopt},
      {"coding-frontier",
       "openai/gpt-5.3-codex",
       "gpt-5.3-codex",
       "2026-07-22",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"code"},
       {P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       400000,
       128000,
       1.75,
       14,
       0.175,
       std::nullopt,
       std::nullopt},
      {"coding-efficient",
       "qwen/qwen3-coder-next",
       "qwen3-coder",
       "2026-07-22",
       {C::Generate, C::Code, C::ToolUse, C::Summarize},
       {"code", "cheap", "open-weight"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat},
       262144,
       262144,
       0.11,
       0.8,
       0.07,
       std::nullopt,
       std::nullopt},
      {"frontier-deep-next",
       "anthropic/claude-opus-4.8",
       "claude-4.8",
       "2026-07-31",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize, C::Vision},
       {"frontier"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1000000,
       128000,
       5,
       25,
       0.5,
       6.25,
       std::nullopt},
      {nullptr,
       "moonshotai/kimi-k3",
       "kimi-k3",
       "2026-09-29",
       {C::Generate, C::Code, C::Reasoning, C::ToolUse, C::Summarize},
       {"auditor"},
       {P::Temperature, P::MaxTokens, P::ResponseFormat, P::ExtendedThinking},
       1048576,
       943718,
       3,
       15,
       0.3,
       std::nullopt,
       std::nullopt},
  };
  return kModels;
}

constexpr std::string_view kGatewayChatPath = "/api/v1/orgs/{orgId}/inference/responses";
constexpr std::string_view kGatewayClientId = "tindlow-gax";

bool openrouter_blank(std::string_view s) { return gax_base::trim_white_space(s).empty(); }

bool openrouter_has_tag(const ModelSchema& row, std::string_view tag) {
  return std::find(row.tags.begin(), row.tags.end(), tag) != row.tags.end();
}

// The hint is the schema's process-wide one, which availability reads.
void openrouter_remember(std::optional<CredentialSource> source) { remember_openrouter_credential_source(source); }

std::string openrouter_state_text(const GatewayState& state) {
  if (!state.openrouter_unconfigured_at) return "{}";
  return "{\n  \"openrouter_unconfigured_at\": " +
         gax_json::write(gax_json::Value(gax_base::format_rfc3339(*state.openrouter_unconfigured_at))) + "\n}";
}

}  // namespace

std::string_view label(CredentialSource source) {
  switch (source) {
    case CredentialSource::Environment: return "env";
    case CredentialSource::PastedKey: return "pasted";
    case CredentialSource::OAuthKey: return "oauth";
  }
  return "env";
}

std::string key_id(CredentialSource source) { return std::string(kKeyVariable) + ":" + std::string(label(source)); }

// ----- Credentials -------------------------------------------------------------------------------

Credentials::Credentials(std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_secrets::SecretLookup> lookup)
    : env_(std::move(env)), lookup_(std::move(lookup)) {}

bool Credentials::environment_key_exists() const {
  if (!env_) return false;
  const auto value = env_->get(std::string(kKeyVariable));
  return value && gax_base::is_valid_utf8(*value) && !openrouter_blank(*value);
}

std::string Credentials::oauth_keychain_service() const {
  if (env_) {
    if (auto v = env_->get(std::string(kOAuthServiceVariable)); v && gax_base::is_valid_utf8(*v)) return *v;
  }
  return "gax";
}

std::optional<std::pair<std::string, CredentialSource>> Credentials::resolve_credential() {
  if (environment_key_exists()) {
    openrouter_remember(CredentialSource::Environment);
    return std::pair{*env_->get(std::string(kKeyVariable)), CredentialSource::Environment};
  }
  if (lookup_) {
    const gax_secrets::SecretRef refs[] = {
        gax_secrets::SecretRef("gax", std::string(kKeyVariable)),
        gax_secrets::SecretRef(oauth_keychain_service(), std::string(kOAuthKey)),
    };
    constexpr CredentialSource sources[] = {CredentialSource::PastedKey, CredentialSource::OAuthKey};
    // Both places in one read of the store; only a blank key found first costs a second one.
    for (std::size_t from = 0; from < std::size(refs);) {
      auto found = lookup_->read_first_via_operator_broker_or_keychain(std::span(refs).subspan(from));
      if (!found) break;
      const std::size_t at = from + found->index;
      if (!openrouter_blank(found->value)) {
        openrouter_remember(sources[at]);
        return std::pair{std::move(found->value), sources[at]};
      }
      from = at + 1;
    }
  }
  openrouter_remember(std::nullopt);
  return std::nullopt;
}

bool Credentials::pasted_key_exists() const {
  if (!lookup_) return false;
  auto status = lookup_->store().status(gax_secrets::SecretRef("gax", std::string(kKeyVariable)));
  return status && status->exists;
}

bool Credentials::oauth_key_exists() const {
  if (!lookup_) return false;
  auto status = lookup_->store().status(gax_secrets::SecretRef(oauth_keychain_service(), std::string(kOAuthKey)));
  return status && status->exists;
}

std::optional<CredentialSource> Credentials::credential_source() const {
  if (env_) return openrouter_credential_source(*env_);
  return std::nullopt;
}

std::optional<CredentialSource> Credentials::refresh_credential_source() {
  std::optional<CredentialSource> found;
  if (environment_key_exists())
    found = CredentialSource::Environment;
  else if (pasted_key_exists())
    found = CredentialSource::PastedKey;
  else if (oauth_key_exists())
    found = CredentialSource::OAuthKey;
  openrouter_remember(found);
  return found;
}

// ----- Curated rows ------------------------------------------------------------------------------

std::vector<ModelSchema> curated_schemas(const gax_home::Env& env, std::string_view default_api_base) {
  std::string base(default_api_base);
  if (auto v = env.get("TINDLOW_API_BASE"); v && !openrouter_blank(*v)) base = *v;
  base = std::string(gax_base::trim_trailing_slashes(base));

  std::vector<ModelSchema> out;
  for (const auto& m : openrouter_curated()) {
    ModelSchema direct;
    direct.id = "openrouter/" + std::string(m.model_id);
    direct.name = m.model_id;
    direct.provider = "openrouter";
    direct.family = m.family;
    direct.version = m.version;
    direct.capabilities = m.capabilities;
    direct.context_length = m.context_length;
    direct.max_output_tokens = m.max_output;
    direct.cost.input_per_mtok = m.input;
    direct.cost.output_per_mtok = m.output;
    direct.cost.cache_read_input_per_mtok = m.cache_read;
    direct.cost.cache_write_input_per_mtok = m.cache_write;
    if (m.tier)
      direct.cost.pricing_tiers.push_back(TokenPricingTier{m.tier->min_prompt_tokens, m.tier->input, m.tier->output,
                                                           m.tier->cache_read, m.tier->cache_write});
    direct.source =
        source::RemoteApi{std::string(kApiBase), std::string(kKeyVariable), {}, std::nullopt, ApiProtocol::OpenRouter};
    direct.tags = {"builtin", "openrouter"};
    direct.tags.insert(direct.tags.end(), m.tags.begin(), m.tags.end());
    direct.supported_params = m.params;
    direct.trust_tier = TrustTier::Curated;
    direct.deprecated = false;
    direct.available = false;

    std::optional<ModelSchema> alias;
    if (m.selector) {
      alias = direct;
      alias->id = std::string(kAliasPrefix) + m.selector;
      alias->name = alias->id;
      alias->provider = "tindlow";
      ProprietaryProtocol protocol;
      protocol.chat_path = std::string(kGatewayChatPath);
      protocol.content_type = "application/json";
      protocol.streaming = true;
      protocol.wire = ProprietaryWire::Responses;
      alias->source = source::Proprietary{
          "tindlow", base, auth::OAuth2Pkce{base, std::string(kGatewayClientId), {"inference:invoke", "models:list"}},
          std::move(protocol)};
      alias->tags.push_back("tindlow");
      alias->tags.push_back("managed");
      alias->supported_params = {GenerateParam::MaxTokens};
    }
    direct.tags.push_back("personal-key");
    direct.tags.push_back("openrouter-baseline");
    out.push_back(std::move(direct));
    if (alias) out.push_back(std::move(*alias));
  }
  return out;
}

bool is_curated_managed_gateway_alias(std::string_view id) {
  if (!id.starts_with(kAliasPrefix)) return false;
  id.remove_prefix(kAliasPrefix.size());
  for (const auto& m : openrouter_curated())
    if (m.selector && id == m.selector) return true;
  return false;
}

std::optional<std::string> canonical_managed_gateway_selector(const ModelSchema& row) {
  if (!is_curated_managed_gateway_alias(row.id) || row.provider != "tindlow") return std::nullopt;
  const auto* src = std::get_if<source::Proprietary>(&row.source);
  if (!src || src->provider != "tindlow" || src->endpoint.empty()) return std::nullopt;
  const auto* pkce = std::get_if<auth::OAuth2Pkce>(&src->auth);
  if (!pkce || gax_base::trim_trailing_slashes(src->endpoint) != gax_base::trim_trailing_slashes(pkce->authority))
    return std::nullopt;
  if (pkce->client_id != kGatewayClientId ||
      pkce->scopes != std::vector<std::string>{"inference:invoke", "models:list"})
    return std::nullopt;
  const auto& p = src->protocol;
  if (p.chat_path != kGatewayChatPath || p.content_type != "application/json" || !p.streaming ||
      !p.extra_headers.entries.empty())
    return std::nullopt;
  return row.id;
}

bool is_managed_gateway_schema(const ModelSchema& row) {
  const auto selector = canonical_managed_gateway_selector(row);
  if (!selector || *selector != row.name) return false;
  for (std::string_view tag : {"builtin", "openrouter", "tindlow", "managed"})
    if (!openrouter_has_tag(row, tag)) return false;
  return true;
}

// ----- Gateway state -----------------------------------------------------------------------------

GatewayState load_gateway_state(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The document holds one time stamp: anything large is not it.
    if (text.size() > (1u << 20)) {
      ::close(fd);
      return {};
    }
  }
  ::close(fd);
  return gateway_state_from_text(text);
}

std::expected<void, std::string> save_gateway_state(gax_base::FileEnv& files, const std::filesystem::path& path,
                                                    const GatewayState& state) {
  if (auto r = files.replace(path, openrouter_state_text(state)); !r)
    return std::unexpected("save " + path.string() + ": " + r.error().message());
  return {};
}

GatewayObservation::GatewayObservation(std::filesystem::path state_dir, std::shared_ptr<gax_base::Clock> clock,
                                       std::shared_ptr<gax_base::FileEnv> files)
    : path_(std::move(state_dir) / kGatewayStateFile),
      clock_(std::move(clock)),
      files_(files ? std::move(files) : gax_base::FileEnv::real()) {}

bool GatewayObservation::gateway_unconfigured() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    at_ = load_gateway_state(path_).openrouter_unconfigured_at;
    loaded_ = true;
  }
  if (!at_) return false;
  const gax_base::Timestamp now = clock_->system_now();
  const auto elapsed = now - *at_;
  if (elapsed < gax_base::TimestampDuration::zero()) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kGatewayMemory;
}

void GatewayObservation::note_gateway_unconfigured() {
  const gax_base::Timestamp now = clock_->system_now();
  {
    std::lock_guard lock(mu_);
    loaded_ = true;
    at_ = now;
  }
  (void)save_gateway_state(*files_, path_, GatewayState{now});
}

void GatewayObservation::clear_gateway_unconfigured() {
  {
    std::lock_guard lock(mu_);
    loaded_ = true;
    at_.reset();
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

InferenceError gateway_unconfigured_error(int status, std::string message, std::string_view model_id,
                                          GatewayObservation* note) {
  const bool alias = is_curated_managed_gateway_alias(model_id);
  if (note && alias) note->note_gateway_unconfigured();
  return InferenceError(error::GatewayUnconfigured{"tindlow", alias ? std::string(kAliasPrefix) : "tindlow/",
                                                   std::move(message), static_cast<std::uint16_t>(status)});
}

}  // namespace gax_inference::openrouter
