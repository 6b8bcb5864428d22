// The remote back-end over HTTP: a row served through a wire protocol gets its address from the row's
// endpoint, its credential headers from the key named by the row's key variables, its body from the
// protocol handler; one POST, the reply read whole or folded from its event stream by the same
// handler. Keys travel only in the handler's headers: never in an address, a log line or an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/engine/services.hpp"

namespace gax_http {
class Client;
struct Request;
}  // namespace gax_http
namespace gax_secrets {
class KeyPool;
}
namespace gax_inference::openrouter {
class Credentials;
}
namespace gax_inference::tls_client {
class SharedClient;
}

namespace gax_inference {

namespace remote_wire {
struct CallCredential;
class LeaseReport;
struct WireCall;
}  // namespace remote_wire

class MakerInference;
class CodexRemote;

struct HttpRemoteSettings {
  // Stream replies of protocols that can stream (time to first token is then measured).
  bool stream = true;
  // Attempts per generation; transport failures, phase time-outs and transient statuses (502, 503,
  // 504) are retried, the wait before attempt n + 1 being n times the unit.
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(3)};
  // Where Bedrock rows are sent: empty for the AWS runtime of the row's region
  // ("https://bedrock-runtime.{region}.amazonaws.com", ".amazonaws.com.cn" in China); a base URL in its place (tests
  // point it at a loopback server). The request is signed for the address it is sent to.
  std::string bedrock_base;
  // Told when a phase of a request starts (waiting for the head, reading the body).
  PhaseObserver phase_observer;
  // Where OpenRouter rows find their key: the environment, a key pasted into the secret store, or
  // the key of an OAuth sign-in, in that order. None: the row's key variables, as for any row.
  std::shared_ptr<openrouter::Credentials> openrouter;
  // The bound client (tls_client::remote_backend_client): built on first use through the
  // certificate-store ladder and shared by every back-end holding the cell, in place of the client
  // given; a degradation of its trust follows its connection failures. None: the client given.
  std::shared_ptr<tls_client::SharedClient> bound_client;
};

// A secret named like an environment variable (the environment, the dotenv file, the keychain);
// none when unset. May block: it is called on the blocking pool.
using KeySource = std::function<std::optional<std::string>(const std::string& name)>;

// Whether a failed reply was a rate limit, so that the key pool rests the key: whether the status
// of its verdicts (verdict_status of `status` and the codes of the protocol's error object) is 429.
// A code `table` gives 429 ("rate_limit_exceeded" as OpenAI-style code or type,
// "rate_limit_error", "RESOURCE_EXHAUSTED", "ThrottlingException", a numeric 429) makes it one
// whatever the status; a 429 naming a finer failure of another status is none. The message and
// the rest of the body are never read: a message that merely names a rate limit, or those words
// anywhere but in a code, do not count.
bool rate_limited_reply(int status, std::string_view body, ServiceCodes table);

// A completion call ("done") whose "result" is missing, not text, or a text under 50 bytes that
// the answer's own text outgrows gets the answer's text as its result: models often put the
// detailed answer in the text and a stub in the call.
void complete_done_calls(GenerationOutcome& out);

// The request address of a row's endpoint for a protocol, or why there is none. The model (for
// Azure: the deployment) is one percent-encoded path segment wherever the address carries it.
std::expected<std::string, InferenceError> remote_request_url(const source::RemoteApi& api, std::string_view model);

// The documented error object of a wire protocol's failed replies: the OpenAI-style protocols
// (OpenAI chat and Responses, Azure, OpenRouter, servers on this machine) share one, Gemini and
// Vertex AI another.
gax_http::ErrorShape error_shape(ApiProtocol protocol);

// What the text of a failed reply says of its body: the provider's error code and message when the
// body is the protocol's documented error object (`gax_http::failed_reply_text`: the call's
// `secrets` and anything shaped like a credential taken out, each field cut short), else its size.
// A Bedrock exception the body does not name is named by the reply's x-amzn-ErrorType header
// (`amzn_error_type`, e.g. "ValidationException:http://internal.amazon.com/coral/...").
std::string provider_error_text(std::string_view body, ApiProtocol protocol, std::span<const std::string_view> secrets,
                                std::optional<std::string_view> amzn_error_type = std::nullopt);
// The same, with where the service's message begins in it.
SaidText provider_error_reply(std::string_view body, ApiProtocol protocol, std::span<const std::string_view> secrets,
                              std::optional<std::string_view> amzn_error_type = std::nullopt);

// The text of a failed HTTP reply: "API returned {status}: {body}", the status as its code and
// reason, the body's place taken by `shown` (provider_error_text). The engine's routing reads the
// status back from it.
std::string api_returned_text(int status, std::string_view shown);
// The same, the service's message still marked.
SaidText api_returned(int status, const SaidText& shown);

class HttpRemoteBackend final : public RemoteBackend {
 public:
  // Keys are looked up in `env`; latencies, the phases of a request and the waits between attempts
  // are measured on `clock`.
  // With `keys`, keys (and Bedrock's AWS credentials) come from it instead of `env`; with `pool`,
  // each request leases a key of the row's endpoint from it and reports the outcome back (a
  // rate-limited key then rests). With `maker`, rows of the maker's own service (OAuth sign-in) go
  // to its managed inference with the request's work context; without it they are refused. With
  // `codex`, rows paid for by a ChatGPT subscription go to the ChatGPT back-end API.
  HttpRemoteBackend(std::shared_ptr<const gax_http::Client> client, std::shared_ptr<const gax_home::Env> env,
                    std::shared_ptr<gax_base::Clock> clock, HttpRemoteSettings settings = {}, KeySource keys = {},
                    std::shared_ptr<gax_secrets::KeyPool> pool = {}, std::shared_ptr<MakerInference> maker = {},
                    std::shared_ptr<CodexRemote> codex = {});

  Task<std::expected<GenerationOutcome, InferenceError>> generate(
      const std::optional<gax_context::WorkContext>& work_context, RemoteCall call) override;

 private:
  // The three roads of a generation: the ChatGPT subscription's Codex path, the maker's managed
  // inference, and a provider's (or a local server's) wire protocol.
  Task<std::expected<GenerationOutcome, InferenceError>> generate_codex(const ModelSchema& row, RemoteCall& call);
  Task<std::expected<GenerationOutcome, InferenceError>> generate_maker(
      const std::optional<gax_context::WorkContext>& work_context, const ModelSchema& row, RemoteCall& call);
  Task<std::expected<GenerationOutcome, InferenceError>> generate_wire(const ModelSchema& row, RemoteCall& call);
  // The key (or AWS credentials) a wire request is sent with.
  Task<std::expected<remote_wire::CallCredential, InferenceError>> resolve_credential(const ModelSchema& row,
                                                                                      const source::RemoteApi& api,
                                                                                      bool keyless,
                                                                                      remote_wire::LeaseReport& report);
  Task<std::expected<GenerationOutcome, InferenceError>> send_attempts(remote_wire::WireCall& w, gax_http::Request post,
                                                                       std::shared_ptr<const gax_http::Client> client,
                                                                       RemoteCall& call,
                                                                       remote_wire::LeaseReport& report, bool caching);
  // The client a request goes out on, with its degradation text.
  Task<std::expected<std::pair<std::shared_ptr<const gax_http::Client>, std::optional<std::string>>, InferenceError>>
  call_client();

  std::shared_ptr<const gax_http::Client> client_;
  std::shared_ptr<const gax_home::Env> env_;
  std::shared_ptr<gax_base::Clock> clock_;
  HttpRemoteSettings settings_;
  KeySource keys_;
  std::shared_ptr<gax_secrets::KeyPool> pool_;
  std::shared_ptr<MakerInference> maker_;
  std::shared_ptr<CodexRemote> codex_;
};

}  // namespace gax_inference
