/*
 * Drives GraphClient against a scripted HTTP server, so each rule is checked by the requests that
 * arrive, the waits recorded and the value or error text returned. A test fills the fixture's
 * environment, secrets and replies, then makes a client and calls it. Replies for a path are
 * served in order, and the last one repeats when more requests come. Several clients made from one
 * fixture stand for separate calls of a process: they share its keeper, clock and server, while
 * what a client has read of its tokens ends with it. The clock is advanced by hand to make tokens
 * run out.
 */
#include "gax_personal/graph_client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "gax_home/env.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/test_support.hpp"
#include "gax_services/testing.hpp"

namespace gax_personal::msgraph {
namespace {

using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using Json = boost::json::value;
using testing_cloud::Fixture;
using testing_cloud::json_reply;

// The errors are compared as shown to the user, so the prefix that display() adds for each kind is
// part of what these tests hold fixed.
std::string error_text(const GraphError& e) { return e.display(); }

// --- configuration --------------------------------------------------------------------------

TEST(GraphConfig, ClientIdOrTokenConfigures) {
  struct C {
    std::map<std::string, std::string> env;
    std::optional<std::string> stored;
    bool configured;
  };
  // Blank is meant in the Unicode sense: U+3000 as the stored token and U+00A0 in the client id
  // are both White_Space, so neither configures anything. A check for ASCII blanks alone would
  // turn those two rows to true.
  const C cases[] = {
      {{}, std::nullopt, false},
      {{{"GAX_MSGRAPH_TOKEN", "  \t"}}, std::nullopt, false},
      // Blanks in the environment stop the look-up: the stored token is hidden.
      {{{"GAX_MSGRAPH_TOKEN", " "}}, "stored", false},
      {{{"GAX_MSGRAPH_TOKEN", ""}}, "stored", true},
      {{}, "stored", true},
      {{}, "\u3000", false},
      {{{"GAX_MSGRAPH_CLIENT_ID", "app"}}, std::nullopt, true},
      {{{"GAX_MSGRAPH_CLIENT_ID", "\u00a0 "}}, std::nullopt, false},
  };
  for (const C& c : cases) {
    // A new fixture per row keeps a token stored for one row from configuring the next.
    Fixture f;
    for (auto& [k, v] : c.env) f.env[k] = v;
    if (c.stored) {
      ASSERT_TRUE(f.secrets->write("GAX_MSGRAPH_TOKEN", *c.stored));
    }
    // The message shows the first variable's value, or nothing for a row with no environment,
    // which tells the rows apart when one fails.
    EXPECT_EQ(f.client()->is_configured(), c.configured) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(GraphConfig, NotConfiguredFailsWithoutTraffic) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "   ";
  auto c = f.client();
  auto r = c->get("/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "Microsoft Graph is not configured: set GAX_MSGRAPH_CLIENT_ID (and sign in) or GAX_MSGRAPH_TOKEN");
  // The general request path must refuse as get() does. A DELETE is the method where sending first
  // and checking later would do harm, and the empty request list below proves that neither call
  // reached the server.
  EXPECT_FALSE(c->request("DELETE", "/me/events/1", nullptr));
  EXPECT_TRUE(f.cloud.server.requests().empty());
}

TEST(GraphConfig, TokensGoOnlyToHttpsOrLoopback) {
  // The whole host is compared, not its start: 127.0.0.1.evil.example begins like the loopback
  // address but is another host. A user part is refused even over https, and a scheme other than
  // http or https is refused even for a loopback host.
  for (auto [url, ok] :
       std::initializer_list<std::pair<std::string_view, bool>>{{"https://graph.example/v1.0", true},
                                                                {"http://127.0.0.1:8/v1.0", true},
                                                                {"http://localhost/v1.0", true},
                                                                {"http://[::1]:9/v1.0", true},
                                                                {"http://graph.example/v1.0", false},
                                                                {"http://127.0.0.1.evil.example/v1.0", false},
                                                                {"ftp://127.0.0.1/", false},
                                                                {"https://user@graph.example/v1.0", false},
                                                                {"not a url", false}})
    EXPECT_EQ(token_safe_address(url), ok) << url;

  Fixture f;
  // A token is set so that the call gets past the configuration check. The refusal must then come
  // from the endpoint check, and it names the setting to change.
  f.env["GAX_MSGRAPH_TOKEN"] = "tok";
  f.env["GAX_MSGRAPH_ENDPOINT"] = "http://graph.example/v1.0";
  auto r = f.client()->get("/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "Microsoft Graph request failed: GAX_MSGRAPH_ENDPOINT must be an https address (http only to a loopback "
            "host)");
}

// --- one request ------------------------------------------------------------------------------

TEST(GraphRequest, ConfiguredTokenIsSentAsStoredWithThePreferHeader) {
  Fixture f;
  // With the variable gone from the environment, the token can come from the keeper alone.
  f.env.erase("GAX_MSGRAPH_TOKEN");
  // The blanks around the stored token are deliberate: it is sent unchanged, so the expected
  // header has two spaces after "Bearer", one from the scheme and one from the token. Trimming
  // anywhere on the way would fail this test.
  ASSERT_TRUE(f.secrets->write("GAX_MSGRAPH_TOKEN", " secret token "));
  f.cloud.on("/v1.0/me", {json_reply(200, R"({"id":"u"})")});
  auto r = f.client()->get("/me?$select=id");
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(gax_json::write(*r), R"({"id":"u"})");
  auto seen = f.cloud.requests_to("/v1.0/me");
  ASSERT_EQ(seen.size(), 1u);
  // The server matches replies on the path alone, while the target shows that the query came
  // through with its "$" not encoded.
  EXPECT_EQ(seen[0].target, "/v1.0/me?$select=id");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  secret token ");
  // Graph gives calendar times in the time zone named by this header, so code reading the replies
  // can count on UTC.
  EXPECT_EQ(seen[0].header("Prefer"), "outlook.timezone=\"UTC\"");
}

// Sets get() and request() side by side on the same kinds of reply. An empty success is malformed
// for get(), which owes its caller a value, but a plain "absent" for request(), as with 202 to a
// POST. Their error texts differ as well: get() puts the method before the path, request() gives
// the path alone.
TEST(GraphRequest, RepliesBecomeValuesOrTheirErrors) {
  struct C {
    std::string method;  // GET through get(), others through request()
    HttpReply reply;
    std::string want;  // the value's JSON, "absent", or the error text
  };
  // The rows for unreadable JSON stop at "json: " because the parser's own words follow. A blank
  // body counts as absent even when it is not empty, as the DELETE row with a space and a line
  // break shows.
  const C cases[] = {
      {"GET", json_reply(200, R"({"value":[]})"), R"({"value":[]})"},
      {"GET", json_reply(404, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})"),
       "Microsoft Graph request failed: GET /x -> 404 Not Found: ErrorItemNotFound: gone"},
      {"GET", json_reply(500, "boom"),
       "Microsoft Graph request failed: GET /x -> 500 Internal Server Error: a reply of 4 bytes"},
      {"GET", json_reply(200, "{oops"), "Microsoft Graph returned malformed data: GET /x json: "},
      {"GET", json_reply(204, ""), "Microsoft Graph returned malformed data: GET /x json: "},
      {"POST", json_reply(202, ""), "absent"},
      {"DELETE", json_reply(204, " \n"), "absent"},
      {"PATCH", json_reply(200, R"({"id":"e"})"), R"({"id":"e"})"},
      {"PATCH", json_reply(200, "[1,"), "Microsoft Graph returned malformed data: /x json: "},
      {"POST", json_reply(401, "no"), "Microsoft Graph request failed: /x -> 401 Unauthorized: a reply of 2 bytes"},
      {"DELETE", json_reply(403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})"),
       "Microsoft Graph request failed: /x -> 403 Forbidden: ErrorAccessDenied: Access is denied."},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = "t";
    f.cloud.on("/v1.0/x", {c.reply});
    auto client = f.client();
    std::string got;
    if (c.method == "GET") {
      auto r = client->get("/x");
      got = r ? gax_json::write(*r) : error_text(r.error());
    } else {
      Json body = boost::json::object{{"a", 1}};
      auto r = client->request(c.method, "/x", &body);
      // Two layers are unpacked here: the outer one is success or error, the inner one is a body
      // or none. Testing the outer one alone would read a 202 without a body as a value.
      got = r ? (*r ? gax_json::write(**r) : "absent") : error_text(r.error());
      auto seen = f.cloud.requests_to("/v1.0/x");
      // One request also for the failing rows: a 401 or 403 for a configured token is reported at
      // once, not tried again.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, c.method);
      EXPECT_EQ(seen[0].body, R"({"a":1})");
      EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    }
    // A prefix match, since a parser's message may follow the expected text.
    EXPECT_TRUE(got.starts_with(c.want)) << c.method << " " << c.reply.status << ": " << got;
  }
}

// Graph's documented error objects, as a failed request tells them: its code, its message and its
// request id, with the call's own token taken out; any other body by its size alone.
TEST(GraphRequest, FailedRepliesTellGraphsCodeAndMessage) {
  // The call's token, shaped like no credential: only being the call's own takes it out.
  const std::string token = "graph-token-of-this-call-1";
  // The error names the request with its query, as the caller passed it, not the full address.
  const std::string prefix = "Microsoft Graph request failed: GET /me/messages?$top=1 -> ";
  struct C {
    const char* name;
    int status;
    std::string body;
    std::string want;  // after the prefix
  };
  // Sizes count the whole body, token included. The HTML page has 23 bytes before the token, 26 of
  // token and 14 after, 63 in all; the other shape has 12 + 26 + 2 = 40. The last body is 1048576
  // letters within 51 bytes of JSON, 1048627: it has the form of a Graph error, yet so large a
  // body is told by its size instead of its code.
  const C cases[] = {
      {"access denied with its request id", 403,
       R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied. Check credentials and try again.",)"
       R"("innerError":{"date":"2024-05-01T10:00:00","request-id":"5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a",)"
       R"("client-request-id":"5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a"}}})",
       "403 Forbidden: ErrorAccessDenied: Access is denied. Check credentials and try again. (request-id "
       "5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a)"},
      {"an expired token", 401,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired or is not yet valid."}})",
       "401 Unauthorized: InvalidAuthenticationToken: Access token has expired or is not yet valid."},
      {"an unlicensed mailbox", 404,
       R"({"error":{"code":"MailboxNotEnabledForRESTAPI","message":"The mailbox is either inactive, soft-deleted, )"
       R"(or is hosted on-premise."}})",
       "404 Not Found: MailboxNotEnabledForRESTAPI: The mailbox is either inactive, soft-deleted, or is hosted "
       "on-premise."},
      {"a malformed id", 400, R"({"error":{"code":"ErrorInvalidIdMalformed","message":"Id is malformed."}})",
       "400 Bad Request: ErrorInvalidIdMalformed: Id is malformed."},
      {"the call's own token in the message", 401,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is invalid: )" + token + R"("}})",
       "401 Unauthorized: InvalidAuthenticationToken: Access token is invalid: [redacted]"},
      {"a credential-shaped word in the message", 401,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Bearer EwBwA8l6BAAUbDba3x2OMJElkF7gJ4z rejected"}})",
       "401 Unauthorized: InvalidAuthenticationToken: Bearer [redacted] rejected"},
      {"an HTML page quoting the token", 403, "<html><body>denied for " + token + "</body></html>",
       "403 Forbidden: a reply of 63 bytes"},
      {"another shape", 400, R"({"message":")" + token + R"("})", "400 Bad Request: a reply of 40 bytes"},
      {"a body of 1 MiB", 400,
       R"({"error":{"code":"ErrorAccessDenied","message":")" + std::string(1 << 20, 'e') + R"("}})",
       "400 Bad Request: a reply of 1048627 bytes"},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_TOKEN"] = token;
    f.cloud.on("/v1.0/me/messages", {json_reply(c.status, c.body)});
    auto r = f.client()->get("/me/messages?$top=1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), prefix + c.want) << c.name;
    // Looks for the token apart from the comparison above, so that a failure caused by a mere
    // change of wording can be told from one where the token shows.
    EXPECT_EQ(error_text(r.error()).find(token), std::string::npos) << c.name;
  }
}

TEST(GraphRequest, AnOversizedReplyIsARequestFailure) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  // A message body past the cap: the transfer stops there, the body is never held whole.
  f.cloud.on("/v1.0/me/messages/big",
             {json_reply(200, "{\"body\":{\"content\":\"" + std::string(kMaxBody + (1u << 20), 'x') + "\"}}")});
  auto r = f.client()->get("/me/messages/big");
  ASSERT_FALSE(r);
  // The kind must be request and not malformed: the reply was cut off in transfer, so its JSON was
  // not judged at all.
  EXPECT_EQ(r.error().kind, GraphError::Kind::request);
  EXPECT_TRUE(error_text(r.error()).starts_with("Microsoft Graph request failed: GET /me/messages/big: "))
      << error_text(r.error());
}

// Checks both ends of the retry rule. A wait of 7 s is taken as given and the second attempt
// succeeds. A wait of 100000 s is cut to kLongestRetryAfter, and with kAttempts at 3 that makes
// three requests with two waits of 60 s between them, and none after the last.
TEST(GraphRequest, ThrottlingWaitsWhatRetryAfterSays) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  HttpReply throttled = json_reply(429, R"({"error":{"code":"TooManyRequests"}})");
  throttled.headers.emplace_back("Retry-After", "7");
  f.cloud.on("/v1.0/x", {throttled, json_reply(200, "[1]")});
  auto r = f.client()->get("/x");
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(7)});
  EXPECT_EQ(f.cloud.requests_to("/v1.0/x").size(), 2u);

  // Still throttled after the last attempt: the failure, after bounded waits.
  Fixture g;
  g.env["GAX_MSGRAPH_TOKEN"] = "t";
  // The first fixture's script holds its own copy of the reply, so changing the header here
  // affects the second fixture alone.
  throttled.headers.back().second = "100000";
  g.cloud.on("/v1.0/x", {throttled});
  auto failed = g.client()->get("/x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      error_text(failed.error()).starts_with("Microsoft Graph request failed: GET /x -> 429 Too Many Requests"));
  // One wait fewer than attempts: sleeping after the last one would delay the failure for nothing.
  EXPECT_EQ(g.sleeps, (std::vector<std::chrono::seconds>(kAttempts - 1, kLongestRetryAfter)));
  EXPECT_EQ(g.cloud.requests_to("/v1.0/x").size(), static_cast<std::size_t>(kAttempts));
}

// --- paging -----------------------------------------------------------------------------------

TEST(GraphPaging, FollowsNextLinksOnTheSameEndpointWithinTheLimits) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  // Builds one page holding its own number, with a next link when one is given. Without one the
  // member is left out altogether, which is how a walk ends.
  auto page = [&](int i, std::optional<std::string> next) {
    boost::json::object o{{"value", boost::json::array{i}}};
    if (next) o["@odata.nextLink"] = *next;
    return json_reply(200, gax_json::write(o));
  };
  for (int i = 0; i < 8; ++i)
    f.cloud.on("/v1.0/p" + std::to_string(i), {page(i, f.cloud.root() + "/p" + std::to_string(i + 1))});
  // Three ways a walk stops after one page: a link to another host, a link that merely starts with
  // the same text, and no link. The second is the root with "0/p1" put straight after it, so a
  // plain prefix test would follow it; the root has to end at a path step.
  f.cloud.on("/v1.0/other", {page(0, "https://elsewhere.example/v1.0/p1")});
  f.cloud.on("/v1.0/prefix", {page(0, f.cloud.root() + "0/p1")});
  f.cloud.on("/v1.0/last", {page(9, std::nullopt)});
  auto c = f.client();

  std::uint32_t counter = 0;
  auto five = c->get_pages("/p0", counter);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), kPagesPerCall);
  // Of the eight pages linked together, p0 to p4 are fetched. p5 is not asked for although p4
  // links to it, because the limit is checked before the fetch.
  EXPECT_EQ(counter, kPagesPerCall);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/p5").size(), 0u);

  for (std::string_view first : {"/other", "/prefix", "/last"}) {
    // The counter belongs to the caller and adds up over calls, so it is set back for each of
    // these separate walks.
    counter = 0;
    auto one = c->get_pages(first, counter);
    ASSERT_TRUE(one) << first;
    EXPECT_EQ(one->size(), 1u) << first;
    EXPECT_EQ(counter, 1u);
  }

  // A spent budget gives an empty list and no error, so a caller has to read the counter to know
  // why nothing came. With two requests left, 62 of 64, the walk ends after two pages with the
  // counter exactly at the budget.
  counter = kRequestBudget;
  auto none = c->get_pages("/p0", counter);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  counter = kRequestBudget - 2;
  auto two = c->get_pages("/p0", counter);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(counter, kRequestBudget);
}

// A walk does not hand back the pages it had when a later one fails: the first page is good, yet
// the call returns the error. The counter is 2 because the failed request is counted too. No reply
// is scripted for /gone, which the server answers with 404.
TEST(GraphPaging, AFailedPageFailsTheCall) {
  Fixture f;
  f.env["GAX_MSGRAPH_TOKEN"] = "t";
  f.cloud.on("/v1.0/a",
             {json_reply(200, gax_json::write(boost::json::object{{"@odata.nextLink", f.cloud.root() + "/gone"}}))});
  std::uint32_t counter = 0;
  auto r = f.client()->get_pages("/a", counter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()).starts_with("Microsoft Graph request failed: GET /gone -> 404 Not Found"));
  EXPECT_EQ(counter, 2u);
}

// --- device-code sign-in ----------------------------------------------------------------------

constexpr const char* kDevicePath = "/common/oauth2/v2.0/devicecode";
constexpr const char* kTokenPath = "/common/oauth2/v2.0/token";

// The extra text goes in after a comma already written, so it must hold at least one member and
// start without a comma. The default names the same values DeviceCode falls back to.
HttpReply device_code(std::string extra = R"("interval":5,"expires_in":900)") {
  return json_reply(
      200,
      R"({"device_code":"DC","user_code":"UC","verification_uri":"https://v","message":"Go to https://v and enter UC",)" +
          extra + "}");
}
// The code is put into the JSON as it stands, so it must not need escaping. Pending and final
// refusals share the status 400; the error word alone tells the poll loop whether to go on.
HttpReply token_error(std::string code) { return json_reply(400, R"({"error":")" + code + R"("})"); }
// Unlike in device_code(), the extra text brings its own leading comma, so it may be empty: that
// makes an answer with neither a refresh token nor a lifetime.
HttpReply token_granted(std::string access = "AT", std::string extra = R"(,"refresh_token":"RT","expires_in":3600)") {
  return json_reply(200, R"({"access_token":")" + access + "\"" + extra + "}");
}

std::vector<std::chrono::seconds> secs(std::initializer_list<int> v) {
  std::vector<std::chrono::seconds> out;
  for (int s : v) out.emplace_back(s);
  return out;
}

// Follows the poll loop by its recorded waits. It waits before each poll, the first included, so
// one refusal and one grant make two waits. A slow_down adds 5 s to the interval for good: 5, 10,
// 15.
TEST(DeviceCodeLogin, PollsUntilGrantedWithTheAnswersWaits) {
  struct C {
    std::string name;
    HttpReply code;
    std::vector<HttpReply> polls;
    std::string want;  // the access token, or the error text
    std::vector<std::chrono::seconds> sleeps;
  };
  // With a lifetime of 12 s and an interval of 5 s, the waits end at 5, 10 and 15 s, and the last
  // one is past the limit. A lifetime of 0 ends the sign-in before the first wait, even though a
  // grant stands ready. An interval of 0 becomes 1 s, which keeps the loop from polling without
  // pause; an interval that is no integer becomes 5.
  const C cases[] = {
      {"granted after pending",
       device_code(),
       {token_error("authorization_pending"), token_granted()},
       "AT",
       secs({5, 5})},
      {"interval 0 polls every second",
       device_code(R"("interval":0)"),
       {token_error("authorization_pending"), token_granted()},
       "AT",
       secs({1, 1})},
      {"non-integer interval falls back to 5",
       device_code(R"("interval":2.5,"expires_in":"x")"),
       {token_granted()},
       "AT",
       secs({5})},
      {"slow_down twice",
       device_code(),
       {token_error("slow_down"), token_error("slow_down"), token_granted()},
       "AT",
       secs({5, 10, 15})},
      {"expires while pending",
       device_code(R"("interval":5,"expires_in":12)"),
       {token_error("authorization_pending")},
       "Microsoft Graph auth: device code expired before authorization",
       secs({5, 5, 5})},
      {"expires_in 0",
       device_code(R"("expires_in":0)"),
       {token_granted()},
       "Microsoft Graph auth: device code expired before authorization",
       {}},
      {"declined",
       device_code(),
       {token_error("authorization_declined")},
       "Microsoft Graph auth: authorization_declined",
       secs({5})},
      {"neither token nor error",
       device_code(),
       {json_reply(200, R"({"token_type":"Bearer"})")},
       "Microsoft Graph auth: no access_token and no error",
       secs({5})},
      {"token answer not json",
       device_code(),
       {json_reply(200, "<html>")},
       "Microsoft Graph auth: token json: ",
       secs({5})},
      {"no device code", json_reply(200, R"({"user_code":"U"})"), {}, "Microsoft Graph auth: no device_code", {}},
      {"device code not json", json_reply(200, "oops"), {}, "Microsoft Graph auth: device code json: ", {}},
      {"device code refused",
       json_reply(400, "oops"),
       {},
       "Microsoft Graph auth: device code request -> 400 Bad Request: a reply of 4 bytes",
       {}},
      {"device code refused in the platform's words",
       json_reply(400, R"({"error":"invalid_client","error_description":"AADSTS700016: Application with identifier )"
                       R"('app id' was not found in the directory 'contoso'.","error_codes":[700016]})"),
       {},
       "Microsoft Graph auth: device code request -> 400 Bad Request: invalid_client: AADSTS700016: Application with "
       "identifier 'app id' was not found in the directory 'contoso'.",
       {}},
  };
  for (const C& c : cases) {
    Fixture f;
    f.env["GAX_MSGRAPH_CLIENT_ID"] = "app id";
    f.cloud.on(kDevicePath, {c.code});
    // Rows without polls fail at the device code, so the token address needs no reply.
    if (!c.polls.empty()) f.cloud.on(kTokenPath, c.polls);
    auto r = f.client()->device_code_login();
    std::string got = r ? r->access_token : error_text(r.error());
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // The waits are compared for the failing rows too: an empty list shows that the sign-in gave
    // up before the first wait.
    EXPECT_EQ(f.sleeps, c.sleeps) << c.name;
  }
}

// A reply of the service or its sign-in may carry a token: no error quotes it, whether the reply
// is a failure status (its message is shown with the credential taken out), cannot be read, or
// refuses the sign-in with a word of its own.
TEST(GraphReplies, NoErrorQuotesAReplyHoldingASecret) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  struct C {
    const char* name;
    bool sign_in;          // through the device flow, else a GET of /x
    HttpReply code_reply;  // the device code answer (sign-in) or the service's reply
    std::vector<HttpReply> polls;
    std::string want;   // the error's start
    bool sized = true;  // whether the error tells the reply's size
  };
  // The rows differ in how much of the reply may be shown. A readable Graph message is shown with
  // the credential taken out. Unreadable JSON is told by the parser's complaint and the size. An
  // unknown error word from the token address is replaced by a fixed sentence, since the word
  // itself may be the secret.
  const C cases[] = {
      {"failure status",
       false,
       json_reply(403, R"({"error":{"message":"token )" + secret + R"("}})"),
       {},
       "Microsoft Graph request failed: GET /x -> 403 Forbidden: token [redacted]",
       false},
      {"unreadable page",
       false,
       json_reply(200, R"({"value":[")" + secret),
       {},
       "Microsoft Graph returned malformed data: GET /x json: "},
      {"unreadable device code",
       true,
       json_reply(200, R"({"device_code":")" + secret + R"(","interval":x})"),
       {},
       "Microsoft Graph auth: device code json: "},
      {"device code cut short",
       true,
       json_reply(200, R"({"device_code":")" + secret + R"(",)"),
       {},
       "Microsoft Graph auth: device code json: "},
      {"unreadable token",
       true,
       device_code(),
       {json_reply(200, R"({"access_token":")" + secret + R"(" x})")},
       "Microsoft Graph auth: token json: "},
      {"refusal of its own",
       true,
       device_code(),
       {token_error(secret)},
       "Microsoft Graph auth: the sign-in was refused",
       false},
  };
  for (const C& c : cases) {
    // The two branches reach different readers of a reply: the sign-in's own two requests, and a
    // Graph request with a configured token, which needs no sign-in.
    Fixture f;
    std::string got;
    if (c.sign_in) {
      f.env["GAX_MSGRAPH_CLIENT_ID"] = "app id";
      f.cloud.on(kDevicePath, {c.code_reply});
      if (!c.polls.empty()) f.cloud.on(kTokenPath, c.polls);
      auto r = f.client()->device_code_login();
      ASSERT_FALSE(r) << c.name;
      got = error_text(r.error());
    } else {
      f.env["GAX_MSGRAPH_TOKEN"] = "t";
      f.cloud.on("/v1.0/x", {c.code_reply});
      auto r = f.client()->get("/x");
      ASSERT_FALSE(r) << c.name;
      got = error_text(r.error());
    }
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // Searches for the tail of the secret alone, so an error that quotes just a part of it is
    // caught too.
    EXPECT_EQ(got.find("4f9a8b7c6d5e"), std::string::npos) << c.name << ": " << got;
    if (c.sized) {
      EXPECT_NE(got.find(" bytes)"), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(DeviceCodeLogin, SendsTheFormsAndShowsTheInstruction) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "app id";
  f.env["GAX_MSGRAPH_TENANT"] = "  ";  // blank: the default tenant
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted()});
  // The whole sign-in is run once, and the checks below read what the server got. With a blank
  // tenant the requests go to "common", the path both replies are scripted for.
  ASSERT_TRUE(f.client()->device_code_login());
  auto dc = f.cloud.requests_to(kDevicePath);
  ASSERT_EQ(dc.size(), 1u);
  EXPECT_EQ(dc[0].method, "POST");
  EXPECT_EQ(dc[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding, not path encoding: a space becomes "+" here, and the colons of the grant type
  // below become %3A. The scope starts with offline_access, which is what makes the platform give
  // a refresh token.
  EXPECT_EQ(
      dc[0].body,
      "client_id=app+id&scope=offline_access+Contacts.Read+Calendars.ReadWrite+Mail.ReadWrite+Mail.Send+User.Read");
  auto poll = f.cloud.requests_to(kTokenPath);
  ASSERT_EQ(poll.size(), 1u);
  EXPECT_EQ(poll[0].body,
            "client_id=app+id&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=DC");
  // The platform's own message is shown as it came, and shown once.
  EXPECT_EQ(f.shown, std::vector<std::string>{"Go to https://v and enter UC"});
}

TEST(DeviceCodeLogin, ATenantIsOnePathSegment) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.env["GAX_MSGRAPH_TENANT"] = "contoso";
  f.cloud.on("/contoso/oauth2/v2.0/devicecode", {device_code()});
  f.cloud.on("/contoso/oauth2/v2.0/token", {token_granted()});
  EXPECT_TRUE(f.client()->device_code_login());
  Fixture g;
  g.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  g.env["GAX_MSGRAPH_TENANT"] = "../x";
  // The result is dropped because no reply is scripted and the sign-in fails. What counts is the
  // one request sent, where "../x" arrives as the single segment "..%2Fx"; a refused device code
  // is not followed by a poll.
  g.client()->device_code_login();
  auto seen = g.cloud.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/..%2Fx/oauth2/v2.0/devicecode");
  // A tenant that is a dot step is a name too, not a step up from the sign-in address.
  Fixture h;
  h.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  h.env["GAX_MSGRAPH_TENANT"] = "..";
  h.client()->device_code_login();
  ASSERT_EQ(h.cloud.request_lines().size(), 1u);
  // Encoding the slash is not enough for a tenant of two dots, so its dots are encoded as well.
  // The raw request line shows the path as it was sent.
  EXPECT_EQ(h.cloud.request_lines()[0], "POST /%2E%2E/oauth2/v2.0/devicecode");
}

TEST(DeviceCodeLogin, AStopEndsTheWait) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  // With the clock standing still, the 5 s wait cannot run out by itself, so only the stop can end
  // it.
  f.clock->set_auto_advance(false);
  std::stop_source stop;
  // The client is built by hand to give it a show function and a stop token of the test's own. The
  // instruction is shown after the device code arrives and before the first wait, so a stop
  // requested there falls between the two.
  auto s = gax_services::test_services({f.clock, nullptr, {}, f.env});
  // Ctrl-C while the user reads the instruction: the wait before the first poll ends at once.
  GraphClient c(GraphContext{s.env, f.clock, s.http, f.secrets, [&](std::string_view) { stop.request_stop(); },
                             stop.get_token()});
  auto r = c.device_code_login();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "Microsoft Graph auth: sign-in interrupted");
  // A stopped wait must not be taken for a finished one: no poll follows it.
  EXPECT_TRUE(f.cloud.requests_to(kTokenPath).empty());
}

// --- the kept sign-in -------------------------------------------------------------------------

TEST(KeptSignIn, APagedListingSignsInOnce) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("AT1")});
  // The last page carries a null next link, which ends the walk just as a missing one does.
  for (int i = 0; i < 3; ++i)
    f.cloud.on(
        "/v1.0/p" + std::to_string(i),
        {json_reply(200,
                    gax_json::write(boost::json::object{
                        {"value", boost::json::array{}},
                        {"@odata.nextLink", i < 2 ? Json(f.cloud.root() + "/p" + std::to_string(i + 1)) : Json()}}))});
  std::uint32_t counter = 0;
  auto pages = f.client()->get_pages("/p0", counter);
  ASSERT_TRUE(pages) << error_text(pages.error());
  EXPECT_EQ(pages->size(), 3u);
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  // Three pages but one token request: after the sign-in the client goes on sending the token it
  // has, without asking the platform again.
  EXPECT_EQ(f.cloud.requests_to(kTokenPath).size(), 1u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f.cloud.requests_to("/v1.0/p" + std::to_string(i))[0].header("Authorization"), "Bearer AT1");

  // Another client over the same keeper (a later call of the process) uses the kept token.
  auto again = f.client()->get("/p2");
  ASSERT_TRUE(again);
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  // Looks at the keeper itself. The refresh token has to be in the record, since a later client
  // has no other place to get it from.
  auto kept = f.secrets->snapshot();
  ASSERT_TRUE(kept.contains(std::string(kKeptSignIn)));
  EXPECT_NE(kept[std::string(kKeptSignIn)].find("\"refresh_token\":\"RT\""), std::string::npos);
}

TEST(KeptSignIn, AnExpiredTokenIsRefreshedWithoutSigningIn) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  // The second answer has a lifetime but no refresh token. Were the record simply replaced by it,
  // RT would be lost and the following expiry would force a new sign-in.
  f.cloud.on(kTokenPath, {token_granted("AT1"), token_granted("AT2", R"(,"expires_in":3600)")});
  f.cloud.on("/v1.0/me", {json_reply(200, "{}")});
  ASSERT_TRUE(f.client()->get("/me"));
  // Moves the clock by the token's full lifetime of 3600 s, past the point where it may still be
  // sent.
  f.clock->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(f.client()->get("/me"));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  auto token_calls = f.cloud.requests_to(kTokenPath);
  ASSERT_EQ(token_calls.size(), 2u);
  EXPECT_EQ(token_calls[1].body,
            "client_id=a&grant_type=refresh_token&refresh_token=RT&scope=offline_access+Contacts.Read+Calendars."
            "ReadWrite+Mail.ReadWrite+Mail.Send+User.Read");
  auto me = f.cloud.requests_to("/v1.0/me");
  EXPECT_EQ(me.back().header("Authorization"), "Bearer AT2");
  // The refresh answer gave no refresh token: the old one stays kept.
  EXPECT_NE(f.secrets->snapshot()[std::string(kKeptSignIn)].find("\"refresh_token\":\"RT\""), std::string::npos);
}

TEST(KeptSignIn, ARefusedRefreshSignsInAgainAndAnotherClientIdIgnoresTheKeptOne) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  // The answers are used up in this order: the first sign-in gets AT1, the refresh after 4000 s
  // gets invalid_grant, and the second sign-in gets AT3. A refused refresh is therefore no error
  // for the caller, just the start of a new sign-in.
  f.cloud.on(kTokenPath, {token_granted("AT1"), token_error("invalid_grant"), token_granted("AT3")});
  f.cloud.on("/v1.0/me", {json_reply(200, "{}")});
  ASSERT_TRUE(f.client()->get("/me"));
  f.clock->advance(std::chrono::seconds(4000));
  ASSERT_TRUE(f.client()->get("/me"));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 2u);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me").back().header("Authorization"), "Bearer AT3");

  // AT3 is still valid, but it was granted to client id "a". The record is tied to the client id
  // that earned it, so "b" has to sign in for itself.
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "b";
  f.cloud.on(kTokenPath, {token_granted("B1")});
  ASSERT_TRUE(f.client()->get("/me"));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 3u);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me").back().header("Authorization"), "Bearer B1");
}

TEST(KeptSignIn, ATokenAnswerWithoutLifetimeIsKeptBriefly) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("AT1", ""), token_granted("AT2", "")});
  f.cloud.on("/v1.0/me", {json_reply(200, "{}")});
  ASSERT_TRUE(f.client()->get("/me"));
  // A second client straight after the first still uses AT1: a missing lifetime means
  // kAssumedLifetime, not a token for one use.
  ASSERT_TRUE(f.client()->get("/me"));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  f.clock->advance(kAssumedLifetime);
  ASSERT_TRUE(f.client()->get("/me"));
  // No refresh token was given: the next use signs in again.
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 2u);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/me").back().header("Authorization"), "Bearer AT2");
}

// A 401 for a kept token drops the record, so the next call signs in afresh and does not send the
// same refused token until its lifetime ends. The failing call itself still returns the error.
TEST(KeptSignIn, ARefusedKeptTokenIsForgotten) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("AT1")});
  f.cloud.on("/v1.0/me", {json_reply(401, R"({"error":{"code":"InvalidAuthenticationToken"}})")});
  EXPECT_FALSE(f.client()->get("/me"));
  EXPECT_FALSE(f.secrets->snapshot().contains(std::string(kKeptSignIn)));
}

// A refusal quoting the sign-in's tokens shows neither, whether the call signed in or found the
// sign-in kept: the refresh token kept beside the access token is the call's own too.
TEST(KeptSignIn, ARefusalQuotingTheSignInsTokensShowsNeither) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("access-of-this-sign-in-1",
                                        R"(,"refresh_token":"refresh-of-this-sign-in-1","expires_in":3600)")});
  // The message quotes both tokens without their final "-1", and the expected text still has
  // [redacted] in both places. So a quote cut a little short is taken out as well, not just an
  // exact copy.
  f.cloud.on("/v1.0/me", {json_reply(403, R"({"error":{"code":"ErrorAccessDenied","message":"access-of-this-sign-in )"
                                          R"((refresh-of-this-sign-in) may not read this"}})")});
  // The first pass has both tokens from its own sign-in, the second from the kept record. The 403
  // between them must leave the record in place, unlike a 401, or the second pass would sign in
  // again.
  for (int call = 0; call < 2; ++call) {
    auto r = f.client()->get("/me");
    ASSERT_FALSE(r) << call;
    EXPECT_EQ(
        error_text(r.error()),
        "Microsoft Graph request failed: GET /me -> 403 Forbidden: ErrorAccessDenied: [redacted] ([redacted]) may "
        "not read this")
        << call;
  }
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u) << "the second call used the kept sign-in";
}

TEST(KeptSignIn, WithoutAKeeperTheClientKeepsItForItsLife) {
  Fixture f;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("AT1")});
  f.cloud.on("/v1.0/me", {json_reply(200, "{}")});
  auto s = gax_services::test_services({f.clock, nullptr, {}, f.env});
  // The null keeper makes the client hold the sign-in itself. Both calls below therefore have to
  // use this same object; a second client would know nothing of it.
  GraphClient c(GraphContext{s.env, f.clock, s.http, nullptr, [](std::string_view) {}, {}});
  ASSERT_TRUE(c.get("/me"));
  ASSERT_TRUE(c.get("/me"));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
}

// --- one token read per call -------------------------------------------------------------------

// Pages p0 -> p1 -> ... -> p{last}, the last without a next link.
void serve_pages(Fixture& f, int last, std::map<int, std::vector<HttpReply>> before = {}) {
  for (int i = 0; i <= last; ++i) {
    boost::json::object o{{"value", boost::json::array{i}}};
    if (i < last) o["@odata.nextLink"] = f.cloud.root() + "/p" + std::to_string(i + 1);
    // Indexing makes an empty list for a page that has none, which is why the map is taken by
    // value and not const. The replies given come first and the page last, so the page is also
    // what later walks over the same path get.
    std::vector<HttpReply> replies = before[i];
    replies.push_back(json_reply(200, gax_json::write(o)));
    f.cloud.on("/v1.0/p" + std::to_string(i), replies);
  }
}

HttpReply throttled_for(std::string seconds) {
  HttpReply r = json_reply(429, R"({"error":{"code":"TooManyRequests"}})");
  // The wait is passed as text because it is sent as a header value.
  r.headers.emplace_back("Retry-After", std::move(seconds));
  return r;
}

// As an entry runs it: asked whether Graph is configured, then a walk whose middle page is
// throttled once. The keychain is asked once; a token changed there is what the next call sends,
// and one removed leaves the next call unconfigured.
TEST(GraphTokenReads, ACallReadsTheKeychainOnceWhateverItsPagesAndRetries) {
  Fixture f;
  testing_cloud::CountedKeychain keychain;
  keychain.put("GAX_MSGRAPH_TOKEN", "K1");
  serve_pages(f, 2, {{1, {throttled_for("2")}}});

  auto c = f.client(keychain.keeper);
  // This question already reads the keychain. The walk below must reuse its answer, or the count
  // of reads would be 2.
  ASSERT_TRUE(c->is_configured());
  std::uint32_t counter = 0;
  auto pages = c->get_pages("/p0", counter);
  ASSERT_TRUE(pages) << error_text(pages.error());
  EXPECT_EQ(pages->size(), 3u);
  EXPECT_EQ(f.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
  const auto sent = f.cloud.server.requests();
  // Four requests for three pages: p0, p1 throttled, p1 again, p2. Each carries K1, the retry
  // included.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer K1") << r.target;
  EXPECT_EQ(keychain.reads(), 1);

  keychain.put("GAX_MSGRAPH_TOKEN", "K2");
  auto next = f.client(keychain.keeper);
  ASSERT_TRUE(next->is_configured());
  ASSERT_TRUE(next->get("/p2"));
  EXPECT_EQ(f.cloud.requests_to("/v1.0/p2").back().header("Authorization"), "Bearer K2");
  EXPECT_EQ(keychain.reads(), 2);

  // Now the answer is that there is no token, and that answer is remembered too: is_configured()
  // and get() together add one read, from 2 to 3. Remembering found tokens alone would make it 4.
  ASSERT_TRUE(keychain.backend->remove(gax_secrets::SecretRef("gax", "GAX_MSGRAPH_TOKEN")));
  auto gone = f.client(keychain.keeper);
  EXPECT_FALSE(gone->is_configured());
  auto refused = gone->get("/p2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GraphError::Kind::not_configured);
  // Four requests from the walk and one with K2; the refused call added none.
  EXPECT_EQ(f.cloud.server.requests().size(), 5u);
  EXPECT_EQ(keychain.reads(), 3);
}

// The kept sign-in is read once per call as well (after the configured token's place, found
// empty), and a call outliving its access token renews it rather than send it stale.
TEST(GraphTokenReads, AKeptSignInIsReadOncePerCallAndRenewedWhenItRunsOutWithin) {
  Fixture f;
  testing_cloud::CountedKeychain keychain;
  f.env["GAX_MSGRAPH_CLIENT_ID"] = "a";
  f.cloud.on(kDevicePath, {device_code()});
  f.cloud.on(kTokenPath, {token_granted("AT1"), token_granted("AT2")});
  serve_pages(f, 2);

  std::uint32_t counter = 0;
  ASSERT_TRUE(f.client(keychain.keeper)->get_pages("/p0", counter));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  EXPECT_EQ(keychain.reads(), 2) << "the configured token's place and the kept sign-in, both empty";

  counter = 0;
  ASSERT_TRUE(f.client(keychain.keeper)->get_pages("/p0", counter));
  // The second client makes the same two reads again, and this time the second finds the sign-in,
  // so the token address is not asked.
  EXPECT_EQ(keychain.reads(), 4);
  EXPECT_EQ(f.cloud.requests_to(kTokenPath).size(), 1u);
  for (const auto& r : f.cloud.requests_to("/v1.0/p2")) EXPECT_EQ(r.header("Authorization"), "Bearer AT1");

  // 100 s before the token runs out, with 60 s of renewal margin: the first page goes with it,
  // a throttled second page waits 60 s, and the third is sent with the renewed token.
  f.clock->advance(std::chrono::seconds(3600 - 100));
  // The wait of 60 s leaves 40 of the 100 s, less than the margin of 60, so the token is renewed
  // although it has not run out yet. The count of device codes stays at 1: the renewal goes
  // through the refresh token.
  serve_pages(f, 2, {{1, {throttled_for("60")}}});
  counter = 0;
  ASSERT_TRUE(f.client(keychain.keeper)->get_pages("/p0", counter));
  EXPECT_EQ(f.cloud.requests_to(kDevicePath).size(), 1u);
  EXPECT_EQ(f.cloud.requests_to(kTokenPath).size(), 2u);
  EXPECT_EQ(f.cloud.requests_to("/v1.0/p0").back().header("Authorization"), "Bearer AT1");
  EXPECT_EQ(f.cloud.requests_to("/v1.0/p2").back().header("Authorization"), "Bearer AT2");
  EXPECT_EQ(keychain.reads(), 7) << "one more read of the kept sign-in, at its renewal";
}

// --- helpers ----------------------------------------------------------------------------------

TEST(GraphIds, TheRefusalQuotesAShortExcerptAndTheSegmentIsEncoded) {
  EXPECT_EQ(msgraph::id_refusal("AAMkAGI2=", "message_id"), std::nullopt);
  // Control characters are judged by character, not by byte. The emoji's bytes 9F, 98 and 80 lie
  // in the numeric range of U+0080 to U+009F, yet the character is no control, so a test on single
  // bytes would refuse this id.
  EXPECT_EQ(msgraph::id_refusal("caf\xc3\xa9 \xf0\x9f\x98\x80", "message_id"), std::nullopt);
  // A long id is quoted cut at a character boundary, never whole.
  const std::string long_id = std::string(100, 'x') + "\xc3\xa9" + std::string(100000, 'y') + "\t";
  // The tab that makes the id invalid is its very last byte, far beyond the 64 characters quoted,
  // so the whole id is looked through and not just the excerpt.
  const auto refusal = msgraph::id_refusal(long_id, "message_id");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "invalid message_id \"" + std::string(64, 'x') + "\"...: an id cannot hold control characters");
  auto segment = msgraph::id_segment("m1/../x?y#z", "message_id");
  ASSERT_TRUE(segment);
  // The slashes, "?" and "#" are encoded while the dots stay: between encoded slashes, ".." is
  // plain text within one segment and no step up.
  EXPECT_EQ(*segment, "m1%2F..%2Fx%3Fy%23z");
  auto refused = msgraph::id_segment("", "message_id");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GraphError::Kind::invalid_id);
  EXPECT_EQ(refused.error().display(), "invalid message_id: an id cannot be empty");
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  const std::string text = "a\u00e9cde";  // five characters, six bytes
  // Three characters here are four bytes, as U+00E9 takes two. Cutting after three bytes would
  // have lost the "c".
  EXPECT_EQ(truncate_chars(text, 3), std::make_pair(std::string("a\u00e9c"), true));
  // A text exactly as long as the limit is not reported as cut.
  EXPECT_EQ(truncate_chars(text, 5), std::make_pair(text, false));
  EXPECT_EQ(truncate_chars(text, 0), std::make_pair(text, false));
  EXPECT_EQ(truncate_chars("", 1), std::make_pair(std::string(), false));
}

TEST(Records, DeviceCodeAndGrantReadTheirFields) {
  // Only device_code is required. A user_code that is a number becomes empty and a negative
  // interval falls back to 5, while a usable expires_in beside them is still taken.
  auto dc = DeviceCode::from(*gax_json::parse(R"({"device_code":"d","user_code":7,"interval":-1,"expires_in":10})"));
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->user_code, "");
  EXPECT_EQ(dc->interval, 5u);
  EXPECT_EQ(dc->expires_in, 10u);
  EXPECT_FALSE(DeviceCode::from(*gax_json::parse(R"({"device_code":1})")));
  EXPECT_FALSE(DeviceCode::from(*gax_json::parse("[]")));
  // An empty refresh token counts as none. Otherwise the client would later try a refresh with
  // nothing to send before it turned to a new sign-in.
  auto g = TokenGrant::from(*gax_json::parse(R"({"access_token":"x","expires_in":60,"refresh_token":""})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->lifetime, std::chrono::seconds(60));
  EXPECT_FALSE(g->refresh_token);
  EXPECT_FALSE(TokenGrant::from(*gax_json::parse(R"({"access_token":null})")));
}

}  // namespace
}  // namespace gax_personal::msgraph
