// Subscription (Codex) requests through the HTTP back-end against a loopback server playing both
// the ChatGPT back-end API and the OpenAI authentication server, with the sign-in record in an
// in-memory secret store; the request's pieces (URL, body, classification, masking) as tables.
#include "gax_inference/engine/codex_remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "gax_auth/codex.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_inference/internal/verdicts_test_support.hpp"
#include "gax_json/json.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace codex_remote_test {

using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

std::string failure_text(const InferenceError& e) {
  if (const auto* f = e.get_if<error::InferenceFailed>()) return f->text;
  if (const auto* m = e.get_if<error::MissingProprietaryCredential>()) return m->detail;
  if (const auto* a = e.get_if<error::AccountRejected>()) return a->message;
  return e.message();
}

ModelSchema codex_row(std::string id, std::string name, std::string endpoint = "", std::string chat_path = "") {
  auto r = testing::remote_row(std::move(id), "openai-codex");
  r.name = std::move(name);
  ProprietaryProtocol p;
  p.chat_path = std::move(chat_path);
  r.source = source::Proprietary{"OpenAI-Codex", std::move(endpoint), auth::ChatGptSubscription{}, p};
  return r;
}

protocol::ApiRequest ask(std::string_view messages_json = R"([{"role":"user","content":"hi"}])") {
  protocol::ApiRequest r;
  r.model = "m";
  auto v = gax_json::parse(messages_json);
  for (const auto& m : v->as_array()) r.messages.push_back(m);
  return r;
}

TEST(CodexUrlAndBody, ModelEffortBaseAndPath) {
  struct Case {
    const char* id;
    const char* name;
    const char* endpoint;
    const char* path;
    const char* want_url;
    const char* want_model;
    const char* want_reasoning;  // null: absent
  };
  const Case cases[] = {
      {"openai-codex/gpt-5:high", "n", "", "", "https://chat.example/api/codex/responses", "gpt-5",
       R"({"effort":"high","summary":"auto"})"},
      {"openai-codex/gpt-5:latest", "n", "  ", "", "https://chat.example/api/codex/responses", "gpt-5", nullptr},
      {"openai-codex/gpt-5:beta", "n", "https://other.example//", "//v2/resp", "https://other.example/v2/resp",
       "gpt-5:beta", nullptr},
      {"openai-codex", "named", "", "", "https://chat.example/api/codex/responses", "named", nullptr},
      {"plain-id", "row-name:minimal", "", "", "https://chat.example/api/codex/responses", "row-name",
       R"({"effort":"minimal","summary":"auto"})"},
  };
  for (const auto& c : cases) {
    auto built = codex_url_and_body(codex_row(c.id, c.name, c.endpoint, c.path), ask(), "https://chat.example/api/");
    ASSERT_TRUE(built) << c.id;
    EXPECT_EQ(built->url, c.want_url) << c.id;
    const auto& o = built->body.as_object();
    EXPECT_EQ(o.at("model").as_string(), c.want_model) << c.id;
    if (c.want_reasoning)
      EXPECT_EQ(gax_json::write(o.at("reasoning")), c.want_reasoning) << c.id;
    else
      EXPECT_FALSE(o.contains("reasoning")) << c.id;
    EXPECT_TRUE(o.at("stream").as_bool());
    EXPECT_FALSE(o.at("store").as_bool());
  }
}

TEST(CodexUrlAndBody, InstructionsToolsAndRefusals) {
  auto req = ask();
  req.system = "   ";
  req.tool_choice = "auto";
  auto built = codex_url_and_body(codex_row("openai-codex/x", "x"), req, "https://c.example");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->body.as_object().at("instructions").as_string(), "You are a helpful assistant.");
  EXPECT_FALSE(built->body.as_object().contains("tool_choice"));

  req.system = "  be terse ";
  req.tools = std::vector<gax_json::Value>{*gax_json::parse(R"({"type":"function","name":"lookup"})")};
  req.tool_choice = "lookup";
  req.parallel_tool_calls = false;
  built = codex_url_and_body(codex_row("openai-codex/x", "x"), req, "https://c.example");
  ASSERT_TRUE(built);
  const auto& o = built->body.as_object();
  EXPECT_EQ(o.at("instructions").as_string(), "be terse");
  EXPECT_EQ(gax_json::write(o.at("tool_choice")), R"({"name":"lookup","type":"function"})");
  EXPECT_FALSE(o.at("parallel_tool_calls").as_bool());

  auto empty = codex_url_and_body(codex_row("openai-codex/x", "x"), ask(R"([{"role":"assistant","content":""}])"),
                                  "https://c.example");
  ASSERT_FALSE(empty);
  EXPECT_EQ(failure_text(empty.error()), "openai-codex: empty prompt");
  auto not_proprietary = codex_url_and_body(testing::remote_row("r"), ask(), "https://c.example");
  ASSERT_FALSE(not_proprietary);
  EXPECT_EQ(failure_text(not_proprietary.error()), "openai-codex requests require a proprietary model source");
}

// By the status the failure's verdicts read: the reply's, refined by the back-end's codes as every
// protocol's are (a usage limit is its 429, whatever the status).
TEST(CodexHttpFailure, Classification) {
  using K = CodexHttpFailure::Kind;
  struct Case {
    int status;
    const char* body;
    CodexHttpFailure want;
  };
  const Case cases[] = {
      {503, "", {K::Retryable, {}, 503}},
      {529, "", {K::Retryable, {}, 529}},
      {429, "slow down", {K::Retryable, {}, 429}},
      // The type or code names the limit; words of the message or the body never do.
      {429, R"({"error":{"code":"usage_limit_reached","message":"x"}})", {K::UsageLimit, {}, 429}},
      {429, R"({"error":{"type":"Monthly_Limit_Reached"}})", {K::UsageLimit, {}, 429}},
      {429, R"({"error":{"type":"plan_limit"}})", {K::UsageLimit, {}, 429}},
      {429, "Your MONTHLY Limit is spent", {K::Retryable, {}, 429}},
      {429, "usage_limit_reached", {K::Retryable, {}, 429}},
      {429,
       R"({"error":{"type":"rate_limit_exceeded","message":"You hit your usage limit, monthly limit or plan limit"}})",
       {K::Retryable, {}, 429}},
      {429, R"({"detail":"usage_limit_reached"})", {K::Retryable, {}, 429}},
      {429, R"({"error":{"type":"rate_limit_exceeded"},"note":"usage_limit_reached"})", {K::Retryable, {}, 429}},
      // The code decides over the status it disagrees with, as a stream's event naming it does.
      {400, R"({"error":{"type":"usage_limit_reached"}})", {K::UsageLimit, {}, 429}},
      {400, R"({"error":{"type":"invalid_request_error","code":"invalid_api_key"}})", {K::Unauthorized, {}, 401}},
      {503, R"({"error":{"type":"invalid_request_error","code":"invalid_prompt"}})", {K::Fatal, {}, 400}},
      {400, R"({"error":{"type":"rate_limit_exceeded"}})", {K::Retryable, {}, 429}},
      // A category yields to the status: a 401 of type invalid_request_error is a refused sign-in.
      {401, R"({"error":{"type":"invalid_request_error","message":"x"}})", {K::Unauthorized, {}, 401}},
      {429,
       R"({"error":{"type":"usage_limit_reached","resets_in_seconds":61}})",
       {K::UsageLimit, "resets in 2 minutes", 429}},
      {429,
       R"({"error":{"type":"usage_limit_reached","resets_in_seconds":0}})",
       {K::UsageLimit, "resets in 0 minutes", 429}},
      {429,
       R"({"error":{"type":"usage_limit","resets_in_seconds":1.5,"resets_at":"2026-05-01T12:00:00Z"}})",
       {K::UsageLimit, "resets at 2026-05-01T12:00:00Z", 429}},
      // A reset time that is not a time is not shown: the reply may carry a credential.
      {429, R"({"error":{"type":"usage_limit","resets_at":"sk-live-4f9a8b7c6d5e"}})", {K::UsageLimit, {}, 429}},
      {429, R"({"error":{"type":"usage_limit","resets_at":"noon"}})", {K::UsageLimit, {}, 429}},
      {429, R"({"error":{"type":"usage_limit","resets_in_seconds":-3}})", {K::UsageLimit, {}, 429}},
      {401, "", {K::Unauthorized, {}, 401}},
      {501, "", {K::Fatal, {}, 501}},
      {505, "", {K::Fatal, {}, 505}},
  };
  for (const auto& c : cases) {
    const auto got = classify_codex_http_failure(c.status, c.body);
    EXPECT_EQ(got.kind, c.want.kind) << c.status << c.body;
    EXPECT_EQ(got.hint, c.want.hint) << c.status << c.body;
    EXPECT_EQ(got.status, c.want.status) << c.status << c.body;
  }
}

TEST(CodexSecrets, MasksSecretsBearersAndThreePartTokens) {
  CodexSecrets s;
  s.remember("tok-abc");
  s.remember("tok-abc");
  s.remember("");
  EXPECT_EQ(s.list().size(), 1u);
  EXPECT_EQ(s.redact("token tok-abc for acct-9"), "token [REDACTED] for acct-9");
  EXPECT_EQ(s.redact("sent Bearer xyz123 and Bearer "), "sent Bearer [REDACTED] and Bearer [REDACTED]");
  EXPECT_EQ(s.redact("jwt eyJhb.cd-e.f_g end"), "jwt [REDACTED] end");
  EXPECT_EQ(s.redact("two eyJhb.cde only"), "two eyJhb.cde only");
  // Longest first: a secret containing a shorter one is masked whole.
  CodexSecrets nested;
  nested.remember("abc");
  nested.remember("xxabcxx");
  EXPECT_EQ(nested.redact("xxabcxx abc"), "[REDACTED] [REDACTED]");
}

// ----- Whole requests ------------------------------------------------------------------------------

constexpr const char* kOrigin = "https://api.example.org";

std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// An access token whose claims name the account.
std::string access_token(std::string_view account, std::string_view salt) {
  return "h." +
         b64url(std::string(R"({")") + kOrigin + R"(/auth":{"chatgpt_account_id":")" + std::string(account) +
                R"("},"n":")" + std::string(salt) + R"("})") +
         ".s";
}

const std::string kDone =
    "event: response.output_text.delta\ndata: {\"delta\":\"4\"}\n\n"
    "event: response.completed\ndata: {\"response\":{\"status\":\"completed\"}}\n\n";

HttpReply sse(std::string text) {
  HttpReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::move(text);
  return r;
}

struct CodexPath : ::testing::Test {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::mutex mu;
  std::vector<HttpReply> replies;  // the responses endpoint's, in order; the last repeats
  HttpReply token_reply = HttpReply::text(500, "down");
  LoopbackHttpServer server{[this](const HttpRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/oauth/token") return token_reply;
    HttpReply out = replies.front();
    if (replies.size() > 1) replies.erase(replies.begin());
    return out;
  }};
  std::vector<InferenceRetryProgress> notices;
  std::shared_ptr<RemoteDeadlineCell> deadline;
  PhaseObserver phase_observer;
  const std::string first_token = access_token("acct-1", "one");

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  }
  void store_record(std::uint64_t expires_at, bool needs_sign_in = false) {
    store->set("gax", std::string(gax_auth::kCodexKey),
               gax_auth::write_codex_credential(
                   gax_auth::CodexCredential{first_token, "rt-1", expires_at, "acct-1", std::nullopt, needs_sign_in}));
  }
  void reply_with(std::vector<HttpReply> r) {
    std::lock_guard lock(mu);
    replies = std::move(r);
  }
  std::vector<HttpRequest> sent() const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path == "/codex/responses") out.push_back(r);
    return out;
  }
  std::expected<GenerationOutcome, InferenceError> run() {
    auto client = gax_http::make_client();
    EXPECT_TRUE(client.has_value());
    gax_auth::CodexSettings cs;
    cs.lookup = std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
        std::make_shared<gax_home::MapEnv>(), tmp.path(), gax_secrets::SecretStore(store), {}, {}});
    cs.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
    cs.lock_dir = tmp.path();
    cs.auth_base = server.url("/");
    cs.api_origin = kOrigin;
    cs.client_id = "client-test";
    CodexRemoteSettings settings;
    settings.default_base = server.url("");
    settings.phase_observer = phase_observer;
    auto codex =
        std::make_shared<CodexRemote>(*client, std::make_shared<gax_auth::CodexCredentials>(cs), clock, settings);
    HttpRemoteBackend backend(*client, testing::env_from({}), clock, {}, {}, {}, {}, codex);
    auto row = codex_row("openai-codex/gpt-5:high", "gpt-5");
    GenerateRequest req;
    req.prompt = "hi";
    // The wait that follows a notice passes at once: the clock moves by it here.
    RetryObserver observer = [this](const InferenceRetryProgress& p) {
      notices.push_back(p);
      clock->advance(std::chrono::milliseconds(p.delay_ms));
    };
    RemoteCall call;
    call.deadline = deadline;
    call.row = &row;
    call.request = &req;
    call.handler = &protocol::openai_responses_handler();
    call.api_request = ask(R"([{"role":"user","content":"What is 2+2?"}])");
    call.retry_observer = &observer;
    return gax_async::block_on(backend.generate(std::nullopt, std::move(call)));
  }
};

TEST_F(CodexPath, StoredSignInAnswersWithItsAccount) {
  store_record(now() + 3600);
  reply_with({sse(kDone)});
  auto out = run();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "4");
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].header("authorization").value_or(""), "Bearer " + first_token);
  EXPECT_EQ(s[0].header("chatgpt-account-id").value_or(""), "acct-1");
  EXPECT_EQ(s[0].header("originator").value_or(""), "gax");
  EXPECT_EQ(s[0].header("OpenAI-Beta").value_or(""), "responses=experimental");
  auto body = gax_json::parse(s[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_object().at("model").as_string(), "gpt-5");
}

TEST_F(CodexPath, NoUsableSignInFailsBeforeSending) {
  reply_with({sse(kDone)});
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(failure_text(none.error()),
            "no ChatGPT subscription credential is stored; sign in with `gax auth login --provider openai-codex`");
  store_record(now() + 3600, true);
  auto revoked = run();
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(failure_text(revoked.error()).starts_with("no ChatGPT subscription credential is stored"));
  // Expired, and the renewal fails: no stale token to fall back on.
  store_record(now() - 10);
  auto expired = run();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(failure_text(expired.error()).starts_with("no ChatGPT subscription credential is stored"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(CodexPath, TokenNearItsExpiryIsRenewedFirstAndStaleOneUsedWhenRenewalFails) {
  // 299 s left, and the authentication server is down: the still-valid token is used.
  store_record(now() + 299);
  reply_with({sse(kDone)});
  ASSERT_TRUE(run());
  EXPECT_EQ(sent().back().header("authorization").value_or(""), "Bearer " + first_token);
  const auto token_requests = [this] {
    int n = 0;
    for (auto& r : server.requests()) n += r.path == "/oauth/token";
    return n;
  };
  EXPECT_EQ(token_requests(), 1);
  // 301 s left: no renewal.
  store_record(now() + 301);
  ASSERT_TRUE(run());
  EXPECT_EQ(token_requests(), 1);
}

TEST_F(CodexPath, RefusedTokenIsRenewedOnceThenTheSignInIsRejected) {
  store_record(now() + 3600);
  const std::string second = access_token("acct-1", "two");
  {
    std::lock_guard lock(mu);
    token_reply = HttpReply::text(
        200, R"({"access_token":")" + second + R"(","refresh_token":"rt-2","expires_in":3600})", "application/json");
  }
  reply_with({HttpReply::text(401, "no"), sse(kDone)});
  auto out = run();
  ASSERT_TRUE(out) << out.error().message();
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].header("authorization").value_or(""), "Bearer " + second);
  EXPECT_TRUE(notices.empty());

  reply_with({HttpReply::text(401, "no")});
  auto rejected = run();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(failure_text(rejected.error()),
            "the ChatGPT sign-in was rejected; sign in with `gax auth login --provider openai-codex`");

  // A stream whose failed response names the refused key goes the same way: the renewed token is
  // sent once more, and a second refusal is the sign-in's.
  const std::string refused_event =
      "event: response.failed\ndata: {\"response\":{\"status\":\"failed\",\"error\":{\"code\":\"invalid_api_key\","
      "\"message\":\"Incorrect API key provided\"}}}\n\n";
  const std::size_t before = sent().size();
  reply_with({sse(refused_event), sse(kDone)});
  auto renewed = run();
  ASSERT_TRUE(renewed) << renewed.error().message();
  ASSERT_EQ(sent().size(), before + 2);
  EXPECT_EQ(sent().back().header("authorization").value_or(""), "Bearer " + second);
  reply_with({sse(refused_event)});
  auto streamed_rejected = run();
  ASSERT_FALSE(streamed_rejected);
  EXPECT_EQ(failure_text(streamed_rejected.error()),
            "the ChatGPT sign-in was rejected; sign in with `gax auth login --provider openai-codex`");
  EXPECT_EQ(sent().size(), before + 4);
  EXPECT_TRUE(notices.empty());
}

TEST_F(CodexPath, RetryableStatusesAreRetriedTwiceThenNamedWithTheSignInTakenOut) {
  store_record(now() + 3600);
  const std::string busy =
      R"({"error":{"type":"server_error","message":"busy for Bearer )" + first_token + R"( acct-1"}})";
  reply_with({HttpReply::text(503, busy, "application/json")});
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(failure_text(out.error()),
            "openai-codex failed after 3 attempts: HTTP 503 Service Unavailable: server_error: busy for Bearer "
            "[redacted] acct-1");
  EXPECT_EQ(sent().size(), 3u);
  const std::vector<InferenceRetryProgress> want = {{"openai-codex/gpt-5:high", "http_status", 3000, 2},
                                                    {"openai-codex/gpt-5:high", "http_status", 6000, 3}};
  EXPECT_EQ(notices, want);

  notices.clear();
  reply_with({HttpReply::text(502, "x"), sse(kDone)});
  ASSERT_TRUE(run());
  EXPECT_EQ(notices.size(), 1u);
}

// Each status of the back-end is booked as every protocol's is: from the status the failure
// carries, not from its text ("openai-codex failed after 3 attempts: HTTP 429 …"). A 401 is the
// sign-in's rejection, and a 429 whose code names a usage limit the subscription's. A stream's
// failed response whose code stands for the status (the Responses codes) is booked alike.
TEST_F(CodexPath, EachStatusIsBookedAsEveryProtocolsIs) {
  store_record(now() + 3600);
  using FC = FailureClass;
  using FR = FallbackReason;
  using testing::booking_of;
  using testing::FailureBooking;
  const FailureBooking infrastructure{FR::Other, FC::Infrastructure, 0.5, false};
  const FailureBooking timeout{FR::Timeout, FC::Infrastructure, 0.5, false};
  const std::string neutral =
      R"({"error":{"type":"invalid_request_error","message":"The request could not be served."}})";
  struct Row {
    int status;
    std::string body;
    FailureBooking booked;
    std::string streamed_code;  // the code of the same failure told in a stream; empty: none
  };
  const std::vector<Row> rows = {
      {400, neutral, {FR::Other, FC::CallerError, 0.5, false}, "invalid_prompt"},
      // A refused sign-in, renewed once (the renewal fails here): a missing credential, not charged.
      {401, neutral, {FR::MissingCredential, std::nullopt, 0.5, false}, "invalid_api_key"},
      {403, neutral, {FR::AuthRejected, FC::Infrastructure, 0.5, false}, "unsupported_country_region_territory"},
      {404, neutral, {FR::Other, FC::ModelFault, 0.4, false}, "model_not_found"},
      {408, neutral, timeout, ""},
      {429, neutral, {FR::RateLimited, FC::RateLimit, 0.05, true}, "rate_limit_exceeded"},
      {429,
       R"({"error":{"type":"rate_limit_exceeded","message":"usage limit, monthly limit, plan limit"}})",
       {FR::RateLimited, FC::RateLimit, 0.05, true},
       ""},
      {429,
       R"({"error":{"type":"usage_limit_reached","message":"Try again later."}})",
       {FR::AuthRejected, std::nullopt, 0.5, false},
       "usage_limit_reached"},
      {500, neutral, infrastructure, "server_error"},
      // A code that disagrees with the reply's status decides, as the stream's event naming it does.
      {400,
       R"({"error":{"type":"invalid_request_error","code":"invalid_api_key","message":"x"}})",
       {FR::MissingCredential, std::nullopt, 0.5, false},
       "invalid_api_key"},
      {400,
       R"({"error":{"type":"usage_limit_reached","message":"Try again later."}})",
       {FR::AuthRejected, std::nullopt, 0.5, false},
       "usage_limit_reached"},
      {503,
       R"({"error":{"type":"insufficient_quota","code":"insufficient_quota","message":"x"}})",
       {FR::RateLimited, FC::RateLimit, 0.05, true},
       "insufficient_quota"},
      {500,
       R"({"error":{"type":"invalid_request_error","code":"invalid_prompt","message":"x"}})",
       {FR::Other, FC::CallerError, 0.5, false},
       "invalid_prompt"},
      {502, neutral, infrastructure, ""},
      {503, neutral, infrastructure, ""},
      {504, neutral, timeout, ""},
  };
  const auto expect_booked = [](const InferenceError& e, const FailureBooking& booked) {
    const FailureBooking got = booking_of(e);
    EXPECT_EQ(got.reason, booked.reason) << e.message();
    EXPECT_EQ(got.outcome, booked.outcome) << e.message();
    EXPECT_EQ(got.quality, booked.quality) << e.message();
    EXPECT_EQ(got.rate_limited, booked.rate_limited) << e.message();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    reply_with({HttpReply::text(row.status, row.body, "application/json")});
    auto out = run();
    ASSERT_FALSE(out);
    expect_booked(out.error(), row.booked);
    if (row.streamed_code.empty()) continue;
    SCOPED_TRACE("streamed " + row.streamed_code);
    reply_with(
        {sse("event: response.output_text.delta\ndata: {\"delta\":\"4\"}\n\nevent: response.failed\ndata: "
             "{\"response\":{\"status\":\"failed\",\"error\":{\"code\":\"" +
             row.streamed_code + "\",\"message\":\"The request could not be served.\"}}}\n\n")});
    auto streamed = run();
    ASSERT_FALSE(streamed);
    expect_booked(streamed.error(), row.booked);
  }
}

TEST_F(CodexPath, UsageLimitFatalStatusAndStreamOutcomes) {
  store_record(now() + 3600);
  struct Case {
    HttpReply reply;
    std::string want;
  };
  const Case cases[] = {
      {HttpReply::text(429, R"({"error":{"type":"usage_limit_reached","resets_in_seconds":120}})"),
       "ChatGPT subscription usage limit reached (resets in 2 minutes); wait for the reset or choose another model"},
      {HttpReply::text(400, "bad model"), "openai-codex request failed: HTTP 400 Bad Request: a reply of 9 bytes"},
      {sse("event: response.output_text.delta\ndata: {\"delta\":\"4\"}\n\n"),
       "openai-codex stream ended without response.completed"},
      {sse("event: error\ndata: {\"error\":{\"message\":\"bad " + first_token + "\"}}\n\n" + kDone),
       "openai-codex stream error: bad [redacted]"},
      // A provider key shape in an error event is taken out too.
      {sse("event: error\ndata: {\"error\":{\"message\":\"upstream key sk-proj-Abc123Def456Ghi789Jkl refused\"}}\n\n" +
           kDone),
       "openai-codex stream error: upstream key [redacted] refused"},
      {sse("event: response.completed\ndata: {\"response\":{\"status\":\"completed\"}}\n\n"),
       "openai-codex returned no content (a reply of 69 bytes)"},
  };
  for (const auto& c : cases) {
    reply_with({c.reply});
    auto out = run();
    ASSERT_FALSE(out) << c.want;
    EXPECT_TRUE(failure_text(out.error()).starts_with(c.want)) << failure_text(out.error());
  }
}

// A stream's error event is read as a failed reply: its code kept, its message marked and shown as
// a field (the secret out, controls as blanks, cut to 300 characters), every verdict from its code
// whatever the message names.
TEST_F(CodexPath, AStreamsErrorEventGivesTheVerdictsOfItsCode) {
  store_record(now() + 3600);
  const auto failure = [&](const ResponsesErrorEvent& e, const std::string& message) {
    reply_with({sse(e.event(message))});
    auto out = run();
    EXPECT_FALSE(out);
    return out ? InferenceError(error::InferenceFailed{"no failure"}) : out.error();
  };
  expect_each_event_gives_its_codes_verdicts(failure, "openai-codex stream error: ", first_token);
}

// The back-end's documented error objects, as the error names them; the sign-in's token is taken
// out (the account id beside it is an identifier, and stays), and any other body is told by its
// size.
TEST_F(CodexPath, FailedRepliesNameTheBackendsError) {
  store_record(now() + 3600);
  const std::string page = "<html><body>Forbidden for " + first_token + "</body></html>";
  const std::string huge = R"({"error":{"type":"x","message":")" + std::string(1 << 20, 'm') + R"("}})";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400,
       R"({"error":{"type":"invalid_request_error","code":"unsupported_model","message":"The 'gpt-9' model is not )"
       R"(supported when using Codex with a ChatGPT account."}})",
       "openai-codex request failed: HTTP 400 Bad Request: invalid_request_error (unsupported_model): The 'gpt-9' "
       "model is not supported when using Codex with a ChatGPT account."},
      {400, R"({"detail":"Unsupported parameter: temperature"})",
       "openai-codex request failed: HTTP 400 Bad Request: Unsupported parameter: temperature"},
      {403, R"({"error":{"type":"forbidden","message":"token )" + first_token + R"( is not allowed for acct-1"}})",
       "openai-codex request failed: HTTP 403 Forbidden: forbidden: token [redacted] is not allowed for acct-1"},
      // The usage limit is told by its own advice, whatever the message says.
      {429,
       R"({"error":{"type":"usage_limit_reached","message":"The usage limit has been reached for )" + first_token +
           R"(","plan_type":"plus","resets_in_seconds":120}})",
       "ChatGPT subscription usage limit reached (resets in 2 minutes); wait for the reset or choose another model"},
      {403, page,
       "openai-codex request failed: HTTP 403 Forbidden: a reply of " + std::to_string(page.size()) + " bytes"},
      {400, huge,
       "openai-codex request failed: HTTP 400 Bad Request: a reply of " + std::to_string(huge.size()) + " bytes"},
      {404, "no such route", "openai-codex request failed: HTTP 404 Not Found: a reply of 13 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    reply_with({HttpReply::text(c.status, c.body, "application/json")});
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(failure_text(out.error()), c.want);
    EXPECT_EQ(out.error().message().find(first_token), std::string::npos);
  }
}

TEST_F(CodexPath, AFailuresOwnWordsEndBeforeTheBackendsMessage) {
  store_record(now() + 3600);
  reply_with({HttpReply::text(
      400,
      R"({"error":{"type":"invalid_request_error","message":"upstream answered 401 Unauthorized, token expired"}})",
      "application/json")});
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().own_words(),
            "inference failed: openai-codex request failed: HTTP 400 Bad Request: invalid_request_error: ");
}

// A refused renewal's outcome is read from the token endpoint's status and code alone (revoked
// or not); its description reaches no error, so names no verdict.
TEST_F(CodexPath, ARefusedRenewalsDescriptionChangesNoOutcome) {
  for (const auto& [status, code] : std::vector<std::pair<int, std::string>>{{400, "invalid_request"},
                                                                             {401, "invalid_client"},
                                                                             {400, "invalid_grant"},
                                                                             {503, "temporarily_unavailable"}}) {
    std::optional<std::string> first;
    for (const std::string description : {"The request is invalid.", "upstream answered 401 Unauthorized",
                                          "token expired", "rate limit", "timed out"}) {
      store_record(now() + 3600);
      {
        std::lock_guard lock(mu);
        token_reply = HttpReply::text(
            status, R"({"error":")" + code + R"(","error_description":")" + description + R"("})", "application/json");
      }
      reply_with({HttpReply::text(401, "no")});
      auto out = run();
      ASSERT_FALSE(out);
      const auto* m = out.error().get_if<error::MissingProprietaryCredential>();
      ASSERT_NE(m, nullptr) << out.error().message();
      EXPECT_EQ(m->reason, ProprietaryCredentialReason::SignedOut);
      EXPECT_EQ(out.error().message().find(description), std::string::npos) << out.error().message();
      if (!first) first = out.error().message();
      EXPECT_EQ(out.error().message(), *first) << status << " " << code << " " << description;
      EXPECT_EQ(classify_fallback_reason(out.error()), FallbackReason::MissingCredential);
    }
  }
}

// Each byte of a Latin-1 text as one UTF-16LE unit.
std::string codex_utf16le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(CodexPath, RepliesAreReadByTheirDeclaredCharset) {
  store_record(now() + 3600);
  auto typed = [](int status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.body = std::move(body);
    return r;
  };
  const std::string done = "event: response.completed\ndata: {\"response\":{\"status\":\"completed\"}}\n\n";
  auto delta = [](std::string_view text) {
    return "event: response.output_text.delta\ndata: {\"delta\":\"" + std::string(text) + "\"}\n\n";
  };
  struct Case {
    const char* name;
    HttpReply reply;
    std::optional<std::string> text;  // the answer's; none: fails with `failure`
    std::string failure;
  };
  const Case cases[] = {
      {"UTF-16LE stream", typed(200, codex_utf16le(delta("caf\xE9") + done), "text/event-stream; charset=utf-16le"),
       "caf\u00E9", ""},
      {"an unknown charset is UTF-8", typed(200, delta("caf\xC3\xA9") + done, "text/event-stream; charset=x-klingon"),
       "caf\u00E9", ""},
      {"undecodable bytes become U+FFFD", typed(200, delta("4\xFF") + done, "text/event-stream"), "4\uFFFD", ""},
      {"ISO-8859-1 error body", typed(400, "mod\xE8le inconnu", "text/plain; charset=ISO-8859-1"), std::nullopt,
       "openai-codex request failed: HTTP 400 Bad Request: a reply of 15 bytes"},
      {"UTF-16LE usage limit",
       typed(429, codex_utf16le(R"({"error":{"type":"usage_limit_reached"}})"), "application/json; charset=UTF-16LE"),
       std::nullopt, "ChatGPT subscription usage limit reached; wait for the reset or choose another model"},
  };
  for (const auto& c : cases) {
    reply_with({c.reply});
    auto out = run();
    if (c.text) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      EXPECT_EQ(out->text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(failure_text(out.error()), c.failure) << c.name;
    }
  }
}

TEST_F(CodexPath, EachPhaseOfASendIsBoundedBy300s) {
  store_record(now() + 3600);
  std::atomic<int> heads{0};
  std::atomic<int> bodies{0};
  phase_observer = [&](RequestPhase p) { ++(p == RequestPhase::head ? heads : bodies); };
  struct Case {
    bool before_headers;
    int status;  // the body phase is bounded for success and failure replies alike
  };
  const Case cases[] = {{true, 200}, {false, 200}, {false, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_headers ? "head" : "body " + std::to_string(c.status));
    HttpReply held = sse(kDone + std::string(4096, ' '));
    held.status = c.status;
    if (c.before_headers)
      held.stall_before_headers = true;
    else
      held.stall_after_headers = true;
    reply_with({held});
    const int seen = c.before_headers ? heads.load() : bodies.load();
    auto pending = std::async(std::launch::async, [this] { return run(); });
    const auto& phase = c.before_headers ? heads : bodies;
    ASSERT_TRUE(gax_testing::eventually([&] { return phase.load() > seen && clock->sleepers() > 0; },
                                        std::chrono::seconds(20)));
    clock->advance(std::chrono::seconds(300));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(failure_text(out.error()), "openai-codex request timed out after 300s");
    EXPECT_TRUE(notices.empty());
  }
}

TEST_F(CodexPath, TransportFailuresCarryTheirLabel) {
  store_record(now() + 3600);
  std::string gone;
  {
    LoopbackHttpServer closed([](const HttpRequest&) { return HttpReply::text(200, ""); });
    gone = closed.url("");
  }
  auto client = gax_http::make_client();
  auto row = codex_row("openai-codex/x", "x", gone);
  gax_auth::CodexSettings cs;
  cs.lookup = std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
      std::make_shared<gax_home::MapEnv>(), tmp.path(), gax_secrets::SecretStore(store), {}, {}});
  cs.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
  cs.lock_dir = tmp.path();
  cs.auth_base = server.url("/");
  cs.api_origin = kOrigin;
  cs.client_id = "client-test";
  CodexRemote signed_in(*client, std::make_shared<gax_auth::CodexCredentials>(cs), clock);
  auto out = gax_async::block_on(signed_in.request(row, ask(), nullptr));
  ASSERT_FALSE(out);
  EXPECT_TRUE(failure_text(out.error()).starts_with("openai-codex HTTP error: ")) << failure_text(out.error());
  EXPECT_EQ(failure_text(out.error()).find(first_token), std::string::npos);
}

TEST_F(CodexPath, TheCallersDeadlineGatesEachRetry) {
  store_record(now() + 3600);
  reply_with({HttpReply::text(503, "busy")});
  deadline = std::make_shared<RemoteDeadlineCell>();
  deadline->arm(9'000, clock->monotonic_now());
  auto out = run();
  ASSERT_FALSE(out);
  const auto* exceeded = out.error().get_if<error::DeadlineExceeded>();
  ASSERT_NE(exceeded, nullptr) << out.error().message();
  EXPECT_EQ(exceeded->last_attempt, "remaining deadline cannot fit another retry attempt");
  // 9 s fit the first wait of 3 s; the 6 s left cannot fit the second.
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(notices, (std::vector<InferenceRetryProgress>{{"openai-codex/gpt-5:high", "http_status", 3000, 2}}));
}

TEST_F(CodexPath, TokenGoesOnlyToAnAllowedBase) {
  store_record(now() + 3600);
  auto client = gax_http::make_client();
  auto row = codex_row("openai-codex/x", "x", "http://chat.example.com/api");
  CodexRemote codex(*client, nullptr, clock);
  auto out = gax_async::block_on(codex.request(row, ask(), nullptr));
  ASSERT_FALSE(out);
  EXPECT_TRUE(failure_text(out.error()).starts_with("refusing to send the ChatGPT sign-in: "))
      << failure_text(out.error());
}

}  // namespace codex_remote_test
}  // namespace gax_inference
