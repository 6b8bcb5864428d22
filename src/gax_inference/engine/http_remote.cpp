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
#include "gax_http/client.hpp"
#include "gax_inference/engine/codex_remote.hpp"
#include "gax_inference/engine/maker_inference.hpp"
#include "gax_inference/engine/phased_send.hpp"
#include "gax_inference/engine/tls_client.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_json/json.hpp"
#include "gax_inference/protocol/bedrock.hpp"
#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/internal/openai.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_secrets/aws_sigv4.hpp"
#include "gax_secrets/key_pool.hpp"

namespace gax_inference {
namespace {

std::string trimmed_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The base with the protocol's tail: kept as it is when it already names the tail, "/v1" added when
// the base names no version.
std::string versioned(std::string_view endpoint, std::string_view tail) {
  std::string base = trimmed_base(endpoint);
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

// The message of an event whose payload is an error object ({"error": ...}) that the protocol's
// reader passed over; the reply must not be taken for an empty answer.
std::optional<std::string> error_payload(std::string_view data) {
  if (data.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto v = gax_json::parse(data);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return std::nullopt;
  const auto& e = v->as_object().at("error");
  if (e.is_string()) return std::string(e.as_string());
  if (e.is_object() && e.as_object().contains("message") && e.as_object().at("message").is_string())
    return std::string(e.as_object().at("message").as_string());
  return gax_json::to_string(e);
}

// What the body sink of one streamed attempt collects.
struct StreamState {
  explicit StreamState(const protocol::ProtocolHandler& h)
      : reader(h.stream_reader()), decoder([this](std::string_view event, std::string_view data) {
          if (data == "[DONE]") ended = true;
          auto parsed = reader(event, data);
          if (parsed.empty() && !error) error = error_payload(data);
          for (auto& e : parsed) {
            ++events;
            if (const auto* err = std::get_if<stream::Error>(&e)) {
              if (!error) error = err->message;
              continue;
            }
            if (std::holds_alternative<stream::FinishReason>(e) || std::holds_alternative<stream::Done>(e) ||
                std::holds_alternative<stream::Completed>(e))
              ended = true;
            if (!first_token && (std::holds_alternative<stream::TextDelta>(e) ||
                                 std::holds_alternative<stream::ToolCallStart>(e)))
              first_token = true, first_token_at = now();
            acc.push(std::move(e));
          }
        }) {}
  protocol::ProtocolHandler::StreamReader reader;  // one per reply: it may count across events
  stream::SseDecoder decoder;
  stream::StreamAccumulator acc;
  std::string head;  // the first bytes, read as an error body when the status is not 2xx
  // The provider answered with one JSON document in place of an event stream: kept whole.
  bool whole = false;
  bool decided = false;
  std::string body;
  std::size_t events = 0;
  bool ended = false;
  bool first_token = false;
  std::chrono::steady_clock::time_point first_token_at{};
  std::optional<std::string> error;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Caching was asked for and the reply says nothing was read from or written to the cache.
void note_uncached(const GenerationOutcome& out, std::string_view model) {
  if (out.usage && (out.usage->cache_read_input_tokens != 0 || out.usage->cache_write_input_tokens != 0)) return;
  gax_base::logger(gax_base::log_target::inference)
      ->debug("prompt caching requested but nothing was cached (read=0, write=0) \u2014 prompt likely below the "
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
      ->info("inference.remote_call model={} provider={} gen_ai.operation.name=chat gen_ai.request.model={} "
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

bool rate_limited_reply(int status, std::string_view body) {
  return status == 429 || body.find("RESOURCE_EXHAUSTED") != std::string_view::npos ||
         body.find("rate_limit_exceeded") != std::string_view::npos;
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
                                     std::shared_ptr<gax_secrets::KeyPool> pool,
                                     std::shared_ptr<MakerInference> maker, std::shared_ptr<CodexRemote> codex)
    : client_(std::move(client)), env_(std::move(env)), clock_(std::move(clock)), settings_(std::move(settings)),
      keys_(std::move(keys)), pool_(std::move(pool)), maker_(std::move(maker)),
      codex_(std::move(codex)) {
  if (settings_.max_attempts == 0) settings_.max_attempts = 1;
}

Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate(
    const std::optional<gax_context::WorkContext>& work_context, RemoteCall call) {
  if (!call.row || !call.handler || !call.api_request)
    co_return std::unexpected(failed("the HTTP back-end serves rows with a wire protocol only"));
  const ModelSchema& row = *call.row;
  // Rows paid for by a ChatGPT subscription.
  if (const auto* sub = std::get_if<source::Proprietary>(&row.source);
      sub && std::holds_alternative<auth::ChatGptSubscription>(sub->auth) && codex_) {
    auto codex_provider = [](std::string_view p) {
      std::string lower(p);
      for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return lower == "openai-codex";
    };
    if (!codex_provider(sub->provider) || !codex_provider(row.provider))
      co_return std::unexpected(failed("ChatGPT subscription credentials are supported only for provider "
                                       "'openai-codex'; refusing model " + row.id + " from provider '" +
                                       sub->provider + "'"));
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
    auto out = outcome_from_response(std::move(*answer));
    if (caching) note_uncached(out, model);
    complete_done_calls(out);
    co_return out;
  }
  // Rows of the maker's own service: its managed inference, under the request's work context.
  if (const auto* own = std::get_if<source::Proprietary>(&row.source);
      own && !std::holds_alternative<auth::ChatGptSubscription>(own->auth) && maker_) {
    if (own->protocol.wire == ProprietaryWire::Vorrel)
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
    auto out = outcome_from_response(std::move(*answer));
    if (caching) note_uncached(out, model);
    complete_done_calls(out);
    co_return out;
  }
  auto served = served_api(row, call.endpoint);
  if (!served) co_return std::unexpected(failed("the HTTP back-end serves remote API rows only; `" + row.id + "` is not one"));
  const source::RemoteApi* api = &*served;
  // A server the user or the pool runs on this machine (vllm-mlx, ollama) takes no key.
  const bool keyless = !std::holds_alternative<source::RemoteApi>(row.source);
  const protocol::ProtocolHandler& h = *call.handler;
  const GenerateRequest& req = *call.request;

  // Refusals the sender owes before anything is built or sent.
  if (api->protocol == ApiProtocol::Google || api->protocol == ApiProtocol::VertexAi) {
    const std::span<const Message> messages =
        req.messages ? std::span<const Message>(*req.messages) : std::span<const Message>();
    std::optional<std::span<const ContentBlock>> images;
    if (req.images) images = std::span<const ContentBlock>(*req.images);
    if (auto refused = protocol::google_local_media_gate(messages, images)) co_return std::unexpected(std::move(*refused));
  }
  if (api->protocol == ApiProtocol::Bedrock && req.tools)
    if (auto refused = protocol::bedrock_tools_refusal(*req.tools)) co_return std::unexpected(std::move(*refused));

  const bool bedrock = api->protocol == ApiProtocol::Bedrock;
  std::expected<std::string, InferenceError> url = std::unexpected(failed(""));
  if (bedrock && !settings_.bedrock_base.empty()) {
    url = trimmed_base(settings_.bedrock_base) + "/model/" + protocol::percent_encode_segment(call.api_request->model) +
          "/converse";
  } else {
    url = remote_request_url(*api, call.api_request->model);
  }
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Secrets are read on the blocking pool: the keychain may take its time.
  auto lookup = [keys = keys_, env = env_](const std::string& name) -> std::optional<std::string> {
    if (keys) return keys(name);
    return env->get(name);
  };
  std::string key;
  std::vector<std::string> checked;
  std::optional<gax_secrets::KeyLease> lease;
  std::optional<gax_secrets::aws_sigv4::AwsCredentials> aws;
  if (bedrock) {
    auto load = [lookup]() -> std::optional<gax_secrets::aws_sigv4::AwsCredentials> {
      auto id = lookup(kAwsKeyId);
      auto secret = lookup(kAwsSecret);
      if (!id || id->empty() || !secret || secret->empty()) return std::nullopt;
      gax_secrets::aws_sigv4::AwsCredentials c{std::move(*id), std::move(*secret), std::nullopt};
      if (auto t = lookup(kAwsToken); t && !t->empty()) c.session_token = std::move(*t);
      return c;
    };
    aws = co_await gax_async::spawn_blocking(std::move(load));
    if (!aws) {
      co_return std::unexpected(InferenceError(error::RemoteFailed{
          row.provider, row.id, {kAwsKeyId, kAwsSecret, kAwsToken},
          "no AWS credentials for bedrock model " + row.id + " (checked " + kAwsKeyId + ", " + kAwsSecret + ", " +
              kAwsToken + ")"}));
    }
  } else if (api->protocol == ApiProtocol::OpenRouter && settings_.openrouter) {
    // One key of the user's: not pooled, named in errors by its one variable.
    checked = {std::string(openrouter::kKeyVariable)};
    auto resolve = [creds = settings_.openrouter] { return creds->resolve_credential(); };
    auto found = co_await gax_async::spawn_blocking(std::move(resolve));
    if (found) {
      // The user's key goes only to an https address (plain http only to loopback).
      if (auto allowed = gax_auth::token_base(api->endpoint); !allowed)
        co_return std::unexpected(failed("refusing to send the OpenRouter key: " + allowed.error()));
      key = std::move(found->first);
      // Counted in the pool under its source, as a leased key is, so the statistics show how the
      // user's own key fares; its outcome is reported below like a lease's.
      if (pool_) {
        std::string id = openrouter::key_id(found->second);
        pool_->track_request(api->endpoint, id);
        lease = gax_secrets::KeyLease{key, std::move(id)};
      }
    }
  } else if (!keyless) {
    for (const auto& name : row.all_api_key_envs()) {
      if (!name.empty()) checked.push_back(name);
    }
    if (pool_) {
      auto take = [pool = pool_, endpoint = api->endpoint, checked]() {
        pool->register_endpoint(endpoint, checked);
        return pool->lease(endpoint);
      };
      lease = co_await gax_async::spawn_blocking(std::move(take));
      if (lease && !is_blank(lease->key)) key = lease->key;
    } else if (keys_) {
      auto first = [lookup, checked]() -> std::string {
        for (const auto& name : checked) {
          if (auto v = lookup(name); v && !is_blank(*v)) return std::move(*v);
        }
        return {};
      };
      key = co_await gax_async::spawn_blocking(std::move(first));
    } else {
      for (const auto& name : checked) {
        if (auto v = env_->get(name); v && !is_blank(*v)) {
          key = std::move(*v);
          break;
        }
      }
    }
  }
  // The leased key's outcome goes back to the pool once, when the generation ends.
  auto report = [pool = pool_, endpoint = api->endpoint, &lease](bool ok, bool rate_limited, std::uint64_t latency_ms,
                                                                 const std::optional<TokenUsage>& usage) {
    if (!pool || !lease) return;
    if (ok) {
      pool->report_success(endpoint, lease->env_var, latency_ms, usage ? usage->input_tokens : 0,
                           usage ? usage->output_tokens : 0);
    } else {
      pool->report_failure(endpoint, lease->env_var, rate_limited);
    }
    lease.reset();
  };
  if (key.empty() && !bedrock && !keyless) {
    if (api->protocol == ApiProtocol::OpenRouter)
      co_return std::unexpected(InferenceError(error::RemoteFailed{
          row.provider, row.id, checked,
          "OpenRouter requires a key \u2014 run `gax keys set openrouter` or connect your OpenRouter account in "
          "GaxHost"}));
    // The names in their quoted list form, every configured name kept (an empty one shows as "").
    std::vector<std::string> configured = row.all_api_key_envs();
    std::string list;
    for (const auto& n : configured) list += (list.empty() ? "\"" : ", \"") + n + "\"";
    co_return std::unexpected(InferenceError(error::RemoteFailed{
        row.provider, row.id, checked,
        "no API keys available for endpoint " + api->endpoint + " (checked env vars: [" + list + "])"}));
  }

  const bool streamed = settings_.stream && h.supports_streaming() && streams_at_same_address(api->protocol);
  protocol::ApiRequest api_request = std::move(*call.api_request);
  api_request.stream = streamed;
  const std::string model = api_request.model;
  const bool caching = api_request.cache_control;

  gax_http::Request proto;
  proto.method = "POST";
  proto.url = std::move(*url);
  proto.body = protocol::body_text(h.build_request_body(std::move(api_request)));
  if (bedrock) {
    auto parsed_url = gax_http::parse_url(proto.url);
    if (!parsed_url) co_return std::unexpected(failed("the Bedrock address is not an http or https address"));
    const gax_secrets::aws_sigv4::Headers to_sign = {{"host", host_header(*parsed_url)},
                                                     {"content-type", "application/json"}};
    auto [stamp, date] = aws_dates(clock_->system_now());
    gax_secrets::aws_sigv4::SigningInput in{api->endpoint, "bedrock", "POST", parsed_url->path, "", &to_sign,
                                            proto.body, stamp, date};
    // The client derives the Host header from the address, which is the value signed.
    for (auto& [name, value] : gax_secrets::aws_sigv4::signed_headers(*aws, in)) {
      if (name == "host") continue;
      const bool sensitive = name == "authorization" || name == "x-amz-security-token";
      proto.headers.push_back({std::move(name), std::move(value), sensitive});
    }
  } else {
    for (auto& [name, value] : h.auth_headers(key, *env_)) {
      const bool plain = name == "Content-Type" || name == "anthropic-version" || name == "anthropic-beta";
      proto.headers.push_back({std::move(name), std::move(value), !plain});
    }
  }
  if (streamed) proto.headers.push_back({"Accept", "text/event-stream", false});
  // The client's own limit; the phase bounds (or the caller's deadline) cut a request long before.
  proto.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteRequestLimit);
  proto.max_body = kMaxReplyBytes;
  // A keyed request never follows a redirect to another origin.
  proto.on_redirect = [](const gax_http::Url& from, const gax_http::Url& to) {
    return gax_http::same_origin(from, to) ? gax_http::RedirectVerdict::follow : gax_http::RedirectVerdict::refuse;
  };

  note_remote_call(row, api->protocol);
  gax_base::logger(gax_base::log_target::inference)
      ->debug("protocol handler request: url={} model={}", gax_http::redact_url(proto.url), model);
  // The caller's deadline, read again at every slice: it may be armed while the request runs.
  const auto deadline = [cell = call.deadline]() -> std::optional<RemoteDeadline> {
    return cell ? cell->current() : std::nullopt;
  };
  // Bedrock is one attempt under its own 300 s bound; the other protocols wait on the caller's
  // deadline when one is armed.
  const PhaseKeep keep = [deadline, bedrock, clock = clock_](RequestPhase, gax_base::Clock::Duration lasted) {
    const auto d = bedrock ? std::nullopt : deadline();
    if (!d) return lasted < kRemotePhaseBound;
    return d->remaining(*clock).count() > 0;
  };
  // The bound client is built once, on the blocking pool (the ladder reads the certificate store).
  std::shared_ptr<const gax_http::Client> client = client_;
  std::optional<std::string> degradation;
  if (settings_.bound_client) {
    const auto* built = settings_.bound_client->ready();
    if (built == nullptr) {
      auto build = [cell = settings_.bound_client]() { return &cell->get(); };
      built = co_await gax_async::spawn_blocking(std::move(build));
    }
    if (!*built) {
      report(false, false, 0, std::nullopt);
      co_return std::unexpected((*built).error());
    }
    client = (*built)->client;
    if ((*built)->degradation) degradation = (*built)->degradation->text();
  }
  // A client built to follow no redirects at all takes a 3xx reply as the final reply, so it
  // fails as that status rather than as a redirect error.
  if (client->limits().max_redirects == 0) {
    proto.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::stop; };
  }
  const auto first_attempt_at = clock_->monotonic_now();
  for (std::uint32_t attempt = 1;; ++attempt) {
    const bool last = bedrock || attempt >= settings_.max_attempts;
    std::unique_ptr<StreamState> state;
    gax_http::Request request = last ? std::move(proto) : proto;
    const auto started = clock_->monotonic_now();
    if (streamed) {
      state = std::make_unique<StreamState>(h);
      state->now = [c = clock_] { return c->monotonic_now(); };
      request.on_body = [s = state.get()](std::string_view chunk) {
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
    auto phased = co_await send_in_phases(client, std::move(request), clock_, keep, settings_.phase_observer);
    // Why this attempt is tried again: the reason of the notice, and the failure a last attempt reports.
    std::optional<std::string_view> retry_reason;
    std::optional<AttemptFailure> failure;
    std::optional<std::uint16_t> failed_status;
    if (!phased.reply && bedrock) {
      report(false, false, 0, std::nullopt);
      co_return std::unexpected(failed("Bedrock request timed out after " +
                                       std::to_string(kRemotePhaseBound.count()) + "s"));
    }
    if (!phased.reply) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - first_attempt_at);
      auto cut = phase_cut_error(deadline(), elapsed,
                                 phased.phase == RequestPhase::head ? "provider request" : "response body read");
      if (auto* terminal = std::get_if<InferenceError>(&cut)) {
        report(false, false, 0, std::nullopt);
        co_return std::unexpected(std::move(*terminal));
      }
      failure = std::move(std::get<AttemptFailure>(cut));
      retry_reason = "transport";
    } else if (!*phased.reply) {
      gax_http::Error err = phased.reply->error();
      err.message = redact_key(protocol::strip_url_queries(err.message), key);
      failure = transport_attempt_error(err.after_headers ? "read body" : "HTTP error", err, degradation);
      if (bedrock && err.after_headers) failure->error = failed("read Bedrock body: " + error_chain(err.message));
      retry_reason = "transport";
    } else if (const auto& reply = **phased.reply; reply.status < 200 || reply.status > 299) {
      std::string_view body = streamed ? std::string_view(state->head) : std::string_view(reply.body);
      std::string text = api_returned_text(reply.status, body, key, settings_.error_body_excerpt);
      if (bedrock && text.starts_with("API returned ")) text = "Bedrock returned " + text.substr(13);
      if ((reply.status == 401 || reply.status == 402 || reply.status == 403) && !bedrock) {
        // The provider refused the key or the account: another attempt would be refused too.
        report(false, false, 0, std::nullopt);
        co_return std::unexpected(InferenceError(error::AccountRejected{
            row.provider, account_error_message(api->protocol, reply.status),
            static_cast<std::uint16_t>(reply.status)}));
      }
      failure = AttemptFailure{failed(std::move(text)), transient_status(reply.status)};
      if (api->protocol == ApiProtocol::OpenRouter && !transient_status(reply.status))
        failure->error = openrouter_http_error(reply.status, body, model);
      failed_status = static_cast<std::uint16_t>(reply.status);
      retry_reason = "http_status";
      if (!failure->retryable || last) report(false, rate_limited_reply(reply.status, body), 0, std::nullopt);
    }
    if (failure) {
      if (!failure->retryable) {
        report(false, false, 0, std::nullopt);
        co_return std::unexpected(std::move(failure->error));
      }
      if (last) {
        report(false, false, 0, std::nullopt);
        // Bedrock's one attempt keeps its own text.
        if (failed_status && bedrock) co_return std::unexpected(std::move(failure->error));
        const auto* f = failure->error.get_if<error::InferenceFailed>();
        std::string message = f ? f->text : failure->error.message();
        if (failed_status && api->protocol == ApiProtocol::OpenRouter)
          message = "OpenRouter upstream failed after " + std::to_string(attempt) + " attempts";
        co_return std::unexpected(InferenceError(error::TransientRemote{std::move(message), failed_status}));
      }
      const auto backoff = settings_.backoff_unit * attempt;
      if (auto refused = deadline_permits_retry(deadline(), backoff, *clock_)) {
        report(false, false, 0, std::nullopt);
        co_return std::unexpected(std::move(*refused));
      }
      // The wake-up is fixed before the observer hears of it, so a test that moves the clock on
      // the notice cannot move it past an unset wake-up.
      const auto wake_at = clock_->monotonic_now() + backoff;
      gax_base::logger(gax_base::log_target::inference)
          ->info("retrying remote request to {} (attempt {}): {}", row.provider, attempt + 1, failure->error.message());
      if (call.retry_observer && *call.retry_observer)
        (*call.retry_observer)(InferenceRetryProgress{row.id, *retry_reason,
                                                      static_cast<std::uint64_t>(backoff.count()), attempt + 1});
      co_await gax_async::sleep_until(*clock_, wake_at, gax_async::CancellationToken());
      continue;
    }
    const gax_http::Response& reply = **phased.reply;

    const auto latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic_now() - started).count());
    if (!streamed || state->whole) {
      auto parsed = h.parse_response(streamed ? state->body : reply.body);
      if (!parsed) {
        report(false, false, 0, std::nullopt);
        co_return std::unexpected(std::move(parsed.error()));
      }
      auto out = outcome_from_response(std::move(*parsed));
      if (caching) note_uncached(out, model);
      report(true, false, latency_ms, out.usage);
      complete_done_calls(out);
      co_return out;
    }
    state->decoder.finish();
    if (state->error || !state->ended) report(false, false, 0, std::nullopt);
    if (state->error) {
      std::string message = redact_key(protocol::strip_url_queries(*state->error), key);
      if (auto tags = stream::content_refusal_tags(message))
        co_return std::unexpected(
            InferenceError(error::ContentRefused{row.provider, std::move(message), tags->type, tags->code}));
      co_return std::unexpected(failed(row.provider + " stream error: " + message));
    }
    if (!state->ended)
      co_return std::unexpected(failed("the " + std::string(h.protocol_name()) +
                                       " event stream ended before the reply was complete"));
    const bool items = api->protocol == ApiProtocol::OpenAiResponses;
    auto acc = items ? std::move(state->acc).finish_with_provider_output_items() : std::move(state->acc).finish_with_usage();
    protocol::ApiResponse r;
    r.usage = acc.usage;
    r.text = std::move(acc.text);
    r.tool_calls = std::move(acc.tool_calls);
    r.output_items = std::move(acc.output_items);
    r.finish_reason = std::move(acc.finish_reason);
    r.thinking = std::move(acc.thinking);
    h.finish_streamed_reply(r);
    auto out = outcome_from_response(std::move(r));
    if (caching) note_uncached(out, model);
    if (state->first_token)
      out.ttft_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(state->first_token_at - started).count());
    report(true, false, latency_ms, out.usage);
    complete_done_calls(out);
    co_return out;
  }
}

}  // namespace gax_inference
