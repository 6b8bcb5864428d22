// The maker's managed inference through the HTTP back-end against a loopback server playing the
// maker's organisation, session and responses endpoints; the request's pieces (input items, body,
// event stream) as tables.
#include "gax_inference/engine/maker_inference.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>

#include "gax_auth/rejection_state.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/engine/maker_vorrel.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/internal/verdicts_test_support.hpp"
#include "gax_json/json.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace maker_test {

using gax_json::Value;
using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

// Reads a JSON array into the vector form the request functions take. A text that is not an array
// fails the test through EXPECT, which does not stop it, and the result is then an empty vector.
std::vector<Value> values(std::string_view json) {
  auto v = gax_json::parse(json);
  EXPECT_TRUE(v && v->is_array()) << json;
  std::vector<Value> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(e);
  return out;
}

// The error's own text: a failure's without the "inference failed: " of its display form.
std::string text_of(const InferenceError& e) {
  // A failure of another kind, such as a missing credential, has no `text` field, so its whole
  // display form comes back. Expected texts for those kinds therefore include the display's own
  // lead, as in "no credential for proprietary provider 'tindlow' (model ): ...".
  if (const auto* f = e.get_if<error::InferenceFailed>()) return f->text;
  return e.message();
}

// Writes the items as one JSON text, so that a whole conversation is compared at once. Keys come
// out in alphabetical order whatever order the input had: an item given as type, call_id, output
// is expected back as call_id, output, type.
std::string items_json(const std::vector<Value>& items) {
  gax_json::Array a;
  for (const auto& i : items) a.push_back(i);
  return gax_json::write(a);
}

// ----- Input items -------------------------------------------------------------------------------

TEST(TindlowInputItems, ConversationsBecomeResponsesItems) {
  // Runs conversations through tindlow_input_items and compares the written JSON. The order of the
  // items matters as much as their content: the system prompt comes first, and an assistant's
  // calls come before the text it gave with them.
  struct Case {
    const char* name;
    std::optional<std::string> system;
    const char* messages;
    const char* want;
  };
  // The system prompt is tested for blankness but sent untouched: " \n" yields no item, while " be
  // brief " keeps both its blanks. A message without a role counts as the user's. Call arguments
  // travel as JSON text inside a string, so {"x":1} becomes "{\"x\":1}", and a call without
  // arguments sends "{}".
  const Case cases[] = {
      {"blank system prompt adds nothing", " \n", R"([{"role":"user","content":"hi"}])",
       R"([{"content":"hi","role":"user"}])"},
      {"system prompt kept untrimmed", " be brief ", R"([{"content":"hi"}])",
       R"([{"content":" be brief ","role":"system"},{"content":"hi","role":"user"}])"},
      {"assistant calls precede its text", std::nullopt,
       R"([{"role":"assistant","content":"ok","tool_calls":[
            {"id":"c1","function":{"name":"a","arguments":{"x":1}}},
            {"id":"c2","function":{"name":"b"}}]}])",
       R"([{"arguments":"{\"x\":1}","call_id":"c1","name":"a","type":"function_call"},)"
       R"({"arguments":"{}","call_id":"c2","name":"b","type":"function_call"},{"content":"ok","role":"assistant"}])"},
      {"tool result becomes an output", std::nullopt, R"([{"role":"tool","tool_call_id":"c1","content":"42"}])",
       R"([{"call_id":"c1","output":"42","type":"function_call_output"}])"},
      {"an item is passed through", std::nullopt, R"([{"type":"function_call_output","call_id":"z","output":"o"}])",
       R"([{"call_id":"z","output":"o","type":"function_call_output"}])"},
      {"text parts are forwarded joined", std::nullopt,
       R"([{"role":"user","content":[{"type":"input_text","text":"one"},{"type":"text","text":"two"}]}])",
       R"([{"content":"one\ntwo","role":"user"}])"},
      {"empty assistant gives nothing", std::nullopt, R"([{"role":"assistant","content":""}])", "[]"},
  };
  for (const auto& c : cases) {
    auto msgs = values(c.messages);
    auto items = tindlow_input_items(c.system, msgs);
    // ASSERT leaves the whole test, so the cases after a failing one are not run; the name of the
    // case and the error's text tell which one stopped it.
    ASSERT_TRUE(items) << c.name << ": " << text_of(items.error());
    EXPECT_EQ(items_json(*items), c.want) << c.name;
  }
}

// One part that is not text refuses the whole conversation, even after a readable text part. The
// error names the message's role and the part's type but not the image data, which would otherwise
// end up in an error text.
TEST(TindlowInputItems, NonTextPartIsRefusedByName) {
  auto msgs = values(R"([{"role":"user","content":[{"type":"input_text","text":"see"},
                        {"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}])");
  auto items = tindlow_input_items(std::nullopt, msgs);
  ASSERT_FALSE(items);
  EXPECT_EQ(text_of(items.error()),
            "Tindlow inference: a user message carries a 'input_image' content part; managed inference accepts text "
            "parts only");
}

// Checks how the tool choice is mapped and when the optional fields of the body are left out. The
// fields sent with each request are checked again for each case, so that no tool or model setting
// can change them.
TEST(TindlowRequestBody, ToolChoiceAndModelRules) {
  const auto tools = values(R"([{"type":"function","name":"lookup"}])");
  struct Case {
    const char* choice;
    bool with_tools;
    const char* model;
    const char* want_choice;  // null: absent
    bool want_model;
  };
  // The choice is trimmed first: " any " is sent as "required", and "  " sends no choice. A word
  // that is not one of the known modes is taken as a function's name and becomes an object, as
  // "lookup" does. Without tools no choice is sent, even for "any". The model is left out for "m"
  // and sent for "tindlow/openrouter/fast".
  const Case cases[] = {
      {" any ", true, "m", "\"required\"", false},
      {"required", true, "m", "\"required\"", false},
      {"auto", true, "m", "\"auto\"", false},
      {"none", true, "m", "\"none\"", false},
      {"lookup", true, "m", R"({"name":"lookup","type":"function"})", false},
      {"  ", true, "m", nullptr, false},
      {"any", false, "m", nullptr, false},
      {"auto", false, "tindlow/openrouter/fast", nullptr, true},
  };
  for (const auto& c : cases) {
    // The user label and the limit of 77 are passed in to be found again in `userId` and
    // `max_output_tokens`. Tools are an optional, so a request without them lacks the field
    // altogether rather than carrying an empty list.
    auto body =
        tindlow_request_body("me@x", values(R"([{"role":"user","content":"q"}])"), 77,
                             c.with_tools ? std::optional(tools) : std::nullopt, std::string(c.choice), c.model);
    const auto& o = body.as_object();
    // The field must be absent, not null or empty, when no choice is wanted; `at` would not do
    // here, as it needs the field to exist.
    if (c.want_choice)
      EXPECT_EQ(gax_json::write(o.at("tool_choice")), c.want_choice) << c.choice;
    else
      EXPECT_FALSE(o.contains("tool_choice")) << c.choice;
    EXPECT_EQ(o.contains("model"), c.want_model) << c.model;
    EXPECT_EQ(o.contains("tools"), c.with_tools);
    EXPECT_EQ(o.at("max_output_tokens").to_number<std::uint64_t>(), 77u);
    EXPECT_EQ(o.at("userId").as_string(), "me@x");
    EXPECT_EQ(gax_json::write(o.at("include")), R"(["reasoning.encrypted_content"])");
    EXPECT_FALSE(o.at("store").as_bool());
    EXPECT_TRUE(o.at("usage_details").as_bool());
  }
}

// A complete reply whose text is "Hello", from the deltas "Hel" and "lo". Between them and the
// closing event stand two blocks that must add nothing: a comment, and a data line without an
// event name. If the latter were read, its words would follow "Hello" in the answer.
const std::string kStream =
    "event: response.output_text.delta\ndata: {\"delta\":\"Hel\"}\n\n"
    "event: response.output_text.delta\ndata: {\"delta\":\"lo\"}\n\n"
    ": a comment block\n\n"
    "data: {\"delta\":\"ignored without an event\"}\n\n"
    "event: response.completed\ndata: {\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":5,"
    "\"output_tokens\":2}}}\n\n";

// Puts a carriage return before each line feed. The input must use plain line feeds, since an
// existing CR LF would become CR CR LF.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Both line endings must give equal events and the same end mark. The sizes are asserted first
// because the loop then reads both lists with one index. The last check shows that `completed`
// comes from the closing event: a stream with only a delta is parsed but not complete.
TEST(TindlowResponsesSse, CrLfReadsLikeLf) {
  auto lf = parse_tindlow_responses_sse(kStream);
  auto cr = parse_tindlow_responses_sse(crlf(kStream));
  EXPECT_TRUE(lf.completed);
  EXPECT_TRUE(cr.completed);
  ASSERT_EQ(lf.events.size(), cr.events.size());
  for (std::size_t i = 0; i < lf.events.size(); ++i) EXPECT_EQ(lf.events[i], cr.events[i]);
  stream::StreamAccumulator acc;
  for (auto& e : lf.events) acc.push(e);
  // Finishing consumes the accumulator, hence the move; `acc` is not used afterwards.
  EXPECT_EQ(std::move(acc).finish_with_usage().text, "Hello");
  EXPECT_FALSE(parse_tindlow_responses_sse("event: response.output_text.delta\ndata: {\"delta\":\"x\"}\n\n").completed);
}

// OpenRouter accounts get texts that name the remedy on OpenRouter itself, other protocols a
// general one. Status 402 is about credit, 401 and 403 about the key.
TEST(AccountErrorMessage, ByProtocolAndStatus) {
  EXPECT_EQ(account_error_message(ApiProtocol::OpenRouter, 402),
            "OpenRouter account is out of credits \u2014 add credits in OpenRouter and retry");
  EXPECT_EQ(account_error_message(ApiProtocol::OpenRouter, 401),
            "OpenRouter key rejected \u2014 re-add it with `gax keys set openrouter`");
  EXPECT_EQ(account_error_message(ApiProtocol::Anthropic, 402), "provider account is out of credits or over quota");
  EXPECT_EQ(account_error_message(ApiProtocol::OpenAiCompat, 403),
            "provider rejected the API key \u2014 check the configured credential");
}

// ----- Whole requests against the loopback maker ---------------------------------------------------

// Bearers as the test sets them; records what the back-end asked for.
struct ScriptedBearers final : MakerBearers {
  // Guards the two lists below, which the coroutines append to. The scripted answers are plain
  // fields that a test sets before it starts a request.
  std::mutex mu;
  std::optional<gax_auth::ResolvedTindlowCredential> signed_in;
  // Unless a test scripts a renewal, renewing is temporarily impossible, so a refused request ends
  // with the service's own refusal.
  gax_auth::CredentialReadResult renewal =
      gax_auth::CredentialReadCompletion::of(gax_auth::CredentialReadCompletion::Kind::RefreshUnavailable);
  // Unless a test sets one, a work context has no bearer: a bound request then fails as signed out
  // instead of quietly using the signed-in account's.
  std::expected<gax_auth::ResolvedTindlowCredential, gax_auth::ContextCredentialError> context_bearer =
      std::unexpected(gax_auth::ContextCredentialError{gax_auth::ContextCredentialError::Kind::SignedOut, ""});
  // Bearers reported as refused, from after_rejection and from the second argument of for_context
  // alike. They are stored bare, without the "Bearer " of the header.
  std::vector<std::string> rejected;
  std::vector<gax_context::WorkContext> contexts;
  // Counts the calls of current() and for_context(), but not of after_rejection(). Tests compare
  // it with 0 to prove that a request was turned down before any credential was read.
  std::atomic<int> reads{0};

  Task<std::expected<std::optional<gax_auth::ResolvedTindlowCredential>, gax_auth::CredentialReadError>> current()
      override {
    // An empty `signed_in` is a successful read that found no account, which is different from a
    // read error; this source gives no read errors here.
    ++reads;
    co_return signed_in;
  }
  Task<gax_auth::CredentialReadResult> after_rejection(std::string bearer) override {
    {
      // The lock lives in its own block, so it is released before the coroutine returns its
      // result.
      std::lock_guard lock(mu);
      rejected.push_back(bearer);
    }
    co_return renewal;
  }
  Task<std::expected<gax_auth::ResolvedTindlowCredential, gax_auth::ContextCredentialError>> for_context(
      gax_context::WorkContext context, std::optional<std::string> refused) override {
    ++reads;
    {
      std::lock_guard lock(mu);
      contexts.push_back(context);
      // Only a refused bearer given by the caller is noted; a first request for a context has
      // none, and then only the context is recorded.
      if (refused) rejected.push_back(*refused);
    }
    co_return context_bearer;
  }
};

// An event stream reply with the default status, which the tests see reported as HTTP 200. The
// text is sent as given, so a caller can also pass a stream that is cut short.
HttpReply sse(std::string text) {
  HttpReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::move(text);
  return r;
}

// Plays the maker's service: it answers the organisation lookup, the session, the Vorrel path and,
// for whatever is left, the responses endpoint. A test changes the reply fields between requests
// and afterwards reads from the server which requests arrived.
struct MakerServer {
  // Held by answer() for the whole choice of a reply, because the server calls it while the test's
  // thread may be setting the next case's replies.
  std::mutex mu;
  // The organisation "org-7" reappears in the paths the tests expect, and the e-mail of the
  // session below as the request's `userId`.
  std::string org_body = R"({"organizationId":"org-7"})";
  std::string session_body = R"({"account":{"email":"ada@example.org"}})";
  // Replies of the responses endpoint, by the bearer that came with the request.
  std::map<std::string, HttpReply> by_bearer;
  HttpReply fallback = sse(kStream);
  // Replaces status, headers and body together, for lookups that fail or use another charset;
  // `org_body` can only change the body of a 200 reply.
  std::optional<HttpReply> org_reply;  // in place of the organisation body
  // Replies of the Vorrel endpoint ("/vorrel/" in the path), by bearer, else `vorrel_reply`.
  std::map<std::string, HttpReply> vorrel_by_bearer;
  HttpReply vorrel_reply = HttpReply::text(200, R"({"answers":{"label":{"choice":"b"}}})", "application/json");
  // Declared after the fields its handler reads, so it is built once they exist and destroyed
  // before them. The handler holds `this`, so the object must stay where it was made.
  LoopbackHttpServer server{[this](const HttpRequest& r) { return answer(r); }};

  // The two lookups are matched by their exact path, and the Vorrel path by a fragment. Any other
  // path falls through to the responses endpoint's replies, so a request to a wrong path still
  // gets an answer and the tests have to check the path themselves.
  HttpReply answer(const HttpRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/api/v1/organizations/me")
      return org_reply ? *org_reply : HttpReply::text(200, org_body, "application/json");
    if (r.path == "/connect/session") return HttpReply::text(200, session_body, "application/json");
    // The key of both maps is the whole header value, scheme included: a test writes
    // by_bearer["Bearer bearer-two"], while ScriptedBearers holds "bearer-two" alone.
    const std::string bearer = r.header("Authorization").value_or("");
    if (r.path.find("/vorrel/") != std::string::npos) {
      if (auto it = vorrel_by_bearer.find(bearer); it != vorrel_by_bearer.end()) return it->second;
      return vorrel_reply;
    }
    if (auto it = by_bearer.find(bearer); it != by_bearer.end()) return it->second;
    return fallback;
  }
  // Picks the model requests out of the record by the end of their path. The organisation and
  // session lookups that go before them are thus not counted, and a size of 1 means one model
  // request.
  std::vector<HttpRequest> inference_requests() const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path.ends_with("/inference/responses")) out.push_back(r);
    return out;
  }
  // The same record filtered by a part of the path, used to count organisation lookups and Vorrel
  // decisions apart from each other.
  std::vector<HttpRequest> requests_to(std::string_view fragment) const {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path.find(fragment) != std::string::npos) out.push_back(r);
    return out;
  }
  std::string base() const { return server.url(""); }
};

// Fixture for whole requests: a loopback maker, scripted bearers and a row that uses the maker's
// sign-in. A test alters these fields, calls run(), and compares the outcome with what the server
// and the bearers recorded.
struct MakerPath : ::testing::Test {
  MakerServer maker;
  std::shared_ptr<ScriptedBearers> bearers = std::make_shared<ScriptedBearers>();
  // Copied into each MakerInference that is made, so a change counts from the next run() on. The
  // objects behind its pointers are shared by the copies, which lets a test look at the rejection
  // mark or the gateway note after a request.
  MakerInferenceSettings settings;
  ModelSchema row;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  // Atomic because the observer raises them from the request while the time-out test polls them
  // from another thread.
  std::atomic<int> head_phases{0};
  std::atomic<int> body_phases{0};

  // Sets up the plain good case: account signed in, bearer valid for the loopback base, expiry 0.
  // The clock is manual, so the bounds of the request and of the body read pass only when a test
  // moves it.
  MakerPath() {
    settings.clock = clock;
    // Adds to one of the two counters according to the phase. It captures the fixture, which
    // outlives each request because run() waits for the end.
    settings.phase_observer = [this](RequestPhase p) { ++(p == RequestPhase::head ? head_phases : body_phases); };
    row = testing::remote_row("tindlow-large", "tindlow");
    row.name = row.id;
    // The source's own endpoint is left empty: for a sign-in row the base comes with the resolved
    // bearer, set just below to the loopback server.
    row.source = source::Proprietary{"Tindlow", "", auth::OAuth2Pkce{}, {}};
    bearers->signed_in = gax_auth::ResolvedTindlowCredential{"bearer-1-one", maker.base(), 0};
  }

  // Sends one request through the whole HTTP back-end and waits for its outcome. Each call makes a
  // new MakerInference from the current settings, so its organisation cache starts empty, and
  // state lasts between calls only in the objects the settings and `bearers` share.
  std::expected<GenerationOutcome, InferenceError> run(std::optional<gax_context::WorkContext> binding = std::nullopt,
                                                       std::optional<ResponseFormat> format = std::nullopt) {
    auto client = gax_http::make_client();
    EXPECT_TRUE(client.has_value());
    auto engine_maker = std::make_shared<MakerInference>(*client, bearers, settings);
    HttpRemoteBackend backend(*client, testing::env_from({}), clock, {}, {}, {}, engine_maker);
    // Holds the response format that the structured output test sets. The conversation that is
    // actually sent is the one in `api` below.
    GenerateRequest req;
    req.prompt = "What is 2+2?";
    req.response_format = format;
    protocol::ApiRequest api;
    api.model = "tindlow-large";
    api.system = "Answer briefly.";
    api.messages = values(R"([{"role":"user","content":"What is 2+2?"}])");
    api.max_tokens = 512;
    // The call holds bare pointers to the row and to the local `req`. That works because block_on
    // returns only when the request is finished, before either goes away.
    RemoteCall call;
    call.row = &row;
    call.request = &req;
    call.handler = &protocol::openai_responses_handler();
    call.api_request = std::move(api);
    return gax_async::block_on(backend.generate(binding, std::move(call)));
  }
};

// The way of a good request: the looked-up organisation goes into the path, the session's e-mail
// into `userId`, and the system prompt becomes the first input item ahead of the user's message.
TEST_F(MakerPath, SignedInAccountIsAnsweredFromItsOrganisation) {
  auto out = run();
  ASSERT_TRUE(out) << text_of(out.error());
  EXPECT_EQ(out->text, "Hello");
  auto sent = maker.inference_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/orgs/org-7/inference/responses");
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer bearer-1-one");
  EXPECT_EQ(sent[0].header("accept").value_or(""), "text/event-stream");
  auto body = gax_json::parse(sent[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_object().at("userId").as_string(), "ada@example.org");
  EXPECT_EQ(gax_json::write(body->as_object().at("input")),
            R"([{"content":"Answer briefly.","role":"system"},{"content":"What is 2+2?","role":"user"}])");
}

// A request bound to a work context takes the context's bearer although an account is signed in,
// and the organisation the service names for that bearer must be the context's.
TEST_F(MakerPath, WorkContextBearerIsUsedAndItsOrganisationChecked) {
  bearers->context_bearer = gax_auth::ResolvedTindlowCredential{"ctx-bearer", maker.base(), 0};
  gax_context::WorkContext ctx{maker.base(), "acct-1", std::string("org-7")};
  auto out = run(ctx);
  ASSERT_TRUE(out) << text_of(out.error());
  // Exactly one resolution for one request; asserted before the second run below adds another
  // context to the list.
  ASSERT_EQ(bearers->contexts.size(), 1u);
  EXPECT_EQ(bearers->contexts[0], ctx);
  auto sent = maker.inference_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer ctx-bearer");

  // The service names another organisation than the context's: nothing is sent.
  ctx.organization_id = "org-other";
  auto other = run(ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(text_of(other.error()), "Tindlow organization lookup differs from the immutable work context");
  // Still the one request of the first run: the organisations are compared after the lookup and
  // before the model request is sent.
  EXPECT_EQ(maker.inference_requests().size(), 1u);
}

// Goes through the ways a bound request can fail before the model endpoint is reached, in the
// order in which they are checked: no organisation, another base, no sign-in, a failed renewal.
TEST_F(MakerPath, WorkContextRefusals) {
  // Without an organisation the context is refused before any credential is read.
  auto none = run(gax_context::WorkContext{maker.base(), "acct-1", std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "Tindlow managed inference requires an explicit organization context");
  EXPECT_EQ(bearers->reads.load(), 0);

  // The context's bearer belongs to another base than the context names.
  bearers->context_bearer = gax_auth::ResolvedTindlowCredential{"ctx-bearer", maker.base() + "/elsewhere", 0};
  // The bearer came back for a base ending in "/elsewhere" while the context names the plain one.
  // The context is immutable, so a difference ends the request instead of moving it to the other
  // base.
  auto moved = run(gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(text_of(moved.error()), "Tindlow authority differs from the immutable work context");

  // A signed-out context account.
  bearers->context_bearer = std::unexpected(gax_auth::ContextCredentialError{
      gax_auth::ContextCredentialError::Kind::SignedOut, "this context's account is no longer signed in"});
  auto out = run(gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")});
  ASSERT_FALSE(out);
  // A context account that is signed out gives the typed missing-credential error with its reason,
  // which a caller can act on, not just a text.
  const auto* m = out.error().get_if<error::MissingProprietaryCredential>();
  ASSERT_NE(m, nullptr) << text_of(out.error());
  EXPECT_EQ(m->reason, ProprietaryCredentialReason::SignedOut);
  EXPECT_TRUE(m->detail.starts_with("Original work-context credentials unavailable: ")) << m->detail;
  EXPECT_TRUE(maker.inference_requests().empty());

  // A renewal the token endpoint refused: its description is shown and marked, so no verdict
  // reads it.
  const std::string lead = "organization credential renewal returned HTTP 400 Bad Request (invalid_request: ";
  bearers->context_bearer = std::unexpected(gax_auth::ContextCredentialError{
      gax_auth::ContextCredentialError::Kind::Renewal, lead + "upstream answered 401 Unauthorized)", lead.size()});
  auto refused = run(gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")});
  ASSERT_FALSE(refused);
  // The full message shows the description, own_words() stops right after "(invalid_request: ".
  // The 401 stands only in the quoted part and the first status named is 400, so the failure is
  // not taken as a refused bearer and starts no renewal.
  EXPECT_EQ(refused.error().message(), "inference failed: Original work-context credentials unavailable: " + lead +
                                           "upstream answered 401 Unauthorized)");
  EXPECT_EQ(refused.error().own_words(), "inference failed: Original work-context credentials unavailable: " + lead);
  EXPECT_FALSE(is_auth_rejection(refused.error()));
}

// Each base breaks one rule: plain http to a host that is not loopback, user-info, a query, a
// fragment, and a scheme that is neither http nor https.
TEST_F(MakerPath, BearerGoesOnlyToAnAllowedBase) {
  // Three of the bases point at the running server's real port, so a bearer sent there in spite of
  // the refusal would show up among its requests.
  const std::string port = std::to_string(maker.server.port());
  for (const std::string& base : std::vector<std::string>{"http://example.com", "http://user:pw@127.0.0.1:" + port,
                                                          "http://127.0.0.1:" + port + "/?x=1",
                                                          "http://127.0.0.1:" + port + "/#f", "ftp://127.0.0.1"}) {
    bearers->signed_in = gax_auth::ResolvedTindlowCredential{"bearer-1-one", base, 0};
    auto out = run();
    ASSERT_FALSE(out) << base;
    EXPECT_TRUE(text_of(out.error()).starts_with("refusing to send the Tindlow bearer: ")) << text_of(out.error());
  }
  // Not even the organisation lookup went out: the base is checked before the first use of the
  // bearer.
  EXPECT_TRUE(maker.server.requests().empty());
}

TEST_F(MakerPath, SignedOutAndUnreadableStore) {
  // An account that is not there, as opposed to one that was refused: the error tells the user to
  // sign in and carries the reason SignedOut.
  bearers->signed_in.reset();
  auto out = run();
  ASSERT_FALSE(out);
  const auto* m = out.error().get_if<error::MissingProprietaryCredential>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->detail, "no account is signed in. Run `gax auth login`");
  EXPECT_EQ(m->reason, ProprietaryCredentialReason::SignedOut);
}

// The server refuses the first bearer and has no entry for the second, which therefore gets the
// normal stream. The refused bearer is reported once, and the second request carries the renewed
// one.
TEST_F(MakerPath, RefusedBearerIsRenewedOnceAndTheRequestRepeated) {
  maker.by_bearer["Bearer bearer-1-one"] = HttpReply::text(401, "expired token");
  bearers->renewal = gax_auth::CredentialReadCompletion::resolved({"bearer-two", maker.base(), 0});
  auto out = run();
  ASSERT_TRUE(out) << text_of(out.error());
  EXPECT_EQ(out->text, "Hello");
  EXPECT_EQ(bearers->rejected, std::vector<std::string>{"bearer-1-one"});
  auto sent = maker.inference_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer bearer-two");
}

// Both bearers are refused. The second refusal ends the request and is the one reported: 403 with
// the 8 bytes of "still no", not the first 401. Two requests and one renewal show that there is no
// loop.
TEST_F(MakerPath, SecondRefusalIsFinal) {
  maker.by_bearer["Bearer bearer-1-one"] = HttpReply::text(401, "expired token");
  maker.by_bearer["Bearer bearer-two"] = HttpReply::text(403, "still no");
  bearers->renewal = gax_auth::CredentialReadCompletion::resolved({"bearer-two", maker.base(), 0});
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(text_of(out.error()), "Tindlow chat failed: HTTP 403 Forbidden: a reply of 8 bytes");
  EXPECT_EQ(maker.inference_requests().size(), 2u);
  EXPECT_EQ(bearers->rejected.size(), 1u);
}

// Renewals that give no new bearer. When renewing is only temporarily impossible (unavailable, or
// the store cooling down) the service's 401 is reported as it was; when the user has to act, the
// error says what to do instead.
TEST_F(MakerPath, RenewalOutcomesThatEndTheRequest) {
  using K = gax_auth::CredentialReadCompletion::Kind;
  maker.by_bearer["Bearer bearer-1-one"] = HttpReply::text(401, "expired token");
  struct Case {
    // The scripted answer of after_rejection: an outcome, or a read error in its place.
    gax_auth::CredentialReadResult renewal;
    std::string want;
  };
  const Case cases[] = {
      {gax_auth::CredentialReadCompletion::of(K::RefreshUnavailable),
       "Tindlow chat failed: HTTP 401 Unauthorized: a reply of 13 bytes"},
      {std::unexpected(gax_auth::CredentialReadError{"cooling", gax_auth::CredentialReadErrorKind::CoolingDown}),
       "Tindlow chat failed: HTTP 401 Unauthorized: a reply of 13 bytes"},
      {gax_auth::CredentialReadCompletion::of(K::OverrideRejected),
       "the TINDLOW_ACCESS_TOKEN override was rejected; replace or remove the override before retrying"},
      {gax_auth::CredentialReadCompletion::of(K::SignInRequired),
       "Your Tindlow sign-in has expired. Sign in again to continue."},
  };
  for (const auto& c : cases) {
    bearers->renewal = c.renewal;
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_NE(text_of(out.error()).find(c.want), std::string::npos) << text_of(out.error());
  }
  // Each case sent the request once: nothing was repeated without a renewed bearer.
  EXPECT_EQ(maker.inference_requests().size(), std::size(cases));
}

// What a reply with HTTP 200 can still go wrong with, plus one plain 500. A stream counts as an
// answer only if it reaches response.completed, holds no error event and carries content.
TEST_F(MakerPath, StreamOutcomes) {
  struct Case {
    HttpReply reply;
    std::string want;
  };
  // In the first case the delta "Hi" is thrown away because the closing event is missing. In the
  // second the error event wins over the complete stream after it. The third is complete but has
  // no text, and reports the size of the 69 bytes read.
  const Case cases[] = {
      {sse("event: response.output_text.delta\ndata: {\"delta\":\"Hi\"}\n\n"),
       "managed inference stream ended without response.completed"},
      {sse("event: error\ndata: {\"error\":{\"message\":\"model overloaded\"}}\n\n" + kStream), "model overloaded"},
      {sse("event: response.completed\ndata: {\"response\":{\"status\":\"completed\"}}\n\n"),
       "Tindlow inference returned no content (HTTP 200, a reply of 69 bytes)"},
      {HttpReply::text(500, "upstream broke"),
       "Tindlow chat failed: HTTP 500 Internal Server Error: a reply of 14 bytes"},
      // The bearer and what is shaped like a credential are taken out of an error event.
      {sse("event: error\ndata: {\"error\":{\"message\":\"bearer-1-one refused for key "
           "sk-or-v1-abcdef0123456789abcd\"}}"
           "\n\n" +
           kStream),
       "[redacted] refused for key [redacted]"},
  };
  for (const auto& c : cases) {
    {
      // The server thread reads the reply under the same lock, so the new case cannot be seen half
      // written.
      std::lock_guard lock(maker.mu);
      maker.fallback = c.reply;
    }
    auto out = run();
    ASSERT_FALSE(out) << c.want;
    EXPECT_NE(text_of(out.error()).find(c.want), std::string::npos) << text_of(out.error());
    // Checked for each case on the whole display form, so the bearer may not slip through in a
    // part of the message that the expected fragment does not cover.
    EXPECT_EQ(out.error().message().find("bearer-1-one"), std::string::npos) << out.error().message();
  }
}

// A stream's error event is read as a failed reply: its code kept, its message marked and shown as
// a field (the secret out, controls as blanks, cut to 300 characters), every verdict from its code
// whatever the message names.
TEST_F(MakerPath, AStreamsErrorEventGivesTheVerdictsOfItsCode) {
  // Runs one error event and hands its failure to the shared checks. If the request succeeds, the
  // EXPECT records it and a made-up failure is returned, so the remaining checks still have an
  // error to read.
  const auto failure = [&](const ResponsesErrorEvent& e, const std::string& message) {
    {
      std::lock_guard lock(maker.mu);
      maker.fallback = sse(e.event(message));
    }
    auto out = run();
    EXPECT_FALSE(out);
    return out ? InferenceError(error::InferenceFailed{"no failure"}) : out.error();
  };
  // The shared table supplies the events. The prefix is what each text must begin with, and the
  // last argument is the secret that may not appear in it.
  expect_each_event_gives_its_codes_verdicts(failure, "Tindlow chat stream error: ", "bearer-1-one");
}

// A failure told by a stream's error event is booked as the same failure's whole reply (the
// gateway's error object with the status its code stands for), by the Responses codes.
TEST_F(MakerPath, AStreamsErrorIsBookedAsItsWholeReply) {
  using FC = FailureClass;
  using FR = FallbackReason;
  using testing::booking_of;
  using testing::FailureBooking;
  struct Row {
    // Used for the whole reply only.
    int status;
    std::string error;  // the error object, in the whole reply and in the stream's error event
    FailureBooking booked;
  };
  const std::string m = R"("message":"The request could not be served.")";
  // In the first rows the status agrees with the error. In the last three they disagree and the
  // error's code decides: status 400 with "rate_limit_exceeded" is booked as a rate limit with
  // quality 0.05, not as the caller's error with 0.5, and a numeric code 429 is read the same way.
  const std::vector<Row> rows = {
      {400, R"({"type":"invalid_request_error",)" + m + "}", {FR::Other, FC::CallerError, 0.5, false}},
      {400,
       R"({"type":"invalid_request_error","code":"invalid_prompt",)" + m + "}",
       {FR::Other, FC::CallerError, 0.5, false}},
      {404,
       R"({"type":"invalid_request_error","code":"model_not_found",)" + m + "}",
       {FR::Other, FC::ModelFault, 0.4, false}},
      {429,
       R"({"type":"requests","code":"rate_limit_exceeded",)" + m + "}",
       {FR::RateLimited, FC::RateLimit, 0.05, true}},
      {500, R"({"type":"server_error",)" + m + "}", {FR::Other, FC::Infrastructure, 0.5, false}},
      // A code that disagrees with the whole reply's status decides, as in the stream.
      {400,
       R"({"type":"requests","code":"rate_limit_exceeded",)" + m + "}",
       {FR::RateLimited, FC::RateLimit, 0.05, true}},
      {500,
       R"({"type":"invalid_request_error","code":"model_not_found",)" + m + "}",
       {FR::Other, FC::ModelFault, 0.4, false}},
      {400, R"({"type":"invalid_request_error","code":429,)" + m + "}", {FR::RateLimited, FC::RateLimit, 0.05, true}},
  };
  // This `row` hides the fixture's member of that name inside the loop; run() goes on using the
  // member.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    for (const bool streamed : {false, true}) {
      {
        std::lock_guard lock(maker.mu);
        maker.fallback = streamed ? sse("event: error\ndata: {\"error\":" + row.error + "}\n\n")
                                  : HttpReply::text(row.status, R"({"error":)" + row.error + "}", "application/json");
      }
      auto out = run();
      ASSERT_FALSE(out);
      // The booking is reduced to four values, compared one by one, so a mismatch tells which of
      // them differs and whether the streamed form was being read.
      const FailureBooking got = booking_of(out.error());
      EXPECT_EQ(got.reason, row.booked.reason) << streamed << " " << out.error().message();
      EXPECT_EQ(got.outcome, row.booked.outcome) << streamed << " " << out.error().message();
      EXPECT_EQ(got.quality, row.booked.quality) << streamed << " " << out.error().message();
      EXPECT_EQ(got.rate_limited, row.booked.rate_limited) << streamed << " " << out.error().message();
    }
  }
}

// The managed service's failed replies, as its gateway answers them (the OpenAI shape): named by
// their error object with the bearer taken out, or by their size.
TEST_F(MakerPath, FailedChatRepliesNameTheGatewaysError) {
  const std::string page = "<html><body><h1>500</h1>Bearer bearer-1-one</body></html>";
  // A well-formed error object, yet with a message of 1048576 characters. It is reported by its
  // size like the HTML page, so an oversized reply cannot fill the error text.
  const std::string huge = R"({"error":{"type":"x","message":")" + std::string(1 << 20, 'm') + R"("}})";
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The first case has a null code and shows "server_error: " alone, while the second shows
  // "invalid_request_error (context_length_exceeded): ". The bearer inside a message becomes
  // "[redacted]", and the last body, plain text under a JSON content type, is reduced to its 34
  // bytes.
  const Case cases[] = {
      {500,
       R"({"error":{"message":"The server had an error while processing your request. Sorry about that!",)"
       R"("type":"server_error","param":null,"code":null}})",
       "Tindlow chat failed: HTTP 500 Internal Server Error: server_error: The server had an error while processing "
       "your request. Sorry about that!"},
      {400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages )"
       R"(resulted in 130000 tokens.","type":"invalid_request_error","param":"messages",)"
       R"("code":"context_length_exceeded"}})",
       "Tindlow chat failed: HTTP 400 Bad Request: invalid_request_error (context_length_exceeded): This model's "
       "maximum context length is 128000 tokens. However, your messages resulted in 130000 tokens."},
      {404, R"({"error":{"type":"not_found","message":"no model tindlow-large for bearer-1-one"}})",
       "Tindlow chat failed: HTTP 404 Not Found: not_found: no model tindlow-large for [redacted]"},
      {500, page,
       "Tindlow chat failed: HTTP 500 Internal Server Error: a reply of " + std::to_string(page.size()) + " bytes"},
      {500, huge,
       "Tindlow chat failed: HTTP 500 Internal Server Error: a reply of " + std::to_string(huge.size()) + " bytes"},
      {422, "model tindlow-large is not enabled",
       "Tindlow chat failed: HTTP 422 Unprocessable Entity: a reply of 34 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, because one of the bodies is over a megabyte long.
    SCOPED_TRACE(c.body.substr(0, 80));
    {
      std::lock_guard lock(maker.mu);
      maker.fallback = HttpReply::text(c.status, c.body, "application/json");
    }
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(text_of(out.error()), c.want);
    // The status goes beside the text, for the verdicts.
    EXPECT_EQ(out.error().status(), std::optional<std::uint16_t>(c.status));
    EXPECT_EQ(out.error().message().find("bearer-1-one"), std::string::npos);
  }
}

// Verdicts read a failure up to the gateway's message: a message naming another status changes none.
TEST_F(MakerPath, AFailedChatsOwnWordsEndBeforeTheGatewaysMessage) {
  {
    std::lock_guard lock(maker.mu);
    maker.fallback = HttpReply::text(
        400, R"({"error":{"type":"invalid_request_error","message":"upstream answered HTTP 401 Unauthorized"}})",
        "application/json");
  }
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().own_words(),
            "inference failed: Tindlow chat failed: HTTP 400 Bad Request: invalid_request_error: ");
  EXPECT_FALSE(is_auth_rejection(out.error()));
}

// Each byte of a Latin-1 text as one UTF-16LE unit.
std::string maker_utf16le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // The high byte of the unit, which is zero for each Latin-1 character: the byte E9 becomes E9
    // 00, the UTF-16LE form of U+00E9.
    out += '\0';
  }
  return out;
}

// A reply whose content type, with its charset parameter, is chosen by the test; the body's bytes
// are sent as given and must already be in that charset.
HttpReply typed_reply(int status, std::string body, std::string content_type) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// Replies are converted by the charset of their content type before they are parsed, for the event
// stream, failure bodies and the organisation lookup alike.
TEST_F(MakerPath, RepliesAreReadByTheirDeclaredCharset) {
  // Holds the single byte E9 after the H. On its own that is not valid UTF-8, so the cases built
  // from it can only give "Hé" if the declared charset is really used.
  const std::string delta = "event: response.output_text.delta\ndata: {\"delta\":\"H\xE9\"}\n\n";
  const std::string done = "event: response.completed\ndata: {\"response\":{\"status\":\"completed\"}}\n\n";
  struct Case {
    const char* name;
    std::optional<HttpReply> org;  // the organisation lookup's reply, when not the default
    HttpReply responses;
    std::optional<std::string> text;  // the answer's; none: fails with `failure`
    std::string failure;
  };
  // The failure body shows where sizes are counted. "panne générale" is sent as 14 bytes of
  // ISO-8859-1, and the text reports 16, because each of the two accented letters takes two bytes
  // once converted to UTF-8.
  const Case cases[] = {
      {"UTF-16LE stream", std::nullopt,
       typed_reply(200, maker_utf16le(delta + done), "text/event-stream; charset=utf-16le"), "H\u00E9", ""},
      {"ISO-8859-1 stream", std::nullopt, typed_reply(200, delta + done, "text/event-stream; charset=iso-8859-1"),
       "H\u00E9", ""},
      {"an unknown charset is UTF-8", std::nullopt,
       typed_reply(200, "event: response.output_text.delta\ndata: {\"delta\":\"H\xC3\xA9\"}\n\n" + done,
                   "text/event-stream; charset=x-unheard-of"),
       "H\u00E9", ""},
      {"ISO-8859-1 failure body", std::nullopt, typed_reply(500, "panne g\xE9n\xE9rale", "text/plain; charset=latin1"),
       std::nullopt, "Tindlow chat failed: HTTP 500 Internal Server Error: a reply of 16 bytes"},
      {"UTF-16LE organisation",
       typed_reply(200, maker_utf16le(R"({"organizationId":"org-7"})"), "application/json; charset=utf-16le"),
       sse(kStream), "Hello", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(maker.mu);
      maker.org_reply = c.org;
      maker.fallback = c.responses;
    }
    // A new bearer each time: lookups are remembered per bearer.
    bearers->signed_in = gax_auth::ResolvedTindlowCredential{"bearer-" + std::to_string(++n), maker.base(), 0};
    auto out = run();
    if (c.text) {
      ASSERT_TRUE(out) << c.name << ": " << text_of(out.error());
      EXPECT_EQ(out->text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(text_of(out.error()), c.failure) << c.name;
    }
  }
}

// The warning belongs to a bearer, not to a request: a second request with the same bearer is
// silent, and another bearer near its expiry is warned about in its turn.
TEST_F(MakerPath, ABearerNearItsExpiryIsWarnedAboutOnceWhenResolved) {
  // A value of its own for this test. The default is shared by the whole process, where warnings
  // of other tests could already have been noted.
  settings.expiry_warnings = std::make_shared<TokenExpiryWarnings>();
  // The manual clock's wall time in whole seconds, the unit in which a bearer's expiry is given.
  // It is read anew at each call, so later expiries are relative to the clock as moved so far.
  const auto wall = [this] {
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(clock->system_now().time_since_epoch()).count());
  };
  gax_testing::LogCapture log(gax_base::log_target::inference_auth);
  // Ten minutes ahead: the line must say "10m" and remaining_secs=600.
  const std::uint64_t first = wall() + 600;
  bearers->signed_in = gax_auth::ResolvedTindlowCredential{"bearer-1-one", maker.base(), first};
  ASSERT_TRUE(run());
  // The second run has 570 seconds left, still near the expiry, and must add no line.
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(run());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "warning Tindlow token expires in 10m \u2014 an operation longer than that will fail partway "
            "unless it can resume. Re-authenticate with `gax auth login` first if you are starting a long "
            "run. remaining_secs=600 expires_at_unix=" +
                std::to_string(first));
  // Five minutes on, a work context's bearer 14 minutes from its expiry is another bearer.
  clock->advance(std::chrono::seconds(300));
  // The clock now stands 330 seconds after the start, and this expiry lies 840 seconds beyond
  // that, hence "14m". A bound request resolves its bearer on another path, and the warning has to
  // reach that one too.
  const std::uint64_t second = wall() + 840;
  bearers->context_bearer = gax_auth::ResolvedTindlowCredential{"ctx-bearer", maker.base(), second};
  ASSERT_TRUE(run(gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")}));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("warning Tindlow token expires in 14m ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" remaining_secs=840 expires_at_unix=" + std::to_string(second))) << lines[1];
}

// Holds the server in one phase and moves the manual clock to that phase's bound. The text must
// name the phase and the limit set for it; the cases with 150 and 120 seconds would show the two
// being mixed up.
TEST_F(MakerPath, TimeOutTextsNameTheLimitUsed) {
  struct Case {
    bool before_headers;  // the server holds before its head, else after part of its body
    std::chrono::milliseconds request_timeout;
    std::chrono::milliseconds body_timeout;
    std::string want;
  };
  const Case cases[] = {
      {true, std::chrono::seconds(300), std::chrono::seconds(300), "Tindlow chat request timed out (300s)"},
      {false, std::chrono::seconds(300), std::chrono::seconds(300), "Tindlow chat body read timed out (300s)"},
      {true, std::chrono::seconds(150), std::chrono::seconds(120), "Tindlow chat request timed out (150s)"},
      {false, std::chrono::seconds(150), std::chrono::seconds(120), "Tindlow chat body read timed out (120s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The stall is placed before the head or after part of the body, so exactly one of the two
    // bounds can run out.
    HttpReply stall = HttpReply::text(200, std::string(4096, 'x'), "text/event-stream");
    if (c.before_headers)
      stall.stall_before_headers = true;
    else
      stall.stall_after_headers = true;
    {
      std::lock_guard lock(maker.mu);
      maker.fallback = stall;
    }
    settings.request_timeout = c.request_timeout;
    settings.body_timeout = c.body_timeout;
    // The counters keep growing over the cases, so their values before this run are kept for
    // telling when its phase has begun.
    const int heads = head_phases.load();
    const int bodies = body_phases.load();
    // The request runs on a thread of its own, since this one has to move the clock while the
    // request is waiting.
    auto pending = std::async(std::launch::async, [this] { return run(); });
    // The phase is bounded on the engine's clock: one step of the bound, once the phase waits on it.
    const auto& phase = c.before_headers ? head_phases : body_phases;
    const int seen = c.before_headers ? heads : bodies;
    // Both conditions are needed. The counter shows that the wanted phase has begun, and the
    // sleeper that somebody waits on the clock; time moved before that would not count towards the
    // bound. For a body case the counter also keeps the head's wait from being taken for it.
    ASSERT_TRUE(gax_testing::eventually([&] { return phase.load() > seen && clock->sleepers() > 0; },
                                        std::chrono::seconds(20)));
    const auto bound = c.before_headers ? c.request_timeout : c.body_timeout;
    // Stops 200 milliseconds short, for a bound of 300 seconds at 299.8. The request must still be
    // pending after a short real wait, which shows that the bound does not fire early.
    clock->advance(bound - std::chrono::milliseconds(200));
    EXPECT_NE(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);  // not before the bound
    // The clock has just been moved, so make sure a waiter is there again before the last step
    // that reaches the bound.
    ASSERT_TRUE(gax_testing::eventually([&] { return clock->sleepers() > 0; }, std::chrono::seconds(20)));
    clock->advance(std::chrono::milliseconds(200));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(text_of(out.error()), c.want);
  }
  maker.server.stop();
}

// The connection breaks in each of the two phases, and the label tells which. Only the start of
// the text is compared, because what follows describes the transport's own error.
TEST_F(MakerPath, TransportFailuresCarryTheirPhasesLabel) {
  struct Case {
    std::string raw;
    std::string prefix;
  };
  // The first reply has no valid status line, so the head already fails. The second promises 500
  // bytes and closes after a few, so the head is accepted and the body read fails.
  const Case cases[] = {
      {"not an http reply\r\n\r\n", "Tindlow chat HTTP error: "},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\nevent: x\n",
       "Tindlow chat read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    HttpReply broken;
    broken.raw = c.raw;
    broken.close = true;
    {
      std::lock_guard lock(maker.mu);
      maker.fallback = broken;
    }
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_TRUE(text_of(out.error()).starts_with(c.prefix)) << text_of(out.error());
    EXPECT_EQ(text_of(out.error()).find("bearer-1-one"), std::string::npos);
  }
}

// Which organisation replies are accepted. An empty `want` stands for a request that succeeds.
TEST_F(MakerPath, OrganisationLookupFailures) {
  struct Case {
    std::string body;
    std::string want;
  };
  // "OrganizationId" is accepted when "organizationId" is absent. When the latter is there with a
  // wrong type, as in {"organizationId":5,"OrganizationId":"o1"}, the other spelling is not tried.
  // Valid JSON without a usable id is an account still to be set up, and text that is not JSON is
  // a parse error.
  const Case cases[] = {
      {R"({"OrganizationId":"o1"})", ""},     {R"({"organizationId":5,"OrganizationId":"o1"})", "finish setting up at"},
      {R"(["org"])", "finish setting up at"}, {R"({"organizationId":null})", "finish setting up at"},
      {"not json", "parse Tindlow org: "},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(maker.mu);
      maker.org_body = c.body;
    }
    // A new bearer each time: lookups are remembered per bearer.
    bearers->signed_in = gax_auth::ResolvedTindlowCredential{"b-" + c.body, maker.base(), 0};
    auto out = run();
    if (c.want.empty()) {
      EXPECT_TRUE(out) << c.body;
    } else {
      ASSERT_FALSE(out) << c.body;
      EXPECT_NE(text_of(out.error()).find(c.want), std::string::npos) << text_of(out.error());
    }
  }
}

// The organisation lookup's refusals name the service's error; a 401 closes its advice with it.
TEST_F(MakerPath, RefusedOrganisationLookupsNameTheServicesError) {
  // The fixed advice of a 401. The service's type and message follow it after one blank when the
  // reply has an error object.
  const std::string advice =
      "Tindlow org lookup failed: HTTP 401. Your Tindlow sign-in is no longer accepted \u2014 run `gax auth login` to "
      "sign in again.";
  struct Case {
    int status;
    std::string body;
    std::string want;  // text_of: an InferenceFailed text, or the whole display of another error
    std::string said;  // the end of the text marked as the service's message
  };
  // Only the 401 becomes a missing credential; the 403 and the 500 stay plain failures, since
  // signing in again is not the remedy they name. Blanks at the end of the service's message are
  // cut, and the bearer quoted in it is taken out before the message is marked.
  const Case cases[] = {
      {401, R"({"error":{"type":"invalid_token","message":"The access token expired"}})",
       "no credential for proprietary provider 'tindlow' (model ): " + advice +
           " invalid_token: The access token expired",
       "The access token expired"},
      {401, R"({"error":{"type":"invalid_token","message":"token tdl-bearer-under-test-9 is revoked  "}})",
       "no credential for proprietary provider 'tindlow' (model ): " + advice +
           " invalid_token: token [redacted] is "
           "revoked",
       "token [redacted] is revoked"},
      // No error object: the advice alone, with no blank after it.
      {401, "<html>Unauthorized tdl-bearer-under-test-9</html>",
       "no credential for proprietary provider 'tindlow' (model ): " + advice},
      {403, R"({"error":{"code":"org_access_denied","message":"The account has no organisation here"}})",
       "Tindlow org lookup failed: HTTP 403 Forbidden: org_access_denied: The account has no organisation here",
       "The account has no organisation here"},
      {500, "upstream broke", "Tindlow org lookup failed: HTTP 500 Internal Server Error: a reply of 14 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    maker.org_reply = HttpReply::text(c.status, c.body, "application/json");
    bearers->signed_in = gax_auth::ResolvedTindlowCredential{"tdl-bearer-under-test-9", maker.base(), 0};
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(text_of(out.error()), c.want);
    // What is left of the message after the failure's own words is the marked part, which must be
    // exactly the service's message, or nothing when the reply had no error object.
    EXPECT_EQ(out.error().message().substr(out.error().own_words().size()), c.said);
    EXPECT_EQ(out.error().message().find("tdl-bearer-under-test-9"), std::string::npos);
    EXPECT_EQ(out.error().is<error::MissingProprietaryCredential>(), c.status == 401);
  }
}

// Follows one rejection mark through several requests. It lives in the object that the settings
// share, so it lasts although each run() makes a new MakerInference.
TEST_F(MakerPath, OrganisationLookupKeepsTheRejectionMarkOfTheSignedInBearer) {
  gax_testing::TempDir home;
  // Kept under a temporary directory, so the mark of a real account is neither read nor changed.
  settings.rejection = std::make_shared<gax_auth::CredentialRejection>(home.path(), gax_testing::ManualClock::make());
  maker.org_reply = HttpReply::text(403, "not yours");
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(text_of(out.error()), "Tindlow org lookup failed: HTTP 403 Forbidden: a reply of 9 bytes");
  EXPECT_TRUE(settings.rejection->credential_rejected());

  // A 401 with an empty body: a sign-in that is no longer accepted, ending with no blank.
  maker.org_reply = HttpReply::text(401, "");
  // A different bearer for the next refusal; the base stays the same.
  bearers->signed_in->access_token = "bearer-401";
  out = run();
  ASSERT_FALSE(out);
  const auto* m = out.error().get_if<error::MissingProprietaryCredential>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->detail.ends_with("to sign in again.")) << m->detail;

  // A bound request neither clears nor notes the mark.
  maker.org_reply.reset();
  bearers->context_bearer = gax_auth::ResolvedTindlowCredential{"ctx-bearer", maker.base(), 0};
  ASSERT_TRUE(run(gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")}));
  EXPECT_TRUE(settings.rejection->credential_rejected());

  // The signed-in bearer accepted again: cleared.
  bearers->signed_in->access_token = "bearer-fresh";
  ASSERT_TRUE(run());
  EXPECT_FALSE(settings.rejection->credential_rejected());
}

// The production source reads through the process's single-flight coordinator: an ordinary read
// for the current bearer, a read keyed by the refused bearer after a rejection.
struct RecordingReader final : gax_auth::CredentialReader {
  std::mutex mu;
  // The modes in the order of the reads, so the test can tell an ordinary read from one that
  // follows a refusal, and see that there was one read for each call.
  std::vector<gax_auth::CredentialReadMode> modes;
  Task<gax_auth::CredentialReadResult> read(gax_auth::CredentialReadMode mode) override {
    {
      std::lock_guard lock(mu);
      modes.push_back(mode);
    }
    // The two kinds of read give different tokens, so the token alone shows which kind the caller
    // got.
    if (mode.kind == gax_auth::CredentialReadMode::Kind::AfterRejection)
      co_return gax_auth::CredentialReadCompletion::resolved({"renewed", "https://api.example.org", 0});
    co_return gax_auth::CredentialReadCompletion::resolved({"current", "https://api.example.org", 0});
  }
};

TEST(AuthMakerBearers, ReadsThroughTheSingleFlightCoordinator) {
  auto reader = std::make_shared<RecordingReader>();
  auto reads = std::make_shared<gax_auth::CredentialReadCoordinator>(reader, gax_testing::ManualClock::make());
  // No resolver is given: the two calls tested here go through the coordinator, and for_context is
  // not called.
  AuthMakerBearers bearers(reads, nullptr);
  auto now = gax_async::block_on(bearers.current());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->access_token, "current");
  auto renewed = gax_async::block_on(bearers.after_rejection("current"));
  ASSERT_TRUE(renewed);
  ASSERT_TRUE(renewed->credential);
  EXPECT_EQ(renewed->credential->access_token, "renewed");
  ASSERT_EQ(reader->modes.size(), 2u);
  EXPECT_EQ(reader->modes[0].kind, gax_auth::CredentialReadMode::Kind::Cached);
  // The read after a refusal carries a key derived from the refused bearer, so that reads about
  // the same refused bearer can be recognised as one.
  EXPECT_EQ(reader->modes[1], gax_auth::CredentialReadMode::after_rejection(gax_auth::rejected_bearer_key("current")));
}

// Rows keyed by an environment variable take the secret from `settings.keys` and leave the maker's
// sign-in out of it, for the credential, for renewal and for the rule on allowed endpoints alike.
TEST_F(MakerPath, KeyNamedByAnEnvironmentVariableIsSentAsItIs) {
  std::map<std::string, std::string> secrets;
  // Looks the name up in a map held by reference, so a secret added later in the test is found by
  // the next run without setting the function again.
  settings.keys = [&secrets](const std::string& name) -> std::optional<std::string> {
    auto it = secrets.find(name);
    return it == secrets.end() ? std::nullopt : std::optional(it->second);
  };
  row.provider = "acme";
  row.source = source::Proprietary{"acme", maker.base() + "/", auth::BearerTokenEnv{"ACME_TOKEN"}, {}};
  auto missing = run();
  ASSERT_FALSE(missing);
  // The error names the variable to set, both in its text and as a field of its own, with a reason
  // that differs from being signed out.
  const auto* m = missing.error().get_if<error::MissingProprietaryCredential>();
  ASSERT_NE(m, nullptr) << missing.error().message();
  EXPECT_EQ(m->detail, "set $ACME_TOKEN for provider 'acme'");
  EXPECT_EQ(m->reason, ProprietaryCredentialReason::EnvVarMissing);
  EXPECT_EQ(m->env_var, "ACME_TOKEN");

  secrets["ACME_TOKEN"] = "acme-secret";
  auto out = run();
  ASSERT_TRUE(out) << out.error().message();
  auto sent = maker.inference_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer acme-secret");
  EXPECT_EQ(bearers->reads.load(), 0) << "the maker's sign-in is not read for such rows";

  // Refused: the key is not the maker's sign-in, so nothing is renewed or repeated.
  maker.by_bearer["Bearer acme-secret"] = HttpReply::text(401, "bad key");
  auto refused = run();
  ASSERT_FALSE(refused);
  // One request from the accepted run and one refused: the 401 ended the request at once.
  EXPECT_EQ(maker.inference_requests().size(), 2u);
  EXPECT_TRUE(bearers->rejected.empty());

  // The endpoint must be one the key may be sent to.
  row.source = source::Proprietary{"acme", "http://acme.example.com", auth::ApiKeyEnv{"ACME_TOKEN"}, {}};
  auto plain = run();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(text_of(plain.error()).starts_with("refusing to send the ACME_TOKEN credential: "))
      << text_of(plain.error());
}

// The row's `provider` field decides, although the source still calls itself 'Tindlow'. The
// refusal comes before any credential is read, so the sign-in cannot be used for another
// provider's row.
TEST_F(MakerPath, SignInRowsOfAnotherProviderAreRefused) {
  row.provider = "other";
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(text_of(out.error()),
            "OAuth2 PKCE credentials are supported only for provider 'tindlow'; refusing model tindlow-large from "
            "proprietary provider 'Tindlow'");
  EXPECT_EQ(bearers->reads.load(), 0);
}

// The managed path has no structured output. Saying so first means that a request which cannot
// succeed costs neither a credential read nor a lookup.
TEST_F(MakerPath, StructuredOutputIsRefusedBeforeAnythingIsSent) {
  auto out = run(std::nullopt, ResponseFormat(response_format::JsonObject{}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error::ModeNotImplemented>());
  EXPECT_TRUE(maker.server.requests().empty());
  EXPECT_EQ(bearers->reads.load(), 0);
}

// ----- Vorrel decisions ---------------------------------------------------------------------------

struct VorrelPath : MakerPath {
  gax_testing::TempDir home;
  // Hides the base fixture's clock of the same name. The base constructor has already put its own
  // into `settings.clock`; this one drives only the gateway observation.
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();

  VorrelPath() {
    row = testing::remote_row("tindlow/brelt", "tindlow", {ModelCapability::Classify});
    row.name = "brelt-1";
    source::Proprietary p{"tindlow", maker.base(), auth::OAuth2Pkce{}, {}};
    // The placeholder stands here twice, so the tests can see that each occurrence is replaced and
    // not just the first.
    p.protocol.chat_path = "/api/v1/orgs/{orgId}/vorrel/{orgId}/decide";
    p.protocol.wire = ProprietaryWire::Vorrel;
    row.source = p;
    settings.gateway = std::make_shared<openrouter::GatewayObservation>(home.path(), clock);
  }
  std::shared_ptr<MakerInference> made;
  // One per test, made on first use (after the test has set `settings`): its organisation cache
  // lives as long as it does.
  std::shared_ptr<MakerInference> maker_inference() {
    if (made) return made;
    auto client = gax_http::make_client();
    EXPECT_TRUE(client.has_value());
    made = std::make_shared<MakerInference>(*client, bearers, settings);
    return made;
  }
  // The base is given with a trailing "/", which must not show up as a double slash in the path.
  // The bearer is handed over directly, so no credential is read here, and the key is "k-1" each
  // time.
  std::expected<Value, InferenceError> send(std::string body = R"({"model":"brelt-1"})",
                                            std::optional<gax_context::WorkContext> binding = std::nullopt) {
    return gax_async::block_on(
        maker_inference()->vorrel_request(binding, row, maker.base() + "/", "bearer-1-one", std::move(body), "k-1"));
  }
  // The classify operation's road: authority, request, and after a refusal one renewal and one
  // repeat with the same key.
  std::expected<Value, InferenceError> decide(MakerVorrelClient& client, const std::string& key) {
    // The lambda is a coroutine that uses its captures after it is first suspended, so the lambda
    // object must outlive it. It does: the temporary lives to the end of this return statement,
    // and block_on has finished by then.
    return gax_async::block_on([&]() -> Task<std::expected<Value, InferenceError>> {
      auto authority = co_await client.resolve_request_authority(row, std::nullopt);
      if (!authority) co_return std::unexpected(authority.error());
      auto reply = co_await client.vorrel_request(row, *authority, "{}", key);
      // Only a refused bearer goes on to the renewal. A reply, or a failure of any other kind, is
      // handed back as it is.
      if (reply || !client.is_auth_rejection(reply.error())) co_return reply;
      auto renewed = co_await client.refreshed_authority(row, *authority, reply.error());
      if (!renewed) co_return std::unexpected(renewed.error());
      co_return co_await client.vorrel_request(row, *renewed, "{}", key);
    }());
  }
};

// The body has to arrive byte for byte as the caller wrote it, and the key as its own header, next
// to the bearer and the content type.
TEST_F(VorrelPath, DecisionIsPostedToTheOrganisationsPathWithItsKey) {
  const std::string body = R"({"model":"brelt-1","state":{"text":"t"},"questions":{}})";
  auto out = send(body);
  ASSERT_TRUE(out) << text_of(out.error());
  EXPECT_EQ(gax_json::write(*out), R"({"answers":{"label":{"choice":"b"}}})");
  auto sent = maker.requests_to("/vorrel/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/v1/orgs/org-7/vorrel/org-7/decide");
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer bearer-1-one");
  EXPECT_EQ(sent[0].header("content-type").value_or(""), "application/json");
  EXPECT_EQ(sent[0].header("Idempotency-Key").value_or(""), "k-1");

  // The organisation is remembered per (base without trailing "/", bearer): no second lookup.
  ASSERT_TRUE(send());
  // Both decisions used the same MakerInference and the same bearer, so one lookup served two
  // posts.
  EXPECT_EQ(maker.requests_to("/organizations/me").size(), 1u);
  EXPECT_EQ(maker.requests_to("/vorrel/").size(), 2u);
}

// Without the placeholder the organisation could not be put into the path. The error comes after
// the one lookup and before a decision is posted.
TEST_F(VorrelPath, PathWithoutTheOrganisationPlaceholderFailsBeforeTheDecision) {
  std::get<source::Proprietary>(row.source).protocol.chat_path = "/api/v1/vorrel/decide";
  auto out = send();
  ASSERT_FALSE(out);
  EXPECT_EQ(text_of(out.error()), "tindlow/brelt: a Vorrel row needs a protocol path containing {orgId}");
  EXPECT_EQ(maker.requests_to("/organizations/me").size(), 1u);
  EXPECT_TRUE(maker.requests_to("/vorrel/").empty());
}

// Sorts failed decisions into transient and final ones, and checks that neither the bearer nor
// anything shaped like a secret gets into a message, whichever form the reply has.
TEST_F(VorrelPath, FailedAnswersNameTheServicesErrorWithoutTheBearer) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  // Here "error" is a plain string instead of an object; its text is still used as the service's
  // message, with the secret taken out.
  const std::string held = R"({"error":"bearer )" + secret + R"( refused"})";
  const std::string transient = "transient remote failure after retries (status=Some(";
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool transient;
    std::string said;  // the end of the text marked as the service's message
  };
  // 429, 502, 503 and 504 are transient and carry their status; 400, 401 and 500 are final. A 200
  // that is not JSON is a failure too. The last body is cut off in the middle of a secret, so a
  // parse error that quoted its input would give it away.
  const Case cases[] = {
      {503, std::string(1000, 'z'), transient + "503)): Tindlow Vorrel: a reply of 1000 bytes", true},
      {502, held, transient + "502)): Tindlow Vorrel: bearer [redacted] refused", true, "bearer [redacted] refused"},
      {429, R"({"error":{"type":"rate_limit_exceeded","message":"Too many decisions for bearer-1-one"}})",
       transient + "429)): Tindlow Vorrel: rate_limit_exceeded: Too many decisions for [redacted]", true,
       "Too many decisions for [redacted]"},
      {504, "", transient + "504)): Tindlow Vorrel: a reply of 0 bytes", true},
      {401, held, "inference failed: Tindlow Vorrel failed: HTTP 401 Unauthorized: bearer [redacted] refused", false,
       "bearer [redacted] refused"},
      {400,
       R"({"error":{"type":"invalid_request_error","code":"unknown_question","message":"question 'label' has no )"
       R"(criteria"}})",
       "inference failed: Tindlow Vorrel failed: HTTP 400 Bad Request: invalid_request_error (unknown_question): "
       "question 'label' has no criteria",
       false, "question 'label' has no criteria"},
      {500, "boom", "inference failed: Tindlow Vorrel failed: HTTP 500 Internal Server Error: a reply of 4 bytes",
       false},
      {200, "not json", "inference failed: Tindlow Vorrel returned invalid JSON: ", false},
      {200, R"({"token":")" + secret, "inference failed: Tindlow Vorrel returned invalid JSON: ", false},
  };
  for (const auto& c : cases) {
    maker.vorrel_reply = HttpReply::text(c.status, c.body, "application/json");
    auto out = send();
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(out.error().is<error::TransientRemote>(), c.transient) << c.status;
    // After "invalid JSON: " comes the parser's own explanation, so only the beginning is compared
    // for these cases.
    if (c.status == 200)
      EXPECT_TRUE(out.error().message().starts_with(c.want)) << out.error().message();
    else
      EXPECT_EQ(out.error().message(), c.want);
    EXPECT_EQ(out.error().message().substr(out.error().own_words().size()), c.said);
    // Searches for the tail of the secret without its prefix, so that a text with only part of it
    // removed fails as well.
    EXPECT_EQ(out.error().message().find("4f9a8b7c6d5e"), std::string::npos) << out.error().message();
    EXPECT_EQ(out.error().message().find("bearer-1-one"), std::string::npos) << out.error().message();
    if (c.transient) {
      EXPECT_EQ(out.error().get_if<error::TransientRemote>()->status, static_cast<std::uint16_t>(c.status));
    }
  }
}

// Status 503 would normally be transient, but the error code in the reply turns it into an error
// of its own. Whether it is also noted depends on the row's name and on the request being unbound.
TEST_F(VorrelPath, UnconfiguredGatewayIsItsOwnErrorAndNotedForCuratedAliasesOnly) {
  maker.vorrel_reply =
      HttpReply::text(503, R"({"error":{"code":"openrouter_upstream_not_configured","message":"  no upstream  "}})",
                      "application/json");
  auto out = send();
  ASSERT_FALSE(out);
  // The prefix 'tindlow/' is named for a row that is not a curated alias, and
  // 'tindlow/openrouter/' further down for one that is. The blanks around the service's message
  // are trimmed.
  EXPECT_EQ(out.error().message(), "tindlow gateway has no upstream configured for 'tindlow/' (HTTP 503): no upstream");
  EXPECT_FALSE(settings.gateway->gateway_unconfigured()) << "not a curated alias";

  // A curated alias's answer on a bound request is not noted either.
  row.name = "tindlow/openrouter/open-fast";
  bearers->context_bearer = gax_auth::ResolvedTindlowCredential{"bearer-1-one", maker.base(), 0};
  auto bound = send("{}", gax_context::WorkContext{maker.base(), "acct-1", std::string("org-7")});
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().is<error::GatewayUnconfigured>());
  // The row's name would now qualify, so it is the work context alone that keeps the answer from
  // being noted.
  EXPECT_FALSE(settings.gateway->gateway_unconfigured());

  out = send();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "tindlow gateway has no upstream configured for 'tindlow/openrouter/' (HTTP 503): no upstream");
  // The same row without a binding: noted in memory and also written to a file in the fixture's
  // directory.
  EXPECT_TRUE(settings.gateway->gateway_unconfigured());
  EXPECT_TRUE(std::filesystem::exists(home.path() / "gateway-state.json"));
}

// Nothing in this test moves the manual clock, so this limit passes in real time and is kept at
// 300 milliseconds. The text gives it in that unit, where whole seconds are written like "300s".
TEST_F(VorrelPath, ReplyHeadIsAwaitedWithinTheLimit) {
  settings.vorrel_timeout = std::chrono::milliseconds(300);
  maker.vorrel_reply = HttpReply{};
  maker.vorrel_reply.stall_before_headers = true;
  auto out = send();
  ASSERT_FALSE(out);
  EXPECT_EQ(text_of(out.error()), "Tindlow Vorrel request timed out (300ms)");
}

// The rule on bases holds for a direct call as well, so it does not depend on the authority having
// been resolved first. No lookup reaches the loopback server either.
TEST_F(VorrelPath, BearerIsNeverSentToAPlainHttpHostElsewhere) {
  auto out = gax_async::block_on(
      maker_inference()->vorrel_request(std::nullopt, row, "http://api.example.com", "bearer-1-one", "{}", "k"));
  ASSERT_FALSE(out);
  EXPECT_TRUE(text_of(out.error()).starts_with("refusing to send the Tindlow bearer: ")) << text_of(out.error());
  EXPECT_TRUE(maker.server.requests().empty());
}

// The idempotency key must be the same on the repeat, so that the service can tell it from a new
// decision; the bearer is the only thing that changes.
TEST_F(VorrelPath, RefusedBearerIsRenewedOnceAndTheDecisionRepeatedWithTheSameKey) {
  maker.vorrel_by_bearer["Bearer bearer-1-one"] = HttpReply::text(401, "expired");
  bearers->renewal = gax_auth::CredentialReadCompletion::resolved({"bearer-two", maker.base(), 0});
  MakerVorrelClient client(maker_inference());
  auto out = decide(client, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(out) << out.error().message();
  auto sent = maker.requests_to("/vorrel/");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer bearer-1-one");
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer bearer-two");
  EXPECT_EQ(sent[0].header("Idempotency-Key"), sent[1].header("Idempotency-Key"));
  EXPECT_EQ(bearers->rejected, std::vector<std::string>{"bearer-1-one"});

  // A second refusal is final; renewal that is only temporarily impossible returns the refusal.
  maker.vorrel_by_bearer["Bearer bearer-two"] = HttpReply::text(403, "still no");
  // Starts again with the first bearer: 401, renewal, then 403 with the second. The error is that
  // of the repeat.
  auto refused = decide(client, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Tindlow Vorrel failed: HTTP 403 Forbidden: a reply of 8 bytes");
  bearers->renewal =
      gax_auth::CredentialReadCompletion::of(gax_auth::CredentialReadCompletion::Kind::RefreshUnavailable);
  // No new bearer could be had, so the original 401 with the 7 bytes of "expired" comes back,
  // rather than an error about the renewal.
  auto kept = decide(client, "k");
  ASSERT_FALSE(kept);
  EXPECT_EQ(text_of(kept.error()), "Tindlow Vorrel failed: HTTP 401 Unauthorized: a reply of 7 bytes");

  // Any other failure is not renewed.
  const auto renewals = bearers->rejected.size();
  maker.vorrel_by_bearer["Bearer bearer-1-one"] = HttpReply::text(503, "busy");
  ASSERT_FALSE(decide(client, "k"));
  // The 503 came from the first bearer's request, and the list of refused bearers did not grow.
  EXPECT_EQ(bearers->rejected.size(), renewals);
}

// The verdict that decides whether a renewal is tried. It goes by the kind of error, a status it
// carries, or the first status in its text, and a wrong yes would spend a renewal on a failure
// that a new bearer cannot mend.
TEST(IsAuthRejection, ExpiredSignInsAndRefusedStatuses) {
  EXPECT_TRUE(is_auth_rejection(InferenceError(
      error::MissingProprietaryCredential{"tindlow", "m", "x", ProprietaryCredentialReason::LoginExpired, {}})));
  EXPECT_FALSE(is_auth_rejection(InferenceError(
      error::MissingProprietaryCredential{"tindlow", "m", "x", ProprietaryCredentialReason::SignedOut, {}})));
  EXPECT_TRUE(
      is_auth_rejection(InferenceError(error::InferenceFailed{"Tindlow Vorrel failed: HTTP 403 Forbidden: x"})));
  EXPECT_FALSE(is_auth_rejection(InferenceError(error::InferenceFailed{"Tindlow Vorrel failed: HTTP 404 Not Found"})));
  // A bare "401" without "HTTP " before it does not count, and the status carried beside the text
  // is 503.
  EXPECT_FALSE(is_auth_rejection(InferenceError(error::TransientRemote{"Tindlow Vorrel: 401", 503})));
  // The status the text names first decides: the service's message quoted after it does not.
  EXPECT_FALSE(is_auth_rejection(InferenceError(
      error::InferenceFailed{"Tindlow Vorrel failed: HTTP 500 Internal Server Error: upstream answered HTTP 401"})));
  EXPECT_FALSE(is_auth_rejection(
      InferenceError(error::TransientRemote{"Tindlow Vorrel: upstream_error: the model answered HTTP 403", 503})));
  // Here the status is a field of the error and the text names none, so the verdict cannot come
  // from the words.
  EXPECT_TRUE(is_auth_rejection(InferenceError(error::AccountRejected{"tindlow", "refused", 401})));
}

}  // namespace maker_test
}  // namespace gax_inference
