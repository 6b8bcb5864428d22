#include "gax_inference/engine/codex_remote.hpp"

#include <algorithm>
#include <variant>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_auth/codex.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_base/charset.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_inference/engine/maker_inference.hpp"
#include "gax_inference/engine/phased_send.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {
namespace {

using gax_json::Array;
using gax_json::Object;
using gax_json::Value;

constexpr std::string_view kCodexProvider = "openai-codex";

InferenceError codex_failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

// The subscription's usage limit, its reset named when the reply names it.
InferenceError codex_usage_limit_error(const std::optional<std::string>& hint) {
  return InferenceError(error::AccountRejected{std::string(kCodexProvider),
                                               "ChatGPT subscription usage limit reached" +
                                                   (hint ? " (" + *hint + ")" : std::string()) +
                                                   "; wait for the reset or choose another model",
                                               429});
}

std::string codex_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// What a 2xx reply's event stream ends in: the folded answer, or the failure its last error event
// tells, ended as the whole reply of its status ends (a usage limit as the subscription's); none
// when that failure is a refused sign-in (a 401), which the caller renews as a whole 401's.
std::optional<std::expected<protocol::ApiResponse, InferenceError>> codex_stream_result(std::string_view text,
                                                                                        const CodexSecrets& secrets) {
  using R = std::expected<protocol::ApiResponse, InferenceError>;
  auto parsed = parse_tindlow_responses_sse(text);
  stream::StreamAccumulator acc;
  std::optional<stream::Error> last_error;
  for (auto& e : parsed.events) {
    if (auto* err = std::get_if<stream::Error>(&e)) {
      last_error = *err;
    } else if (auto* fin = std::get_if<stream::FinishReason>(&e)) {
      fin->reason = secrets.redact(fin->reason);
    }
    acc.push(std::move(e));
  }
  auto folded = std::move(acc).finish_with_provider_output_items();
  if (last_error) {
    InferenceError failure = stream_event_failure(kCodexProvider, "openai-codex stream error: ", *last_error,
                                                  secrets.list(), ServiceCodes::codex);
    const auto status = failure.status();
    const auto& said = last_error->service;
    if (status == std::optional<std::uint16_t>(429) && said &&
        std::any_of(said->codes.begin(), said->codes.end(), names_codex_usage_limit))
      return R(std::unexpected(codex_usage_limit_error(std::nullopt)));
    if (status == std::optional<std::uint16_t>(401)) return std::nullopt;
    return R(std::unexpected(std::move(failure)));
  }
  if (!parsed.completed)
    return R(std::unexpected(codex_failed("openai-codex stream ended without response.completed")));
  if (folded.text.empty() && folded.tool_calls.empty())
    return R(std::unexpected(
        codex_failed("openai-codex returned no content (" + gax_http::reply_size_text(text.size()) + ")")));
  protocol::ApiResponse r;
  r.usage = std::move(folded.usage);
  r.text = std::move(folded.text);
  r.tool_calls = std::move(folded.tool_calls);
  r.output_items = std::move(folded.output_items);
  r.finish_reason = std::move(folded.finish_reason);
  r.thinking = std::move(folded.thinking);
  return R(std::move(r));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> codex_headers(std::string_view access_token,
                                                               std::string_view account_id) {
  return {{"authorization", "Bearer " + std::string(access_token)},
          {"chatgpt-account-id", std::string(account_id)},
          {"originator", "gax"},
          {"OpenAI-Beta", "responses=experimental"},
          {"accept", "text/event-stream"},
          {"content-type", "application/json"}};
}

std::expected<CodexUrlAndBody, InferenceError> codex_url_and_body(const ModelSchema& row,
                                                                  const protocol::ApiRequest& request,
                                                                  std::string_view default_base) {
  auto items = tindlow_input_items(std::nullopt, request.messages);
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return std::unexpected(codex_failed("openai-codex: empty prompt"));
  const auto* src = std::get_if<source::Proprietary>(&row.source);
  if (!src) return std::unexpected(codex_failed("openai-codex requests require a proprietary model source"));
  std::string base = gax_base::trim_ascii(src->endpoint).empty() ? std::string(default_base) : src->endpoint;
  base.resize(gax_base::trim_trailing_slashes(base).size());
  std::string_view path = src->protocol.chat_path.empty() ? std::string_view("/codex/responses")
                                                          : std::string_view(src->protocol.chat_path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  std::string model = row.id.size() > 12 && row.id.starts_with("openai-codex/") ? row.id.substr(13) : row.name;
  std::optional<std::string> effort;
  if (auto colon = model.rfind(':'); colon != std::string::npos) {
    const std::string suffix = model.substr(colon + 1);
    if (suffix == "low" || suffix == "high" || suffix == "xhigh" || suffix == "medium" || suffix == "minimal") {
      effort = suffix;
      model.resize(colon);
    } else if (suffix == "latest") {
      model.resize(colon);
    }
  }
  Object body;
  body["include"] = Array{Value("reasoning.encrypted_content")};
  Array input;
  for (auto& i : *items) input.push_back(std::move(i));
  body["input"] = std::move(input);
  const std::string_view instructions = request.system ? gax_base::trim_ascii(*request.system) : std::string_view();
  body["instructions"] = instructions.empty() ? std::string_view("You are a helpful assistant.") : instructions;
  body["model"] = model;
  if (request.parallel_tool_calls) body["parallel_tool_calls"] = *request.parallel_tool_calls;
  if (effort) {
    Object reasoning;
    reasoning["effort"] = *effort;
    reasoning["summary"] = "auto";
    body["reasoning"] = std::move(reasoning);
  }
  body["store"] = false;
  body["stream"] = true;
  if (request.tools && !request.tools->empty()) {
    if (request.tool_choice) {
      const std::string& choice = *request.tool_choice;
      if (choice == "auto" || choice == "none" || choice == "required") {
        body["tool_choice"] = choice;
      } else {
        Object named;
        named["name"] = choice;
        named["type"] = "function";
        body["tool_choice"] = std::move(named);
      }
    }
    Array tools;
    for (const auto& t : *request.tools) tools.push_back(t);
    body["tools"] = std::move(tools);
  }
  return CodexUrlAndBody{base + "/" + std::string(path), std::move(body)};
}

InferenceError codex_signed_out_error(const std::string& model, std::string_view detail) {
  return InferenceError(error::MissingProprietaryCredential{
      std::string(kCodexProvider),
      model,
      std::string(detail) + "; sign in with `gax auth login --provider openai-codex`",
      ProprietaryCredentialReason::SignedOut,
      {}});
}

CodexRemote::CodexRemote(std::shared_ptr<const gax_http::Client> client,
                         std::shared_ptr<gax_auth::CodexCredentials> credentials,
                         std::shared_ptr<gax_base::Clock> clock, CodexRemoteSettings settings)
    : client_(std::move(client)),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)),
      settings_(std::move(settings)) {}

Task<std::expected<protocol::ApiResponse, InferenceError>> CodexRemote::request(
    const ModelSchema& row, protocol::ApiRequest request, const RetryObserver* observer,
    std::shared_ptr<const RemoteDeadlineCell> deadline) {
  using R = std::expected<protocol::ApiResponse, InferenceError>;
  using Use = std::optional<std::pair<std::string, std::string>>;
  auto built = codex_url_and_body(row, request, settings_.default_base);
  if (!built) co_return R(std::unexpected(std::move(built.error())));
  // The token goes nowhere but https (http only to loopback), without user-info, query or fragment.
  if (auto slash = built->url.rfind('/'); slash != std::string::npos) {
    if (auto allowed = gax_auth::token_base(std::string_view(built->url).substr(0, slash)); !allowed)
      co_return R(std::unexpected(codex_failed("refusing to send the ChatGPT sign-in: " + allowed.error())));
  }
  if (built->url.find_first_of("?#") != std::string::npos)
    co_return R(
        std::unexpected(codex_failed("refusing to send the ChatGPT sign-in: the address carries a query or "
                                     "fragment")));
  const std::string body = gax_json::write(built->body);

  auto now_secs = [clock = clock_]() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  };
  // The stored sign-in, renewed first when it expires within the margin.
  Use use;
  if (credentials_) {
    auto load = [creds = credentials_](std::stop_token) { return creds->load(); };
    auto stored = co_await gax_async::spawn_blocking(std::move(load));
    if (stored && *stored && !(*stored)->needs_sign_in) {
      const std::uint64_t now = now_secs();
      const auto ahead = static_cast<std::uint64_t>(settings_.refresh_ahead.count());
      const std::uint64_t horizon = now > UINT64_MAX - ahead ? UINT64_MAX : now + ahead;
      if (horizon >= (*stored)->expires_at) {
        auto renewed = co_await credentials_->refresh(**stored, now, true);
        if (renewed) use = std::move(*renewed);
      } else {
        use = std::make_pair((*stored)->access_token, (*stored)->account_id);
      }
    }
  }
  if (!use)
    co_return R(std::unexpected(codex_signed_out_error(row.id, "no ChatGPT subscription credential is stored")));
  // The account id travels beside the bearer but is an identifier, no secret: only the bearer is
  // looked for in what the back-end answers.
  CodexSecrets secrets;
  secrets.remember(use->first);
  bool refreshed = false;
  for (std::uint32_t attempt = 1;;) {
    gax_base::logger(gax_base::log_target::inference)
        ->debug("sending openai-codex request: url={} model={}", gax_http::redact_url(built->url), row.id);
    gax_http::Request post;
    post.method = "POST";
    post.url = built->url;
    for (auto& [name, value] : codex_headers(use->first, use->second)) {
      const bool secret = name == "authorization" || name == "chatgpt-account-id";
      post.headers.push_back({std::move(name), std::move(value), secret});
    }
    post.body = body;
    // The client's own limit; the two phase bounds cut a send long before it.
    post.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteRequestLimit);
    post.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::refuse; };
    auto phased = co_await send_in_phases(client_, std::move(post), clock_, phase_bound(settings_.phase_timeout),
                                          settings_.phase_observer);
    if (!phased.reply)
      co_return R(std::unexpected(
          codex_failed("openai-codex request timed out after " + codex_limit_text(settings_.phase_timeout))));
    auto& reply = *phased.reply;
    if (!reply) {
      gax_http::Error err = reply.error();
      err.message = secrets.redact(err.message);
      co_return R(std::unexpected(request_error("openai-codex HTTP error", err)));
    }
    // The body as text, by the charset the reply declares (undecodable bytes become U+FFFD).
    const std::string text = gax_base::decode_body(reply->body, reply->header("content-type").value_or(""));
    using K = CodexHttpFailure::Kind;
    CodexHttpFailure failure{K::Unauthorized, {}, 401};
    SaidText shown;
    if (reply->status >= 200 && reply->status <= 299) {
      // Answered unless the stream's error event refused the sign-in: renewed as a whole 401 is.
      auto answered = codex_stream_result(text, secrets);
      if (answered) co_return std::move(*answered);
    } else {
      // The back-end's own error code and message, the bearer and the account taken out (a body of
      // any other shape is told by its size), read once with the status its codes refine, which
      // the verdicts read.
      FailedReply read = read_failed_reply(reply->status, text, ServiceCodes::codex, secrets.list());
      failure = classify_codex_failure(read.status, text);
      shown = std::move(read.shown);
    }
    switch (failure.kind) {
      case K::UsageLimit:
        co_return R(std::unexpected(
            codex_usage_limit_error(failure.hint ? std::optional(secrets.redact(*failure.hint)) : std::nullopt)));
      case K::Fatal:
        co_return R(std::unexpected(reply_failed(
            failure.status,
            joined("openai-codex request failed: HTTP " + gax_http::status_text(reply->status) + ": ", shown))));
      case K::Retryable: {
        if (attempt >= 3)
          co_return R(std::unexpected(
              reply_failed(failure.status, joined("openai-codex failed after " + std::to_string(attempt) +
                                                      " attempts: HTTP " + gax_http::status_text(reply->status) + ": ",
                                                  shown))));
        const auto delay = settings_.retry_unit * attempt;
        if (auto refused = deadline_permits_retry(deadline ? deadline->current() : std::nullopt, delay, *clock_))
          co_return R(std::unexpected(std::move(*refused)));
        // Fixed before the notice: a test that moves the clock on the notice finds the wake-up set.
        const auto wake_at = clock_->monotonic_now() + delay;
        if (observer && *observer)
          (*observer)(
              InferenceRetryProgress{row.id, "http_status", static_cast<std::uint64_t>(delay.count()), attempt + 1});
        co_await gax_async::sleep_until(*clock_, wake_at, gax_async::CancellationToken());
        ++attempt;
        continue;
      }
      case K::Unauthorized: {
        // A refused sign-in (a 401, whole or told by the stream's event): renewed once, then the
        // request sent again; a second refusal, or no renewal, is a signed-out credential.
        if (refreshed || !credentials_)
          co_return R(std::unexpected(codex_signed_out_error(row.id, "the ChatGPT sign-in was rejected")));
        refreshed = true;
        auto renewed = co_await credentials_->force_refresh(now_secs());
        if (!renewed || !*renewed)
          co_return R(std::unexpected(codex_signed_out_error(row.id, "the ChatGPT sign-in was rejected")));
        use = std::move(**renewed);
        secrets.remember(use->first);
        continue;
      }
    }
  }
}

}  // namespace gax_inference
