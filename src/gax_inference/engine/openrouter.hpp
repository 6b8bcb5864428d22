// OpenRouter models by the user's own key or through the maker's managed gateway: where the
// key is found (the environment, a key pasted into the secret store, the key an OAuth sign-in
// left in the keychain) with the process's hint of the last lookup; the curated models and the
// two catalogue rows each yields (direct, and the gateway's alias); and the gateway's
// "no upstream configured" answer, remembered for 900 s in memory and in gateway-state.json so
// that gateway rows are not offered meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_base/time.hpp"
#include "gax_inference/internal/errors.hpp"
#include "gax_inference/schema.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base
namespace gax_home {
class Env;
}
namespace gax_secrets {
class SecretLookup;
}

namespace gax_inference::openrouter {

inline constexpr std::string_view kKeyVariable = "OPENROUTER_API_KEY";
inline constexpr std::string_view kOAuthKey = "OPENROUTER_OAUTH_API_KEY";
inline constexpr std::string_view kOAuthServiceVariable = "GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE";
inline constexpr std::string_view kAliasPrefix = "tindlow/openrouter/";
inline constexpr std::string_view kGatewayStateFile = "gateway-state.json";
inline constexpr std::chrono::seconds kGatewayMemory{900};
// The OpenRouter API base of the direct rows.
inline constexpr std::string_view kApiBase = "https://openrouter.ai/api";

// "env", "pasted", "oauth": the label in the key identifier "OPENROUTER_API_KEY:{label}".
std::string_view label(CredentialSource source);
// The name a request's key is counted under in the key pool: "OPENROUTER_API_KEY:{label}".
std::string key_id(CredentialSource source);

// Where the OpenRouter key is looked up. The secret-store reads block: call them off the
// asynchronous runtime's threads.
class Credentials {
 public:
  Credentials(std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_secrets::SecretLookup> lookup);

  // The environment's key (set and not blank), else the pasted key, else the OAuth key; each value
  // untrimmed. Updates the process's hint; a store error counts as absence.
  std::optional<std::pair<std::string, CredentialSource>> resolve_credential();
  // Environment when its key is set; else the hint (never reads the store).
  std::optional<CredentialSource> credential_source() const;
  // The source by presence alone (the store's status, never its value); updates the hint.
  std::optional<CredentialSource> refresh_credential_source();
  bool environment_key_exists() const;
  bool pasted_key_exists() const;
  bool oauth_key_exists() const;
  // GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE when set (even empty), else "gax".
  std::string oauth_keychain_service() const;

 private:
  std::shared_ptr<const gax_home::Env> env_;
  std::shared_ptr<gax_secrets::SecretLookup> lookup_;
};

// The curated models' rows: for each, its direct row, then its gateway alias row when it has a
// selector. The maker's API base is TINDLOW_API_BASE (when not blank) else `default_api_base`,
// without trailing "/".
std::vector<ModelSchema> curated_schemas(const gax_home::Env& env, std::string_view default_api_base);

// "tindlow/openrouter/" followed by exactly one of the curated selectors.
bool is_curated_managed_gateway_alias(std::string_view id);
// The row's id when it is a well-formed gateway alias row of the maker.
std::optional<std::string> canonical_managed_gateway_selector(const ModelSchema& row);
bool is_managed_gateway_schema(const ModelSchema& row);

// Whether OpenRouter's failed reply says the model is gone: a 404 (OpenRouter's answer for a model
// it has no endpoints for), or a 400 whose error object's code is "model_not_found" (the code an
// OpenAI-style upstream names a missing model with). OpenRouter's own code is the status again,
// so any other 400 is the caller's: its message, which may name a tool, a field or a model that
// "does not exist", is shown, never read.
bool model_gone_reply(int status, std::string_view body);

// ----- The managed gateway's "no upstream configured" -------------------------------------------

// The content of gateway-state.json: when the gateway last answered that no upstream is configured.
struct GatewayState {
  std::optional<gax_base::Timestamp> openrouter_unconfigured_at;
  friend bool operator==(const GatewayState&, const GatewayState&) = default;
};

// Any failure (no file, not JSON, a member of the wrong form) reads as the empty state.
GatewayState load_gateway_state(const std::filesystem::path& path);
// The same for the file's text.
GatewayState gateway_state_from_text(std::string_view text);
// Pretty-printed, no final line feed; an owner-private document replaced durably through `files`
// (concurrent saves each land whole). The error text on failure.
std::expected<void, std::string> save_gateway_state(gax_base::FileEnv& files, const std::filesystem::path& path,
                                                    const GatewayState& state);

// The process's observation of the gateway, backed by gateway-state.json in the state directory
// (the product home, else ".gax"). The file is read at most once, on the first question; a note
// or a clear updates memory before the file, so the file is never reread after one.
class GatewayObservation {
 public:
  // `files` null: the real file environment.
  GatewayObservation(std::filesystem::path state_dir, std::shared_ptr<gax_base::Clock> clock,
                     std::shared_ptr<gax_base::FileEnv> files = nullptr);

  // Noted less than 900 whole seconds ago (a note in the future does not count).
  bool gateway_unconfigured();
  // Now; the file's save failure is ignored.
  void note_gateway_unconfigured();
  // Forgets the note and deletes the file (failures ignored).
  void clear_gateway_unconfigured();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::shared_ptr<gax_base::FileEnv> files_;
  // The process's observation may be used by a forked child: held there across the fork, the lock
  // fails at once.
  gax_base::ForkAwareMutex mu_;
  bool loaded_ = false;
  std::optional<gax_base::Timestamp> at_;
};

// The gateway's not-configured error in a reply: a 5xx whose JSON body has an "error" object with a
// "code" text of at least 15 characters ending in "_not_configured"; the "message" when it is a
// text that is not blank, else the code, each as a failed reply's field is shown
// (gax_http::shown_error_field: `secrets`, the call's own, and the marked credentials taken out,
// controls as blanks, cut to 300 characters).
std::optional<std::string> gateway_unconfigured_detail(int status, std::string_view body,
                                                       std::span<const std::string_view> secrets);
// GatewayUnconfigured for provider "tindlow" in the namespace "tindlow/openrouter/" (curated
// aliases) or "tindlow/". With `note` and a curated alias, the observation is noted first.
InferenceError gateway_unconfigured_error(int status, std::string message, std::string_view model_id,
                                          GatewayObservation* note);

}  // namespace gax_inference::openrouter
