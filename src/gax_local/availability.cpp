#include "gax_local/availability.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include "gax_base/unicode.hpp"
#include "gax_local/hf_cache.hpp"
#include "gax_local/readiness.hpp"

namespace gax_local {

namespace fs = std::filesystem;
namespace src = gax_inference::source;
namespace auth = gax_inference::auth;

namespace {

constexpr std::string_view kMaker = "tindlow";
constexpr std::string_view kCodexProvider = "openai-codex";

std::atomic<bool> g_codex_signed_in{false};

bool env_non_blank(const gax_home::Env& env, std::string_view name) {
  auto v = env.get(std::string(name));
  return v && !gax_base::trim_white_space(*v).empty();
}

bool is_maker_row(const ModelSchema& row, bool require_oauth) {
  if (!gax_base::ascii_iequals(row.provider, kMaker)) return false;
  const auto* p = std::get_if<src::Proprietary>(&row.source);
  if (!p || !gax_base::ascii_iequals(p->provider, kMaker)) return false;
  return !require_oauth || std::holds_alternative<auth::OAuth2Pkce>(p->auth);
}

}  // namespace

void remember_codex_sign_in(bool signed_in) { g_codex_signed_in.store(signed_in, std::memory_order_relaxed); }
bool codex_signed_in_hint() { return g_codex_signed_in.load(std::memory_order_relaxed); }

CredentialPresence credential_presence(const AvailabilityContext& ctx, std::string_view name) {
  if (env_non_blank(*ctx.env, name)) return CredentialPresence::Present;
  auto status = ctx.probes->secret_status(name);
  if (!status) return CredentialPresence::Unreadable;
  return *status ? CredentialPresence::Present : CredentialPresence::Missing;
}

bool proprietary_auth_available(const AvailabilityContext& ctx, std::string_view id, std::string_view provider,
                                std::string_view source_provider, const gax_inference::ProprietaryAuth& a,
                                bool maker_credential, const std::map<std::string, bool>& presence) {
  auto& probes = *ctx.probes;
  if (probes.is_curated_managed_gateway_alias(id) && probes.openrouter_gateway_unconfigured()) return false;
  const bool oauth = std::holds_alternative<auth::OAuth2Pkce>(a);
  if (oauth && probes.maker_credential_rejected()) return false;
  auto lookup = [&](const std::string& name) {
    auto it = presence.find(name);
    return it != presence.end() && it->second;
  };
  if (const auto* k = std::get_if<auth::ApiKeyEnv>(&a)) return lookup(k->env_var);
  if (const auto* b = std::get_if<auth::BearerTokenEnv>(&a)) return lookup(b->env_var);
  if (oauth)
    return gax_base::ascii_iequals(provider, kMaker) && gax_base::ascii_iequals(source_provider, kMaker) &&
           maker_credential;
  // chatgpt_subscription
  return gax_base::ascii_iequals(provider, kCodexProvider) &&
         gax_base::ascii_iequals(source_provider, kCodexProvider) && codex_signed_in_hint();
}

void refresh_availability_with(UnifiedRegistry& registry, const AvailabilityContext& ctx, bool maker_credential,
                               bool clear_marks, bool refresh) {
  auto& probes = *ctx.probes;
  if (clear_marks) {
    probes.clear_openrouter_gateway_unconfigured();
    probes.clear_maker_credential_rejected();
  }
  bool openrouter_needed = false;
  bool codex_needed = false;
  std::set<std::string> names;  // sorted, distinct: each looked up once
  for (const auto& [id, row] : registry.models) {
    if (const auto* r = std::get_if<src::RemoteApi>(&row.source)) {
      if (r->protocol == gax_inference::ApiProtocol::OpenRouter)
        openrouter_needed = true;
      else
        names.insert(r->api_key_env);
    } else if (const auto* p = std::get_if<src::Proprietary>(&row.source)) {
      if (const auto* k = std::get_if<auth::ApiKeyEnv>(&p->auth))
        names.insert(k->env_var);
      else if (const auto* b = std::get_if<auth::BearerTokenEnv>(&p->auth))
        names.insert(b->env_var);
      else if (std::holds_alternative<auth::ChatGptSubscription>(p->auth))
        codex_needed = true;
    }
  }
  if (codex_needed && refresh) remember_codex_sign_in(probes.codex_credential_present());

  std::map<std::string, bool> presence;
  std::set<std::string> unresolved;
  for (const auto& name : names) {
    bool present = false;
    if (refresh) {
      switch (credential_presence(ctx, name)) {
        case CredentialPresence::Present: present = true; break;
        case CredentialPresence::Missing: break;
        case CredentialPresence::Unreadable: unresolved.insert(name); break;
      }
    } else {
      present = env_non_blank(*ctx.env, name);
    }
    presence.emplace(name, present);
  }
  registry.unresolved_credential_envs = std::move(unresolved);

  const bool openrouter_present = openrouter_needed && probes.openrouter_credential(refresh);
  // Asked once per pass, only when some row needs them.
  std::optional<bool> codex_cli;
  std::optional<bool> runner;
  const bool vllm_endpoint_set = ctx.env->get("VLLM_MLX_ENDPOINT").has_value();
  // The hub cache is the same for every row of one pass: found once, not per row.
  const std::optional<fs::path> hub = ctx.hub ? ctx.hub : std::optional<fs::path>(hf_cache::hub_dir(*ctx.env));

  for (auto& [id, row] : registry.models) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, src::Local>) {
            struct stat st {};
            const bool present = ::stat((registry.row_dir(row) / "model.gguf").c_str(), &st) == 0;
            row.available = present || !s.hf_repo.empty();
            // The same look answers whether the weights are on disk.
            row.physical_weights_ready = present && S_ISREG(st.st_mode) && st.st_size > 0;
            return;
          } else if constexpr (std::is_same_v<S, src::RemoteApi>) {
            if (s.protocol == gax_inference::ApiProtocol::OpenRouter) {
              row.available = openrouter_present;
            } else {
              auto it = presence.find(s.api_key_env);
              row.available = it != presence.end() && it->second;
            }
          } else if constexpr (std::is_same_v<S, src::CodexCli>) {
            if (!codex_cli) codex_cli = probes.codex_cli_available();
            row.available = *codex_cli;
          } else if constexpr (std::is_same_v<S, src::Ollama> || std::is_same_v<S, src::WhisperCpp>) {
            row.available = true;
          } else if constexpr (std::is_same_v<S, src::VllmMlx>) {
            if (vllm_endpoint_set) row.available = true;
          } else if constexpr (std::is_same_v<S, src::Proprietary>) {
            row.available =
                proprietary_auth_available(ctx, row.id, row.provider, s.provider, s.auth, maker_credential, presence);
          } else if constexpr (std::is_same_v<S, src::Delegated>) {
            if (!runner) runner = probes.inference_runner_registered();
            row.available = *runner;
          } else {
            row.available = false;
          }
          row.physical_weights_ready =
              physical_weights_ready_with_huggingface_hub(row, registry.models_dir, hub, *ctx.env, probes);
        },
        row.source);
  }
}

void refresh_routing_availability(UnifiedRegistry& registry, const AvailabilityContext& ctx,
                                  const std::optional<std::string>& api_base, bool clear_marks) {
  if (api_base) {
    const std::string base(gax_base::trim_trailing_slashes(*api_base));
    for (auto& [id, row] : registry.models)
      if (is_maker_row(row, false)) std::get<src::Proprietary>(row.source).endpoint = base;
  }
  refresh_availability_with(registry, ctx, api_base.has_value(), clear_marks, true);
}

void refresh_work_context_availability(UnifiedRegistry& registry, const AvailabilityContext& ctx,
                                       std::string_view api_base, bool credential_ready) {
  const auto hint = ctx.probes->credential_authority_hint();
  refresh_availability_with(registry, ctx, hint == AuthorityState::Configured,
                            hint == AuthorityState::SignedOut && !registry.preserve_credential_marks, false);
  const std::string base(gax_base::trim_trailing_slashes(api_base));
  for (auto& [id, row] : registry.models) {
    if (!is_maker_row(row, true)) continue;
    std::get<src::Proprietary>(row.source).endpoint = base;
    row.available = credential_ready;
  }
}

}  // namespace gax_local
