// Rows and neighbour answers for the component's tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gax_local/availability.hpp"

namespace gax_local::testing {

inline ModelSchema row_with(std::string id, std::string name, gax_inference::ModelSource source) {
  ModelSchema r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.source = std::move(source);
  return r;
}

inline ModelSchema gguf_row(std::string id, std::string name, std::string repo = "org/repo") {
  return row_with(std::move(id), std::move(name), gax_inference::source::Local{std::move(repo), "model.gguf", ""});
}

inline ModelSchema mlx_row(std::string id, std::string name, std::string repo) {
  return row_with(std::move(id), std::move(name), gax_inference::source::Mlx{std::move(repo), std::nullopt});
}

inline ModelSchema remote_row(std::string id, std::string key_env,
                              gax_inference::ApiProtocol protocol = gax_inference::ApiProtocol::OpenAiCompat) {
  gax_inference::source::RemoteApi s;
  s.endpoint = "https://api.example";
  s.api_key_env = std::move(key_env);
  s.protocol = protocol;
  auto r = row_with(id, id, std::move(s));
  r.provider = "example";
  return r;
}

inline ModelSchema proprietary_row(std::string id, std::string provider, gax_inference::ProprietaryAuth a) {
  gax_inference::source::Proprietary s;
  s.provider = provider;
  s.endpoint = "https://old.example/";
  s.auth = std::move(a);
  auto r = row_with(id, id, std::move(s));
  r.provider = std::move(provider);
  return r;
}

// Fixed answers, with a record of what was asked.
class FakeProbes : public AvailabilityProbes {
 public:
  std::map<std::string, std::optional<bool>> secrets;  // absent: Missing
  bool secret_store_down = false;
  bool codex_credential = false;
  bool openrouter = false;
  bool gateway_unconfigured = false;
  bool maker_rejected = false;
  std::set<std::string> gateway_aliases;
  bool codex_cli = false;
  bool runner = false;
  std::set<std::string> whisper_cached;
  AuthorityState hint = AuthorityState::Unknown;

  std::vector<std::string> secret_lookups;
  int codex_credential_probes = 0;
  std::vector<bool> openrouter_asks;
  int gateway_clears = 0;
  int rejection_clears = 0;

  std::optional<bool> secret_status(std::string_view name) override {
    secret_lookups.emplace_back(name);
    if (secret_store_down) return std::nullopt;
    auto it = secrets.find(std::string(name));
    return it == secrets.end() ? std::optional<bool>(false) : it->second;
  }
  bool codex_credential_present() override {
    ++codex_credential_probes;
    return codex_credential;
  }
  bool openrouter_credential(bool refresh) override {
    openrouter_asks.push_back(refresh);
    return openrouter;
  }
  bool openrouter_gateway_unconfigured() override { return gateway_unconfigured; }
  void clear_openrouter_gateway_unconfigured() override {
    ++gateway_clears;
    gateway_unconfigured = false;
  }
  bool maker_credential_rejected() override { return maker_rejected; }
  void clear_maker_credential_rejected() override {
    ++rejection_clears;
    maker_rejected = false;
  }
  bool is_curated_managed_gateway_alias(std::string_view id) override { return gateway_aliases.contains(std::string(id)); }
  bool codex_cli_available() override { return codex_cli; }
  bool inference_runner_registered() override { return runner; }
  bool whisper_model_cached(std::string_view model) override { return whisper_cached.contains(std::string(model)); }
  AuthorityState credential_authority_hint() override { return hint; }
};

}  // namespace gax_local::testing
