// The maker's managed inference: rows of the maker's own service (OAuth sign-in) are sent with the
// signed-in account's bearer (or, for a request bound to a work context, that context's bearer) to
// the organisation's responses endpoint, whose event stream is read whole and folded into one
// reply. The organisation comes from a lookup that is remembered per (base, bearer) and checked
// against the work context. A bearer the service refuses (401/403) is renewed once and the request
// repeated once. Bearers go only to an https base (http only to loopback) without user-info, query
// or fragment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_auth/credential_read.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_context/work_context.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/engine/responses_wire.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference/protocol/stream.hpp"
#include "gax_json/value.hpp"

namespace gax_http {
class Client;
}
namespace gax_auth {
class CredentialRejection;
class CredentialReadCoordinator;
class CredentialService;
class MakerCredentialResolver;
}  // namespace gax_auth
namespace gax_inference::openrouter {
class GatewayObservation;
}

namespace gax_inference {

// Where the back-end gets the maker's bearers.
class MakerBearers {
 public:
  virtual ~MakerBearers() = default;
  // The signed-in account's bearer (none: signed out), read without prompting a cooling-down store.
  virtual Task<std::expected<std::optional<gax_auth::ResolvedTindlowCredential>, gax_auth::CredentialReadError>>
  current() = 0;
  // After the service refused `bearer`.
  virtual Task<gax_auth::CredentialReadResult> after_rejection(std::string bearer) = 0;
  // The bearer of a work context; never `rejected`.
  virtual Task<std::expected<gax_auth::ResolvedTindlowCredential, gax_auth::ContextCredentialError>> for_context(
      gax_context::WorkContext context, std::optional<std::string> rejected) = 0;
};

// The production source: the process's single-flight reads and the credential resolver.
class AuthMakerBearers final : public MakerBearers {
 public:
  AuthMakerBearers(std::shared_ptr<gax_auth::CredentialReadCoordinator> reads,
                   std::shared_ptr<gax_auth::MakerCredentialResolver> resolver);
  // Over the process's credential service (the services value's `credentials` slot).
  explicit AuthMakerBearers(const gax_auth::CredentialService& service);
  Task<std::expected<std::optional<gax_auth::ResolvedTindlowCredential>, gax_auth::CredentialReadError>> current()
      override;
  Task<gax_auth::CredentialReadResult> after_rejection(std::string bearer) override;
  Task<std::expected<gax_auth::ResolvedTindlowCredential, gax_auth::ContextCredentialError>> for_context(
      gax_context::WorkContext context, std::optional<std::string> rejected) override;

 private:
  std::shared_ptr<gax_auth::CredentialReadCoordinator> reads_;
  std::shared_ptr<gax_auth::MakerCredentialResolver> resolver_;
};

// "{lead}{e.display()}", the token endpoint's message still marked.
SaidText context_failure_text(std::string_view lead, const gax_auth::ContextCredentialError& e);
// The failure of a work context's bearer that could not be resolved: a missing credential of the
// kind's reason, else a failure with the reason's text.
InferenceError maker_context_error(const std::string& model, const gax_auth::ContextCredentialError& e);

// "500 Internal Server Error": the code and its standard reason phrase (the code alone when it has
// none).
std::string status_with_reason(int status);

// Whether a failure is the service refusing the bearer: a missing credential whose sign-in has
// expired, or a text whose first status ("HTTP " and digits) is "HTTP 401" or "HTTP 403" (the
// service's message quoted after it does not count).
bool is_auth_rejection(const InferenceError& error);

struct OrgIdentity {
  std::string organization_id;
  std::string account_label;  // the account's e-mail, else "gax"
};

struct MakerInferenceSettings {
  // The bounds of a managed inference request's two phases, each named in its time-out text:
  // until the reply's head arrives, then reading the event stream. Measured on `clock`, which is
  // required for that path.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(300)};
  std::shared_ptr<gax_base::Clock> clock;
  // Told when a phase of a managed inference request starts.
  PhaseObserver phase_observer;
  // Named in the error of an account without an organisation.
  std::string web_site = "https://tindlow.com";
  // Noted when the organisation lookup refuses the signed-in bearer (401/403), cleared when it
  // accepts it; a request bound to a work context leaves it alone. None: not kept.
  std::shared_ptr<gax_auth::CredentialRejection> rejection;
  // Secrets named like environment variables (the environment, the dotenv file, the keychain), for
  // rows whose key or bearer an environment variable names. May block: called on the blocking pool.
  std::function<std::optional<std::string>(const std::string& name)> keys;
  // Waiting for a Vorrel decision's reply head.
  std::chrono::milliseconds vorrel_timeout{std::chrono::seconds(150)};
  // Noted when the managed gateway answers that no upstream is configured for a curated alias (a
  // request bound to a work context leaves it alone). None: not kept.
  std::shared_ptr<openrouter::GatewayObservation> gateway;
  // Told the expiry of every maker bearer the authority resolves (on `clock`): the process's own
  // unless a test hands in another. None: no warning.
  std::shared_ptr<TokenExpiryWarnings> expiry_warnings = TokenExpiryWarnings::process();
};

// The maker path of the remote back-end. One value per back-end, shared by its requests.
class MakerInference {
 public:
  MakerInference(std::shared_ptr<const gax_http::Client> client, std::shared_ptr<MakerBearers> bearers,
                 MakerInferenceSettings settings = {});

  // One generation for a row of the maker's service (its OAuth sign-in) or of a service whose key
  // or bearer an environment variable names, `binding` being the request's work context.
  Task<std::expected<protocol::ApiResponse, InferenceError>> generate(
      const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row, protocol::ApiRequest request);

  // The organisation and account label of a bearer, remembered per (base, bearer).
  Task<std::expected<OrgIdentity, InferenceError>> tindlow_identity(
      const std::optional<gax_context::WorkContext>& binding, std::string api_base, std::string bearer);

  Task<std::expected<protocol::ApiResponse, InferenceError>> tindlow_assistant_request(
      const std::optional<gax_context::WorkContext>& binding, std::string api_base, std::string bearer,
      const protocol::ApiRequest& request);

  // One typed decision of a Vorrel row: the bearer's organisation put into the row's protocol path
  // ("{orgId}"), the caller's JSON body posted unchanged with the idempotency key; the reply's JSON.
  // 429, 502, 503 and 504 are transient; the managed gateway's not-configured answer is its own
  // error.
  Task<std::expected<gax_json::Value, InferenceError>> vorrel_request(
      const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row, std::string api_base,
      std::string bearer, std::string body, std::string idempotency_key);

  // Where a row's requests go and the credential they carry.
  struct Authority {
    std::string api_base;
    std::string bearer;  // never logged
  };
  // The maker's bearer (signed-in account, else the work context's) for rows of its OAuth sign-in;
  // the secret named by the row for rows keyed by an environment variable.
  Task<std::expected<Authority, InferenceError>> resolve_authority(
      const std::optional<gax_context::WorkContext>& binding, const ModelSchema& row);
  // After the service refused `rejected`: the renewed bearer, or the error that ends the request
  // (`rejection` itself when renewal is only temporarily impossible).
  Task<std::expected<Authority, InferenceError>> renew(const std::optional<gax_context::WorkContext>& binding,
                                                       std::string rejected, std::string model,
                                                       InferenceError rejection);

 private:
  Task<std::expected<Authority, InferenceError>> resolve(const std::optional<gax_context::WorkContext>& binding,
                                                         const ModelSchema& row);
  // The secret of a row keyed by the environment variable `var`, for the row's own endpoint.
  Task<std::expected<Authority, InferenceError>> keyed_authority(const ModelSchema& row, const std::string& provider,
                                                                 const std::string& endpoint, const std::string& var);

  std::shared_ptr<const gax_http::Client> client_;
  std::shared_ptr<MakerBearers> bearers_;
  MakerInferenceSettings settings_;
  // The identity cache; never held across a wait. A back-end made before a fork may be used in the
  // child: held there across the fork, it fails the lookup at once.
  gax_base::ForkAwareMutex mu_;
  std::map<std::pair<std::string, std::string>, OrgIdentity> identities_;
};

}  // namespace gax_inference
