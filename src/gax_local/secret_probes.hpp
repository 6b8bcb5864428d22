// The availability probes whose questions the secret store answers: whether a key variable's secret
// ("gax", name) exists and whether a Codex sign-in is stored, each judged by the item's status
// through the operator's broker or the keychain, never by reading its value. The questions the
// store cannot answer (OpenRouter, the maker's marks, programs, runners, caches) go to the
// neighbours' probes the caller passes in.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "gax_local/availability.hpp"

namespace gax_secrets {
class SecretLookup;
}
namespace gax_inference::openrouter {
class Credentials;
class GatewayObservation;
}  // namespace gax_inference::openrouter

namespace gax_local {

class SecretStoreProbes final : public AvailabilityProbes {
 public:
  SecretStoreProbes(std::shared_ptr<gax_secrets::SecretLookup> lookup, std::shared_ptr<AvailabilityProbes> rest);

  // Each blocks for the store.
  std::optional<bool> secret_status(std::string_view name) override;
  bool codex_credential_present() override;

  bool openrouter_credential(bool refresh) override { return rest_->openrouter_credential(refresh); }
  bool openrouter_gateway_unconfigured() override { return rest_->openrouter_gateway_unconfigured(); }
  void clear_openrouter_gateway_unconfigured() override { rest_->clear_openrouter_gateway_unconfigured(); }
  bool maker_credential_rejected() override { return rest_->maker_credential_rejected(); }
  void clear_maker_credential_rejected() override { rest_->clear_maker_credential_rejected(); }
  bool is_curated_managed_gateway_alias(std::string_view id) override {
    return rest_->is_curated_managed_gateway_alias(id);
  }
  bool codex_cli_available() override { return rest_->codex_cli_available(); }
  bool inference_runner_registered() override { return rest_->inference_runner_registered(); }
  bool whisper_model_cached(std::string_view model) override { return rest_->whisper_model_cached(model); }
  AuthorityState credential_authority_hint() override { return rest_->credential_authority_hint(); }

 private:
  std::shared_ptr<gax_secrets::SecretLookup> lookup_;
  std::shared_ptr<AvailabilityProbes> rest_;
};

// The OpenRouter questions of the pass, answered by the OpenRouter module: a key is present by the
// environment or the secret store's status (a thorough pass looks again, a quick one takes the
// environment and the last lookup's hint), never by reading a value; a curated gateway alias is
// offered only while the gateway's not-configured observation is not fresh. Every other question
// goes to the neighbours.
class OpenRouterProbes final : public AvailabilityProbes {
 public:
  OpenRouterProbes(std::shared_ptr<gax_inference::openrouter::Credentials> credentials,
                   std::shared_ptr<gax_inference::openrouter::GatewayObservation> gateway,
                   std::shared_ptr<AvailabilityProbes> rest);

  // A thorough ask blocks for the store.
  bool openrouter_credential(bool refresh) override;
  bool openrouter_gateway_unconfigured() override;
  void clear_openrouter_gateway_unconfigured() override;
  bool is_curated_managed_gateway_alias(std::string_view id) override;

  std::optional<bool> secret_status(std::string_view name) override { return rest_->secret_status(name); }
  bool codex_credential_present() override { return rest_->codex_credential_present(); }
  bool maker_credential_rejected() override { return rest_->maker_credential_rejected(); }
  void clear_maker_credential_rejected() override { rest_->clear_maker_credential_rejected(); }
  bool codex_cli_available() override { return rest_->codex_cli_available(); }
  bool inference_runner_registered() override { return rest_->inference_runner_registered(); }
  bool whisper_model_cached(std::string_view model) override { return rest_->whisper_model_cached(model); }
  AuthorityState credential_authority_hint() override { return rest_->credential_authority_hint(); }

 private:
  std::shared_ptr<gax_inference::openrouter::Credentials> credentials_;
  std::shared_ptr<gax_inference::openrouter::GatewayObservation> gateway_;
  std::shared_ptr<AvailabilityProbes> rest_;
};

}  // namespace gax_local
