#include "gax_inference/engine/http_remote.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include "gax_base/log_format.hpp"

#include "gax_async/runtime.hpp"
#include "gax_base/log.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/protocol/internal/address.hpp"
#include "gax_json/json.hpp"
#include "gax_inference/protocol/bedrock.hpp"
#include "gax_inference/protocol/google.hpp"
#include "gax_inference/protocol/internal/openai.hpp"
#include "gax_inference/protocol/sse.hpp"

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

bool transient_status(int status) { return status == 502 || status == 503 || status == 504; }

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
void note_uncached(const GenerationOutcome& out) {
  if (out.usage && (out.usage->cache_read_input_tokens != 0 || out.usage->cache_write_input_tokens != 0)) return;
  gax_base::logger(gax_base::log_target::inference)
      ->debug("prompt caching requested but nothing was cached (read=0, write=0) \u2014 prompt likely below the "
              "model's minimum cacheable length, or the cached prefix changed between requests");
}

}  // namespace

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
    case ApiProtocol::Bedrock:
      return std::unexpected(InferenceError(error::ModeNotImplemented{
          "bedrock-converse", "bedrock",
          "AWS Signature Version 4 request signing is not available in this build; route to another provider"}));
  }
  if (!gax_http::parse_url(url)) return std::unexpected(failed("the row's endpoint is not an http or https address"));
  return url;
}

HttpRemoteBackend::HttpRemoteBackend(std::shared_ptr<const gax_http::Client> client,
                                     std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock,
                                     HttpRemoteSettings settings, AsyncSleep sleep)
    : client_(std::move(client)), env_(std::move(env)), clock_(std::move(clock)), settings_(settings),
      sleep_(std::move(sleep)) {
  if (settings_.max_attempts == 0) settings_.max_attempts = 1;
}

Task<std::expected<GenerationOutcome, InferenceError>> HttpRemoteBackend::generate(
    const std::optional<gax_context::WorkContext>& work_context, RemoteCall call) {
  (void)work_context;  // endpoints and keys of a work context are not distinguished yet
  if (!call.row || !call.handler || !call.api_request)
    co_return std::unexpected(failed("the HTTP back-end serves rows with a wire protocol only"));
  const ModelSchema& row = *call.row;
  const auto* api = std::get_if<source::RemoteApi>(&row.source);
  if (!api) co_return std::unexpected(failed("the HTTP back-end serves remote API rows only; `" + row.id + "` is not one"));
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

  auto url = remote_request_url(*api, call.api_request->model);
  if (!url) co_return std::unexpected(std::move(url.error()));

  std::string key;
  std::vector<std::string> checked;
  for (const auto& name : row.all_api_key_envs()) {
    if (name.empty()) continue;
    checked.push_back(name);
    if (auto v = env_->get(name); v && !is_blank(*v)) {
      key = std::move(*v);
      break;
    }
  }
  if (key.empty()) {
    std::string list;
    for (const auto& n : checked) list += (list.empty() ? "" : ", ") + n;
    co_return std::unexpected(InferenceError(error::RemoteFailed{
        row.provider, row.id, checked,
        "no API key for " + row.provider + " model " + row.id + (list.empty() ? "" : " (checked " + list + ")")}));
  }

  const bool streamed = settings_.stream && h.supports_streaming() && streams_at_same_address(api->protocol);
  protocol::ApiRequest api_request = std::move(*call.api_request);
  api_request.stream = streamed;
  const std::string model = api_request.model;
  const bool caching = api_request.cache_control;

  gax_http::Request proto;
  proto.method = "POST";
  proto.url = std::move(*url);
  for (auto& [name, value] : h.auth_headers(key, *env_)) {
    const bool plain = name == "Content-Type" || name == "anthropic-version" || name == "anthropic-beta";
    proto.headers.push_back({std::move(name), std::move(value), !plain});
  }
  if (streamed) proto.headers.push_back({"Accept", "text/event-stream", false});
  proto.body = protocol::body_text(h.build_request_body(std::move(api_request)));
  proto.timeout = settings_.timeout;
  proto.max_body = kMaxReplyBytes;
  // A keyed request never follows a redirect to another origin.
  proto.on_redirect = [](const gax_http::Url& from, const gax_http::Url& to) {
    return gax_http::same_origin(from, to) ? gax_http::RedirectVerdict::follow : gax_http::RedirectVerdict::refuse;
  };

  for (std::uint32_t attempt = 1;; ++attempt) {
    const bool last = attempt >= settings_.max_attempts;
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
    auto reply = co_await client_->send(std::move(request));
    std::optional<std::string> retry_reason;
    if (!reply) {
      std::string text = redact_key(protocol::strip_url_queries(reply.error().message), key);
      if (reply.error().kind == gax_http::ErrorKind::connect && !last) {
        retry_reason = std::move(text);
      } else {
        co_return std::unexpected(failed("request to " + row.provider + " failed: " + text));
      }
    } else if (reply->status < 200 || reply->status > 299) {
      std::string_view body = streamed ? std::string_view(state->head) : std::string_view(reply->body);
      std::string text = api_returned_text(reply->status, body, key, settings_.error_body_excerpt);
      if (transient_status(reply->status) && !last)
        retry_reason = std::move(text);
      else
        co_return std::unexpected(failed(std::move(text)));
    }
    if (retry_reason) {
      gax_base::logger(gax_base::log_target::inference)->info("retrying remote request to {} (attempt {}): {}", row.provider,
                                              attempt + 1, *retry_reason);
      if (call.retry_observer && *call.retry_observer)
        (*call.retry_observer)(InferenceRetryProgress{model, attempt + 1, *retry_reason});
      co_await sleep_with(sleep_, settings_.retry_delay);
      continue;
    }

    if (!streamed || state->whole) {
      auto parsed = h.parse_response(streamed ? state->body : reply->body);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      auto out = outcome_from_response(std::move(*parsed));
      if (caching) note_uncached(out);
      co_return out;
    }
    state->decoder.finish();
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
    if (caching) note_uncached(out);
    if (state->first_token)
      out.ttft_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(state->first_token_at - started).count());
    co_return out;
  }
}

}  // namespace gax_inference
