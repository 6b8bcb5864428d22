#include "gax_inference/engine/http_remote.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>
#include <variant>

#include "gax_base/log_format.hpp"

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/codex_remote.hpp"
#include "gax_inference/engine/maker_inference.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/engine/phased_send.hpp"
#include "gax_inference/engine/tls_client.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/bedrock.hpp"
#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_inference/protocol/internal/openai.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"
#include "gax_secrets/aws_sigv4.hpp"
#include "gax_secrets/key_pool.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference {
namespace {

// The base with the protocol's tail: kept as it is when it already names the tail, "/v1" added when
// the base names no version.
std::string versioned(std::string_view endpoint, std::string_view tail) {
  std::string base(gax_base::trim_trailing_slashes(endpoint));
  if (base.ends_with(tail)) return base;
  if (base.ends_with("/v1")) return base + std::string(tail);
  return base + "/v1" + std::string(tail);
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether the chunked reply should be read as an event stream: the protocols whose streamed
// request goes to the same address as the whole one.
bool streams_at_same_address(ApiProtocol protocol) {
  switch (protocol) {
    case ApiProtocol::OpenAiCompat:
    case ApiProtocol::OpenRouter:
    case ApiProtocol::OpenAiResponses:
    case ApiProtocol::Anthropic:
    case ApiProtocol::AzureOpenAi: return true;
    default: return false;
  }
}

// Statuses worth another attempt: rate limits and the upstream's passing failures.
bool transient_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

constexpr std::size_t kMaxReplyBytes = 64u << 20;
constexpr std::size_t kKeptStreamBytes = 64u << 10;

InferenceError failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

// The error of an event whose payload is an error object ({"error": ...}, or a local OpenAI-style
// server's {"object": "error", ...}) that the protocol's reader passed over, read as the
// protocol's failed reply: the reply must not be taken for an empty answer.
std::optional<stream::Error> error_payload(std::string_view data, gax_http::ErrorShape shape) {
  if (!stream::may_hold_error(data)) return std::nullopt;
  auto v = gax_json::parse_peer(data);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& object = v->as_object();
  const auto* e = object.if_contains("error");
  const auto* kind = object.if_contains("object");
  const bool top_level =
      shape == gax_http::ErrorShape::openai && kind && kind->is_string() && kind->as_string() == "error";
  if ((!e || e->is_null()) && !top_level) return std::nullopt;
  return stream::service_error_event(data, shape);
}

// The first error an event-stream body tells, read by the protocol's stream reader; none when the
// body is no event stream or tells none.
std::optional<stream::Error> told_error(const protocol::ProtocolHandler& h, std::string_view body,
                                        gax_http::ErrorShape shape) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] == '{' || body[first] == '[') return std::nullopt;
  std::optional<stream::Error> told;
  auto reader = h.stream_reader();
  stream::SseDecoder decoder([&](std::string_view event, std::string_view data) {
    if (told) return;
    auto parsed = reader(event, data);
    for (auto& e : parsed)
      if (auto* err = std::get_if<stream::Error>(&e)) {
        told = std::move(*err);
        return;
      }
    if (parsed.empty()) told = error_payload(data, shape);
  });
  decoder.feed(body);
  decoder.finish();
  return told;
}

// What the body sink of one streamed attempt collects.
struct StreamState {
  StreamState(const protocol::ProtocolHandler& h, gax_http::ErrorShape shape)
      : reader(h.stream_reader()), decoder([this, shape](std::string_view event, std::string_view data) {
          if (data == "[DONE]") ended = true;
          auto parsed = reader(event, data);
          if (parsed.empty() && !error) error = error_payload(data, shape);
          for (auto& e : parsed) {
            ++events;
            if (auto* err = std::get_if<stream::Error>(&e)) {
              if (!error) error = std::move(*err);
              continue;
            }
            if (std::holds_alternative<stream::FinishReason>(e) || std::holds_alternative<stream::Done>(e) ||
                std::holds_alternative<stream::Completed>(e))
              ended = true;
            if (!first_token &&
                (std::holds_alternative<stream::TextDelta>(e) || std::holds_alternative<stream::ToolCallStart>(e)))
              first_token = true, first_token_at = now();
            acc.push(std::move(e));
          }
        }) {}
  protocol::ProtocolHandler::StreamReader reader;  // one per reply: it may count across events
  stream::SseDecoder decoder;
  stream::StreamAccumulator acc;
  std::string head;          // the first bytes, read as an error body when the status is not 2xx
  std::size_t received = 0;  // the bytes of the body, kept or not
  // The provider answered with one JSON document in place of an event stream: kept whole.
  bool whole = false;
  bool decided = false;
  std::string body;
  std::size_t events = 0;
  bool ended = false;
  bool first_token = false;
  std::chrono::steady_clock::time_point first_token_at{};
  std::optional<stream::Error> error;  // the first the stream told
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Caching was asked for and the reply says nothing was read from or written to the cache.
void note_uncached(const GenerationOutcome& out, std::string_view model) {
  if (out.usage && (out.usage->cache_read_input_tokens != 0 || out.usage->cache_write_input_tokens != 0)) return;
  gax_base::logger(gax_base::log_target::inference)
      ->debug(
          "prompt caching requested but nothing was cached (read=0, write=0) \u2014 prompt likely below the "
          "model's minimum cacheable length, or the cached prefix changed between requests: model={} "
          "prompt_tokens={}",
          model, out.usage ? out.usage->input_tokens : 0);
}

constexpr const char* kAwsKeyId = "AWS_ACCESS_KEY_ID";
constexpr const char* kAwsSecret = "AWS_SECRET_ACCESS_KEY";
constexpr const char* kAwsToken = "AWS_SESSION_TOKEN";

// AWS's timestamp forms of a wall-clock instant: "%Y%m%dT%H%M%SZ" and "%Y%m%d".
std::pair<std::string, std::string> aws_dates(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%sT%02d%02d%02dZ", date, static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return {stamp, date};
}

// The address's authority as the Host header carries it: the port only when it is not the scheme's.
std::string host_header(const gax_http::Url& url) {
  const bool default_port = (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? host : host + ":" + std::to_string(url.port);
}

// The wire address of a row served over the OpenAI-compatible protocol or a provider's API: a remote
// API row as it is (at the endpoint the shaping chose, an OpenRouter test base for one), a vllm-mlx
// or ollama server at its address, keyless. None for any other row.
std::optional<source::RemoteApi> served_api(const ModelSchema& row, const std::optional<RemoteEndpoint>& chosen) {
  std::optional<source::RemoteApi> out;
  if (const auto* api = std::get_if<source::RemoteApi>(&row.source)) {
    out = *api;
  } else if (const auto* v = std::get_if<source::VllmMlx>(&row.source)) {
    out = source::RemoteApi{v->endpoint, "", {}, std::nullopt, ApiProtocol::OpenAiCompat};
  } else if (const auto* o = std::get_if<source::Ollama>(&row.source)) {
    out = source::RemoteApi{o->host, "", {}, std::nullopt, ApiProtocol::OpenAiCompat};
  } else {
    return std::nullopt;
  }
  if (chosen) {
    out->endpoint = chosen->endpoint;
    out->protocol = chosen->protocol;
  }
  return out;
}

// The record of one remote call, once its wire protocol is known: what the call's span carries.
void note_remote_call(const ModelSchema& row, ApiProtocol protocol) {
  const auto provider = remote_provider_name(protocol);
  gax_base::logger(gax_base::log_target::inference)
      ->info(
          "inference.remote_call model={} provider={} gen_ai.operation.name=chat gen_ai.request.model={} "
          "gen_ai.provider.name={} gen_ai.system={}",
          row.name, row.provider, row.name, provider, provider);
}

}  // namespace

void complete_done_calls(GenerationOutcome& out) {
  for (auto& call : out.tool_calls) {
    if (call.name != "done") continue;
    auto it = call.arguments.find("result");
    const bool is_text = it != call.arguments.end() && it->second.is_string();
    if (is_text && it->second.as_string().size() >= 50) continue;
    const bool shorter = is_text ? out.text.size() > it->second.as_string().size() : !out.text.empty();
    if (shorter) call.arguments["result"] = gax_json::Value(out.text);
  }
}

std::expected<std::string, InferenceError> remote_request_url(const source::RemoteApi& api, std::string_view model) {
  if (api.endpoint.find_first_of("?#") != std::string::npos)
    return std::unexpected(failed("the row's endpoint carries a query or fragment; keys travel in headers only"));
  std::string url;
  switch (api.protocol) {
    case ApiProtocol::OpenAiCompat:
    case ApiProtocol::OpenRouter: url = versioned(api.endpoint, "/chat/completions"); break;
    case ApiProtocol::OpenAiResponses: url = versioned(api.endpoint, "/responses"); break;
    case ApiProtocol::Anthropic: url = versioned(api.endpoint, "/messages"); break;
    case ApiProtocol::Google: url = protocol::google_url(api.endpoint, model); break;
    case ApiProtocol::VertexAi: url = protocol::vertex_url(api.endpoint, model); break;
    case ApiProtocol::AzureOpenAi: url = protocol::azure_chat_url(api.endpoint, model, api.api_version); break;
    case ApiProtocol::Bedrock: return protocol::bedrock_url(api.endpoint, model);
  }
  if (!gax_http::parse_url(url)) return std::unexpected(failed("the row's endpoint is not an http or https address"));
  return url;
}

HttpRemoteBackend::HttpRemoteBackend(std::shared_ptr<const gax_http::Client> client,
                                     std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock,
                                     HttpRemoteSettings settings, KeySource keys,
                                     std::shared_ptr<gax_secrets::KeyPool> pool, std::shared_ptr<MakerInference> maker,
                                     std::shared_ptr<CodexRemote> codex)
    : client_(std::move(client)),
      env_(std::move(env)),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      keys_(std::move(keys)),
      pool_(std::move(pool)),
      maker_(std::move(maker)),
      codex_(std::move(codex)) {
  if (settings_.max_attempts == 0) settings_.max_attempts = 1;
}

namespace remote_wire {

// The leased key's outcome, reported to the pool once, when the generation ends.
class LeaseReport {
 public:
  LeaseReport(std::shared_ptr<gax_secrets::KeyPool> pool, std::string endpoint)
      : pool_(std::move(pool)), endpoint_(std::move(endpoint)) {}
  void hold(gax_secrets::KeyLease lease) { lease_ = std::move(lease); }
  void succeeded(std::uint64_t latency_ms, const std::optional<TokenUsage>& usage) {
    if (!pool_ || !lease_) return;
    pool_->report_success(endpoint_, lease_->env_var, latency_ms, usage ? usage->input_tokens : 0,
                          usage ? usage->output_tokens : 0);
    lease_.reset();
  }
  void failed(bool rate_limited = false) {
    if (!pool_ || !lease_) return;
    pool_->report_failure(endpoint_, lease_->env_var, rate_limited);
    lease_.reset();
  }

 private:
  std::shared_ptr<gax_secrets::KeyPool> pool_;
  std::string endpoint_;
  std::optional<gax_secrets::KeyLease> lease_;
};

// What a request is sent with: the key of the row (none for a server on this machine), or
// Bedrock's AWS credentials; the variables looked at, for the error that none was found.
struct CallCredential {
  std::string key;
  std::vector<std::string> checked;
  std::optional<gax_secrets::aws_sigv4::AwsCredentials> aws;
};

// What the wire path knows while it runs: the row, its address and protocol, the credential.
struct WireCall {
  const ModelSchema& row;
  const source::RemoteApi& api;
  const protocol::ProtocolHandler& h;
  const CallCredential& cred;
  bool bedrock = false;
  bool streamed = false;
  std::string model;
  std::optional<std::string> degradation;
};

}  // namespace remote_wire

namespace {

// The secrets a call holds, taken out of whatever a peer's text shows: the key, or Bedrock's AWS
// key id, secret key and session token.
std::vector<std::string_view> call_secrets(const remote_wire::CallCredential& cred) {
  std::vector<std::string_view> out;
  if (!cred.key.empty()) out.push_back(cred.key);
  if (cred.aws) {
    out.push_back(cred.aws->access_key_id);
    out.push_back(cred.aws->secret_access_key);
    if (cred.aws->session_token) out.push_back(*cred.aws->session_token);
  }
  return out;
}

using Outcome = std::expected<GenerationOutcome, InferenceError>;

// An answer of any path as the engine's outcome: the caching note, and the completion call given
// the answer's text when it carries a stub.
GenerationOutcome finished(GenerationOutcome out, bool caching, std::string_view model) {
  if (caching) note_uncached(out, model);
  complete_done_calls(out);
  return out;
}

bool is_codex_provider(std::string_view p) {
  std::string lower(p);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "openai-codex";
}

// Media and tools the row's protocol cannot carry, refused before anything is built or sent.
std::optional<InferenceError> unsendable(const source::RemoteApi& api, const GenerateRequest& req) {
  if (api.protocol == ApiProtocol::Google || api.protocol == ApiProtocol::VertexAi) {
    const std::span<const Message> messages =
        req.messages ? std::span<const Message>(*req.messages) : std::span<const Message>();
    std::optional<std::span<const ContentBlock>> images;
    if (req.images) images = std::span<const ContentBlock>(*req.images);
    if (auto refused = protocol::google_local_media_gate(messages, images)) return refused;
  }
  if (api.protocol == ApiProtocol::Bedrock && req.tools)
    if (auto refused = protocol::bedrock_tools_refusal(*req.tools)) return refused;
  return std::nullopt;
}

using remote_wire::CallCredential;
using remote_wire::LeaseReport;
using remote_wire::WireCall;

// AWS credentials from the three variables; none without a key id and a secret.
template <class Lookup>
std::optional<gax_secrets::aws_sigv4::AwsCredentials> aws_credentials(const Lookup& lookup) {
  auto id = lookup(kAwsKeyId);
  auto secret = lookup(kAwsSecret);
  if (!id || id->empty() || !secret || secret->empty()) return std::nullopt;
  gax_secrets::aws_sigv4::AwsCredentials c{std::move(*id), std::move(*secret), std::nullopt};
  if (auto t = lookup(kAwsToken); t && !t->empty()) c.session_token = std::move(*t);
  return c;
}

// The failure of a row that has no key: OpenRouter's own hint, or the variables configured.
InferenceError missing_key(const ModelSchema& row, const source::RemoteApi& api, std::vector<std::string> checked) {
  if (api.protocol == ApiProtocol::OpenRouter)
    return InferenceError(error::RemoteFailed{
        row.provider, row.id, std::move(checked),
        "OpenRouter requires a key \u2014 run `gax keys set openrouter` or connect your OpenRouter account in "
        "GaxHost"});
  // The names in their quoted list form, every configured name kept (an empty one shows as "").
  std::string list;
  for (const auto& n : row.all_api_key_envs()) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  return InferenceError(error::RemoteFailed{
      row.provider, row.id, std::move(checked),
      "no API keys available for endpoint " + api.endpoint + " (checked env vars: [" + list + "])"});
}

// The signed headers of a Bedrock request for the address it is sent to.
std::expected<void, InferenceError> sign_bedrock(gax_http::Request& request, const source::RemoteApi& api,
                                                 const gax_secrets::aws_sigv4::AwsCredentials& aws,
                                                 gax_base::Clock& clock) {
  auto parsed_url = gax_http::parse_url(request.url);
  if (!parsed_url) return std::unexpected(failed("the Bedrock address is not an http or https address"));
  const gax_secrets::aws_sigv4::Headers to_sign = {{"host", host_header(*parsed_url)},
                                                   {"content-type", "application/json"}};
  auto [stamp, date] = aws_dates(clock.system_now());
  gax_secrets::aws_sigv4::SigningInput in{api.endpoint, "bedrock", "POST", parsed_url->path, "", &to_sign,
                                          request.body, stamp,     date};
  // The client derives the Host header from the address, which is the value signed.
  for (auto& [name, value] : gax_secrets::aws_sigv4::signed_headers(aws, in)) {
    if (name == "host") continue;
    const bool sensitive = name == "authorization" || name == "x-amz-security-token";
    request.headers.push_back({std::move(name), std::move(value), sensitive});
  }
  return {};
}

// The POST of one generation: the handler's body at the row's address, with the credential's
// headers (or Bedrock's signature), the client's limits and the redirect rule of a keyed request.
std::expected<gax_http::Request, InferenceError> build_post(const protocol::ProtocolHandler& h,
                                                            const source::RemoteApi& api, const CallCredential& cred,
                                                            protocol::ApiRequest api_request, std::string url,
                                                            const gax_home::Env& env, gax_base::Clock& clock) {
  const bool streamed = api_request.stream;
  gax_http::Request post;
  post.method = "POST";
  post.url = std::move(url);
  post.body = protocol::body_text(h.build_request_body(std::move(api_request)));
  if (cred.aws) {
    if (auto signed_ok = sign_bedrock(post, api, *cred.aws, clock); !signed_ok)
      return std::unexpected(signed_ok.error());
  } else {
    for (auto& [name, value] : h.auth_headers(cred.key, env)) {
      const bool plain = name == "Content-Type" || name == "anthropic-version" || name == "anthropic-beta";
      post.headers.push_back({std::move(name), std::move(value), !plain});
    }
  }
  if (streamed) post.headers.push_back({"Accept", "text/event-stream", false});
  // The client's own limit; the phase bounds (or the caller's deadline) cut a request long before.
  post.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteRequestLimit);
  post.max_body = kMaxReplyBytes;
  // A keyed request never follows a redirect to another origin.
  post.on_redirect = [](const gax_http::Url& from, const gax_http::Url& to) {
    return gax_http::same_origin(from, to) ? gax_http::RedirectVerdict::follow : gax_http::RedirectVerdict::refuse;
  };
  return post;
}

// The body sink of a streamed attempt: the first bytes kept for an error body, a whole JSON
// document kept whole, an event stream fed to the decoder. The sink holds the state it writes: a
// phase cut returns while the transfer may still hand it the chunks that come before it stops,
// and the attempt's own reference goes with the next attempt or the call.
void stream_into(gax_http::Request& request, std::shared_ptr<StreamState> state) {
  request.on_body = [s = std::move(state)](std::string_view chunk) {
    s->received += chunk.size();
    if (s->head.size() < kKeptStreamBytes) s->head.append(chunk.substr(0, kKeptStreamBytes - s->head.size()));
    if (!s->decided) {
      // An event stream starts with a field name or a comment, never with "{".
      const auto first = chunk.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) s->decided = true, s->whole = chunk[first] == '{';
    }
    if (s->whole) {
      s->body.append(chunk);
      return true;
    }
    s->decoder.feed(chunk);
    return true;
  };
}

// The provider refused the key or the account (401, 402, 403), told by a failed reply's status or
// by the status of a stream's error event: another attempt would be refused too. Bedrock's
// refusals keep the service's own text.
std::optional<InferenceError> account_refusal(const WireCall& w, std::uint16_t status) {
  if (w.bedrock || (status != 401 && status != 402 && status != 403)) return std::nullopt;
  return InferenceError(error::AccountRejected{w.row.provider, account_error_message(w.api.protocol, status), status});
}

// The failure a stream's error event ends the reply in, booked as the same failure's whole reply
// is: by the status the event gives or its codes stand for in the protocol's table.
InferenceError stream_failure(const WireCall& w, const stream::Error& told) {
  InferenceError e = stream_event_failure(w.row.provider, w.row.provider + " stream error: ", told,
                                          call_secrets(w.cred), service_codes(w.api.protocol));
  if (const auto status = e.status())
    if (auto refused = account_refusal(w, *status)) return std::move(*refused);
  return e;
}

// How one attempt ended, when it did not end in a usable reply.
struct AttemptEnd {
  std::optional<AttemptFailure> failure;   // tried again while retryable and attempts remain
  std::optional<InferenceError> terminal;  // returned at once
  std::string_view retry_reason;           // "transport" or "http_status"
  std::optional<std::uint16_t> status;     // of a failed reply
};

// The failure of an attempt that got no usable reply: a phase cut, a transport error, or a status
// outside 2xx (read from the body's first bytes when streamed). None when the reply is a success.
std::optional<AttemptEnd> attempt_failure(const WireCall& w, const PhasedReply& phased, const StreamState* state,
                                          std::optional<RemoteDeadline> deadline,
                                          std::chrono::milliseconds since_first_attempt) {
  AttemptEnd end;
  if (!phased.reply && w.bedrock) {
    end.terminal = failed("Bedrock request timed out after " + std::to_string(kRemotePhaseBound.count()) + "s");
    return end;
  }
  if (!phased.reply) {
    auto cut = phase_cut_error(deadline, since_first_attempt,
                               phased.phase == RequestPhase::head ? "provider request" : "response body read");
    if (auto* terminal = std::get_if<InferenceError>(&cut)) {
      end.terminal = std::move(*terminal);
      return end;
    }
    end.failure = std::move(std::get<AttemptFailure>(cut));
    end.retry_reason = "transport";
    return end;
  }
  if (!*phased.reply) {
    gax_http::Error err = phased.reply->error();
    err.message = gax_base::redact_secrets(protocol::strip_url_queries(err.message), call_secrets(w.cred));
    end.failure = transport_attempt_error(err.after_headers ? "read body" : "HTTP error", err, w.degradation);
    if (w.bedrock && err.after_headers) end.failure->error = failed("read Bedrock body: " + error_chain(err.message));
    end.retry_reason = "transport";
    return end;
  }
  const auto& reply = **phased.reply;
  if (reply.status >= 200 && reply.status <= 299) return std::nullopt;
  // A streamed body past the first bytes kept is told by its whole size: what was kept is cut.
  const bool cut = w.streamed && state->received > state->head.size();
  std::string_view body = w.streamed ? std::string_view(state->head) : std::string_view(reply.body);
  const auto secrets = call_secrets(w.cred);
  // The body read once, for its text and for the status every verdict reads (its codes refine the
  // reply's); the text keeps the reply's own status.
  const FailedReply read =
      cut ? FailedReply{SaidText{gax_http::reply_size_text(state->received)}, static_cast<std::uint16_t>(reply.status)}
          : read_failed_reply(reply.status, body, service_codes(w.api.protocol), secrets,
                              reply.header("x-amzn-ErrorType"));
  SaidText text = w.bedrock ? joined("Bedrock returned " + gax_http::status_text(reply.status) + ": ", read.shown)
                            : api_returned(reply.status, read.shown);
  if (auto refused = account_refusal(w, read.status)) {
    end.terminal = std::move(*refused);
    return end;
  }
  end.failure = AttemptFailure{reply_failed(read.status, std::move(text)), transient_status(read.status)};
  if (w.api.protocol == ApiProtocol::OpenRouter && !transient_status(read.status)) {
    end.failure->error = openrouter_http_error(reply.status, body, w.model, secrets);
    if (auto* f = end.failure->error.get_if<error::InferenceFailed>()) f->status = read.status;
  }
  end.status = read.status;
  end.retry_reason = "http_status";
  return end;
}

// The error a retryable failure of the last attempt ends in: transient, with the failure's text
// (OpenRouter's upstream count for a status); Bedrock's one attempt keeps its own text.
InferenceError last_attempt_error(const WireCall& w, AttemptEnd end, std::uint32_t attempt) {
  if (end.status && w.bedrock) return std::move(end.failure->error);
  const auto* f = end.failure->error.get_if<error::InferenceFailed>();
  std::string message = f ? f->text : end.failure->error.message();
  std::size_t said_at = f ? f->said_at : end.failure->error.said_at();
  if (end.status && w.api.protocol == ApiProtocol::OpenRouter) {
    message = "OpenRouter upstream failed after " + std::to_string(attempt) + " attempts";
    said_at = kNoServiceWords;
  }
  return InferenceError(error::TransientRemote{std::move(message), end.status, said_at});
}

// A 2xx reply as the outcome: parsed whole (a whole reply, or a JSON document where a stream was
// asked for), or the folded event stream with its first-token time.
Outcome parse_reply(const WireCall& w, const gax_http::Response& reply, StreamState* state,
                    gax_base::Clock::MonotonicTime started) {
  if (!w.streamed || state->whole) {
    const std::string_view body = w.streamed ? std::string_view(state->body) : std::string_view(reply.body);
    auto parsed = w.h.parse_response(body);
    if (!parsed) {
      // A service that answers with an event stream where one document was asked for may tell its
      // error in a data line (Google's): that is the service's error, not a reply that failed to parse.
      if (auto told = told_error(w.h, body, error_shape(w.api.protocol)))
        return std::unexpected(stream_failure(w, *told));
      return std::unexpected(std::move(parsed.error()));
    }
    return outcome_from_response(std::move(*parsed));
  }
  state->decoder.finish();
  if (state->error) return std::unexpected(stream_failure(w, *state->error));
  if (!state->ended)
    return std::unexpected(
        failed("the " + std::string(w.h.protocol_name()) + " event stream ended before the reply was complete"));
  const bool items = w.api.protocol == ApiProtocol::OpenAiResponses;
  auto acc =
      items ? std::move(state->acc).finish_with_provider_output_items() : std::move(state->acc).finish_with_usage();
  protocol::ApiResponse r;
  r.usage = acc.usage;
  r.text = std::move(acc.text);
  r.tool_calls = std::move(acc.tool_calls);
  r.output_items = std::move(acc.output_items);
  r.finish_reason = std::move(acc.finish_reason);
  r.thinking = std::move(acc.thinking);
  w.h.finish_streamed_reply(r);
  auto out = outcome_from_response(std::move(r));
  if (state->first_token)
    out.ttft_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(state->first_token_at - started).count());
  return out;
}

}  // namespace

Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate(
    const std::optional<gax_context::WorkContext>& work_context, RemoteCall call) {
  if (!call.row || !call.handler || !call.api_request)
    co_return std::unexpected(failed("the HTTP back-end serves rows with a wire protocol only"));
  const ModelSchema& row = *call.row;
  if (const auto* own = std::get_if<source::Proprietary>(&row.source)) {
    const bool subscription = std::holds_alternative<auth::ChatGptSubscription>(own->auth);
    if (subscription && codex_) co_return co_await generate_codex(row, call);
    if (!subscription && maker_) co_return co_await generate_maker(work_context, row, call);
  }
  co_return co_await generate_wire(row, call);
}

// Rows paid for by a ChatGPT subscription: the ChatGPT back-end's Codex path.
Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate_codex(const ModelSchema& row,
                                                                                         RemoteCall& call) {
  const auto& sub = std::get<source::Proprietary>(row.source);
  if (!is_codex_provider(sub.provider) || !is_codex_provider(row.provider))
    co_return std::unexpected(
        failed("ChatGPT subscription credentials are supported only for provider "
               "'openai-codex'; refusing model " +
               row.id + " from provider '" + sub.provider + "'"));
  if (call.request->response_format)
    co_return std::unexpected(InferenceError(error::ModeNotImplemented{
        "structured-output", "openai-codex",
        "the ChatGPT Codex backend request path does not send a response_format yet; route structured-output "
        "requests to another model"}));
  const bool caching = call.api_request->cache_control;
  const std::string model = call.api_request->model;
  note_remote_call(row, ApiProtocol::OpenAiResponses);
  auto answer = co_await codex_->request(row, std::move(*call.api_request), call.retry_observer, call.deadline);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return finished(outcome_from_response(std::move(*answer)), caching, model);
}

// Rows of the maker's own service: its managed inference, under the request's work context.
Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate_maker(
    const std::optional<gax_context::WorkContext>& work_context, const ModelSchema& row, RemoteCall& call) {
  const auto& own = std::get<source::Proprietary>(row.source);
  if (own.protocol.wire == ProprietaryWire::Vorrel)
    co_return std::unexpected(InferenceError(error::ModeNotImplemented{
        "generate", "tindlow-vorrel", "a Vorrel model returns typed decisions, not text; use classify"}));
  if (call.request->response_format)
    co_return std::unexpected(InferenceError(error::ModeNotImplemented{
        "structured-output", "tindlow-inference",
        "the Tindlow inference endpoint does not accept a response_format / JSON schema yet \u2014 route "
        "structured-output requests to a model that supports it"}));
  const bool caching = call.api_request->cache_control;
  const std::string model = call.api_request->model;
  note_remote_call(row, ApiProtocol::OpenAiCompat);
  auto answer = co_await maker_->generate(work_context, row, std::move(*call.api_request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return finished(outcome_from_response(std::move(*answer)), caching, model);
}

// The key of a row (the user's OpenRouter key, a key leased from the pool, the first of the row's
// variables set), or Bedrock's AWS credentials; read on the blocking pool, the keychain may take
// its time. A leased key goes to `report`, which tells the pool how it fared.
Task<std::expected<CallCredential, InferenceError>> HttpRemoteBackend::resolve_credential(const ModelSchema& row,
                                                                                          const source::RemoteApi& api,
                                                                                          bool keyless,
                                                                                          LeaseReport& report) {
  auto lookup = [keys = keys_, env = env_](const std::string& name) -> std::optional<std::string> {
    if (keys) return keys(name);
    return env->get(name);
  };
  CallCredential cred;
  if (api.protocol == ApiProtocol::Bedrock) {
    auto load = [lookup](std::stop_token) { return aws_credentials(lookup); };
    cred.aws = co_await gax_async::spawn_blocking(std::move(load));
    if (!cred.aws) {
      co_return std::unexpected(
          InferenceError(error::RemoteFailed{row.provider,
                                             row.id,
                                             {kAwsKeyId, kAwsSecret, kAwsToken},
                                             "no AWS credentials for bedrock model " + row.id + " (checked " +
                                                 kAwsKeyId + ", " + kAwsSecret + ", " + kAwsToken + ")"}));
    }
    co_return cred;
  }
  if (keyless) co_return cred;
  if (api.protocol == ApiProtocol::OpenRouter && settings_.openrouter) {
    // One key of the user's: not pooled, named in errors by its one variable.
    cred.checked = {std::string(openrouter::kKeyVariable)};
    auto resolve = [creds = settings_.openrouter](std::stop_token) { return creds->resolve_credential(); };
    auto found = co_await gax_async::spawn_blocking(std::move(resolve));
    if (found) {
      // The user's key goes only to an https address (plain http only to loopback).
      if (auto allowed = gax_auth::token_base(api.endpoint); !allowed)
        co_return std::unexpected(failed("refusing to send the OpenRouter key: " + allowed.error()));
      cred.key = std::move(found->first);
      // Counted in the pool under its source, as a leased key is, so the statistics show how the
      // user's own key fares; its outcome is reported like a lease's.
      if (pool_) {
        std::string id = openrouter::key_id(found->second);
        pool_->track_request(api.endpoint, id);
        report.hold(gax_secrets::KeyLease{cred.key, std::move(id)});
      }
    }
  } else {
    for (const auto& name : row.all_api_key_envs()) {
      if (!name.empty()) cred.checked.push_back(name);
    }
    if (pool_) {
      auto take = [pool = pool_, endpoint = api.endpoint, checked = cred.checked](std::stop_token) {
        pool->register_endpoint(endpoint, checked);
        return pool->lease(endpoint);
      };
      auto lease = co_await gax_async::spawn_blocking(std::move(take));
      if (lease && !is_blank(lease->key)) cred.key = lease->key;
      if (lease) report.hold(std::move(*lease));
    } else {
      auto first = [lookup, checked = cred.checked](std::stop_token) -> std::string {
        for (const auto& name : checked) {
          if (auto v = lookup(name); v && !is_blank(*v)) return std::move(*v);
        }
        return {};
      };
      cred.key = co_await gax_async::spawn_blocking(std::move(first));
    }
  }
  if (cred.key.empty()) co_return std::unexpected(missing_key(row, api, std::move(cred.checked)));
  co_return cred;
}

// The client of this call: the bound client, built once on the blocking pool (the ladder reads
// the certificate store), with its degradation text; else the client given.
Task<std::expected<std::pair<std::shared_ptr<const gax_http::Client>, std::optional<std::string>>, InferenceError>>
HttpRemoteBackend::call_client() {
  using Result = std::pair<std::shared_ptr<const gax_http::Client>, std::optional<std::string>>;
  if (!settings_.bound_client) co_return Result{client_, std::nullopt};
  const auto* built = settings_.bound_client->ready();
  if (built == nullptr) {
    auto build = [cell = settings_.bound_client](std::stop_token) { return &cell->get(); };
    built = co_await gax_async::spawn_blocking(std::move(build));
  }
  if (!*built) co_return std::unexpected((*built).error());
  Result out{(*built)->client, std::nullopt};
  if ((*built)->degradation) out.second = (*built)->degradation->text();
  co_return out;
}

// Rows spoken to in a provider's wire protocol (or the OpenAI-compatible protocol of a server on
// this machine): refusals, credential, the POST, then up to the configured attempts.
Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate_wire(const ModelSchema& row,
                                                                                        RemoteCall& call) {
  auto served = served_api(row, call.endpoint);
  if (!served)
    co_return std::unexpected(failed("the HTTP back-end serves remote API rows only; `" + row.id + "` is not one"));
  const source::RemoteApi& api = *served;
  // A server the user or the pool runs on this machine (vllm-mlx, ollama) takes no key.
  const bool keyless = !std::holds_alternative<source::RemoteApi>(row.source);
  const protocol::ProtocolHandler& h = *call.handler;
  if (auto refused = unsendable(api, *call.request)) co_return std::unexpected(std::move(*refused));

  const bool bedrock = api.protocol == ApiProtocol::Bedrock;
  std::expected<std::string, InferenceError> url = std::unexpected(failed(""));
  if (bedrock && !settings_.bedrock_base.empty()) {
    url = std::string(gax_base::trim_trailing_slashes(settings_.bedrock_base)) + "/model/" +
          protocol::percent_encode_segment(call.api_request->model) + "/converse";
  } else {
    url = remote_request_url(api, call.api_request->model);
  }
  if (!url) co_return std::unexpected(std::move(url.error()));

  LeaseReport report(pool_, api.endpoint);
  auto cred = co_await resolve_credential(row, api, keyless, report);
  if (!cred) co_return std::unexpected(std::move(cred.error()));

  WireCall w{row, api, h, *cred};
  w.bedrock = bedrock;
  w.streamed = settings_.stream && h.supports_streaming() && streams_at_same_address(api.protocol);
  protocol::ApiRequest api_request = std::move(*call.api_request);
  api_request.stream = w.streamed;
  w.model = api_request.model;
  const bool caching = api_request.cache_control;
  auto post = build_post(h, api, *cred, std::move(api_request), std::move(*url), *env_, *clock_);
  if (!post) co_return std::unexpected(std::move(post.error()));

  note_remote_call(row, api.protocol);
  gax_base::logger(gax_base::log_target::inference)
      ->debug("protocol handler request: url={} model={}", gax_http::redact_url(post->url), w.model);
  auto client = co_await call_client();
  if (!client) {
    report.failed();
    co_return std::unexpected(std::move(client.error()));
  }
  w.degradation = client->second;
  // A client built to follow no redirects at all takes a 3xx reply as the final reply, so it
  // fails as that status rather than as a redirect error.
  if (client->first->limits().max_redirects == 0) {
    post->on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::stop; };
  }
  co_return co_await send_attempts(w, std::move(*post), std::move(client->first), call, report, caching);
}

// The attempts of one wire request: each sent in its two phases, a retryable failure tried again
// after n times the backoff unit while attempts and the caller's deadline allow, the leased key's
// outcome reported once.
Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::send_attempts(
    remote_wire::WireCall& w, gax_http::Request post, std::shared_ptr<const gax_http::Client> client, RemoteCall& call,
    remote_wire::LeaseReport& report, bool caching) {
  const ModelSchema& row = w.row;
  // The caller's deadline, read again at every slice: it may be armed while the request runs.
  const auto deadline = [cell = call.deadline]() -> std::optional<RemoteDeadline> {
    return cell ? cell->current() : std::nullopt;
  };
  // Bedrock is one attempt under its own 300 s bound; the other protocols wait on the caller's
  // deadline when one is armed.
  const PhaseKeep keep = [deadline, bedrock = w.bedrock, clock = clock_](RequestPhase,
                                                                         gax_base::Clock::Duration lasted) {
    const auto d = bedrock ? std::nullopt : deadline();
    if (!d) return lasted < kRemotePhaseBound;
    return d->remaining(*clock).count() > 0;
  };
  const auto first_attempt_at = clock_->monotonic_now();
  for (std::uint32_t attempt = 1;; ++attempt) {
    const bool last = w.bedrock || attempt >= settings_.max_attempts;
    // Read here only once the transfer has ended with a reply (never after a cut, while the sink
    // may still be writing it).
    std::shared_ptr<StreamState> state;
    gax_http::Request request = last ? std::move(post) : post;
    const auto started = clock_->monotonic_now();
    if (w.streamed) {
      state = std::make_shared<StreamState>(w.h, error_shape(w.api.protocol));
      state->now = [c = clock_] { return c->monotonic_now(); };
      stream_into(request, state);
    }
    auto phased = co_await send_in_phases(client, std::move(request), clock_, keep, settings_.phase_observer);
    const auto since_first =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - first_attempt_at);
    auto end = attempt_failure(w, phased, state.get(), deadline(), since_first);
    if (end && end->terminal) {
      report.failed();
      co_return std::unexpected(std::move(*end->terminal));
    }
    if (end) {
      // The key rests for a failure whose verdicts read a rate limit, as a stream's does.
      if (end->status && (!end->failure->retryable || last)) report.failed(rate_limit_status(*end->status));
      if (!end->failure->retryable) {
        report.failed();
        co_return std::unexpected(std::move(end->failure->error));
      }
      if (last) {
        report.failed();
        co_return std::unexpected(last_attempt_error(w, std::move(*end), attempt));
      }
      const auto backoff = settings_.backoff_unit * attempt;
      if (auto refused = deadline_permits_retry(deadline(), backoff, *clock_)) {
        report.failed();
        co_return std::unexpected(std::move(*refused));
      }
      // The wake-up is fixed before the observer hears of it, so a test that moves the clock on
      // the notice cannot move it past an unset wake-up.
      const auto wake_at = clock_->monotonic_now() + backoff;
      gax_base::logger(gax_base::log_target::inference)
          ->info("retrying remote request to {} (attempt {}): {}", row.provider, attempt + 1,
                 end->failure->error.message());
      if (call.retry_observer && *call.retry_observer)
        (*call.retry_observer)(InferenceRetryProgress{row.id, end->retry_reason,
                                                      static_cast<std::uint64_t>(backoff.count()), attempt + 1});
      co_await gax_async::sleep_until(*clock_, wake_at, gax_async::CancellationToken());
      continue;
    }
    const auto latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - started).count());
    auto out = parse_reply(w, **phased.reply, state.get(), started);
    if (!out) {
      // A stream's error event of a rate limit rests the key as the whole reply's 429 does.
      report.failed(out.error().status() == std::optional<std::uint16_t>(429));
      co_return out;
    }
    report.succeeded(latency_ms, out->usage);
    co_return finished(std::move(*out), caching, w.model);
  }
}

}  // namespace gax_inference

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
