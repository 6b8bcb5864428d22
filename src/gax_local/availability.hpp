// The availability pass: for every row of a registry copy, whether it can serve now (`available`)
// and whether its weights are on disk (`physical_weights_ready`), judged from credentials (never
// their values), programs, endpoints and files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gax_home/env.hpp"
#include "gax_local/registry.hpp"

namespace gax_local {

enum class CredentialPresence : std::uint8_t { Present, Missing, Unreadable };
enum class AuthorityState : std::uint8_t { Unknown, SignedOut, Configured };

// What the pass asks of its neighbours: the secret store, the maker and OpenRouter credential
// marks, the Codex program and sign-in, the inference runner and the whisper cache. The engine
// supplies the real ones; tests put in fixed answers.
class AvailabilityProbes {
 public:
  virtual ~AvailabilityProbes() = default;
  // The status of secret ("gax", name), through the operator's broker or the keychain; none when
  // neither could answer. The value is never read.
  virtual std::optional<bool> secret_status(std::string_view name) = 0;
  // A Codex (subscription) credential exists in the secret store, judged by its status only.
  virtual bool codex_credential_present() = 0;
  // The OpenRouter credential source is present (after looking the sources up again when `refresh`).
  virtual bool openrouter_credential(bool refresh) = 0;
  virtual bool openrouter_gateway_unconfigured() = 0;
  virtual void clear_openrouter_gateway_unconfigured() = 0;
  virtual bool maker_credential_rejected() = 0;
  virtual void clear_maker_credential_rejected() = 0;
  virtual bool is_curated_managed_gateway_alias(std::string_view id) = 0;
  virtual bool codex_cli_available() = 0;
  virtual bool inference_runner_registered() = 0;
  virtual bool whisper_model_cached(std::string_view model) = 0;
  virtual AuthorityState credential_authority_hint() = 0;
};

// Everything a pass reads: the environment, the neighbours and the hub cache override (none: the
// hub cache of the environment).
struct AvailabilityContext {
  const gax_home::Env* env = nullptr;
  AvailabilityProbes* probes = nullptr;
  std::optional<std::filesystem::path> hub;
};

// Environment variable then secret store.
CredentialPresence credential_presence(const AvailabilityContext& ctx, std::string_view name);

bool proprietary_auth_available(const AvailabilityContext& ctx, std::string_view id, std::string_view provider,
                                std::string_view source_provider, const gax_inference::ProprietaryAuth& auth,
                                bool maker_credential, const std::map<std::string, bool>& presence);

// The pass: `clear_marks` forgets the OpenRouter gateway and maker rejection marks first;
// `refresh` asks the secret store, the Codex sign-in and OpenRouter afresh (else environment only).
void refresh_availability_with(UnifiedRegistry& registry, const AvailabilityContext& ctx, bool maker_credential,
                               bool clear_marks, bool refresh);
// Points the maker's rows at `api_base` (trailing "/" removed) and runs a thorough pass.
void refresh_routing_availability(UnifiedRegistry& registry, const AvailabilityContext& ctx,
                                  const std::optional<std::string>& api_base, bool clear_marks);
// A quick pass by the authority hint, then the maker's sign-in rows take `api_base` and
// `credential_ready`.
void refresh_work_context_availability(UnifiedRegistry& registry, const AvailabilityContext& ctx,
                                       std::string_view api_base, bool credential_ready);

// The process-wide hint of a Codex sign-in last seen present (relaxed; the last writer wins).
void remember_codex_sign_in(bool signed_in);
bool codex_signed_in_hint();

}  // namespace gax_local
