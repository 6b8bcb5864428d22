#include "gax_http/failed_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gax_base/base64.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"

namespace gax_http {
namespace {

constexpr std::string_view kToken = "EwBwA8l6BAAUbDba3x2OMJElkF7gJ4z/VbCPEZ0AAc1XdJw7RKuFdrwqAkm";
constexpr std::string_view kJwt =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJodHRwczovL2dyYXBoIn0.c2lnbmF0dXJlLXBhcnQtb2YtdGhlLWp3dA";

struct Case {
  const char* name;
  ErrorShape shape;
  std::string body;
  std::string want;
};

// The services' documented error examples, each as the error shows it.
TEST(FailedReply, NamesTheServicesCodeAndMessage) {
  const Case cases[] = {
      {"graph access denied", ErrorShape::graph,
       R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied. Check credentials and try again.",)"
       R"("innerError":{"date":"2026-12-29T10:00:00","request-id":"5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a",)"
       R"("client-request-id":"5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a"}}})",
       "ErrorAccessDenied: Access is denied. Check credentials and try again. (request-id "
       "5d7f2a1e-3b4c-4d5e-8f9a-0b1c2d3e4f5a)"},
      {"graph invalid token", ErrorShape::graph,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token has expired or is not yet valid."}})",
       "InvalidAuthenticationToken: Access token has expired or is not yet valid."},
      {"graph mailbox", ErrorShape::graph,
       R"({"error":{"code":"MailboxNotEnabledForRESTAPI","message":"The mailbox is either inactive, soft-deleted, )"
       R"(or is hosted on-premise."}})",
       "MailboxNotEnabledForRESTAPI: The mailbox is either inactive, soft-deleted, or is hosted on-premise."},
      {"graph malformed id (older inner member)", ErrorShape::graph,
       R"({"error":{"code":"ErrorInvalidIdMalformed","message":"Id is malformed.","innererror":{"request-id":"r-1"}}})",
       "ErrorInvalidIdMalformed: Id is malformed. (request-id r-1)"},
      {"oauth invalid grant", ErrorShape::oauth,
       R"({"error":"invalid_grant","error_description":"The refresh token has expired due to inactivity."})",
       "invalid_grant: The refresh token has expired due to inactivity."},
      {"oauth code alone", ErrorShape::oauth, R"({"error":"invalid_client"})", "invalid_client"},
      {"fitbit expired", ErrorShape::fitbit,
       R"({"errors":[{"errorType":"expired_token","message":"Access token expired: )" + std::string(kJwt) +
           R"(. Visit https://dev.fitbit.com/docs/oauth2 for more information on the Fitbit Web API authorization )"
           R"(process."}],"success":false})",
       "expired_token: Access token expired: [redacted]. Visit https://dev.fitbit.com/docs/oauth2 for more "
       "information on the Fitbit Web API authorization process."},
      {"openai missing model", ErrorShape::openai,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.",)"
       R"("type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       "invalid_request_error (model_not_found): The model `gpt-9` does not exist or you do not have access to it."},
      {"openai context overflow", ErrorShape::openai,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages )"
       R"(resulted in 9001 tokens.","type":"invalid_request_error","param":"messages",)"
       R"("code":"context_length_exceeded"}})",
       "invalid_request_error (context_length_exceeded): This model's maximum context length is 8192 tokens. "
       "However, your messages resulted in 9001 tokens."},
      {"openrouter numeric code", ErrorShape::openai,
       R"({"error":{"code":400,"message":"anthropic/claude-x is not a valid model ID"}})",
       "400: anthropic/claude-x is not a valid model ID"},
      {"a gateway's plain error", ErrorShape::openai, R"({"error":"upstream unavailable"})", "upstream unavailable"},
      {"a local server's top-level error", ErrorShape::openai,
       R"({"object":"error","message":"max_tokens is too large","type":"BadRequestError","code":400})",
       "BadRequestError (400): max_tokens is too large"},
      {"anthropic missing model", ErrorShape::anthropic,
       R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-9"}})",
       "not_found_error: model: claude-9"},
      {"anthropic context overflow", ErrorShape::anthropic,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > )"
       R"(200000 maximum"}})",
       "invalid_request_error: prompt is too long: 210000 tokens > 200000 maximum"},
      {"google not found", ErrorShape::google,
       R"({"error":{"code":404,"message":"models/gemini-9 is not found for API version v1beta.","status":"NOT_FOUND"}})",
       "NOT_FOUND (404): models/gemini-9 is not found for API version v1beta."},
      {"vertex array form", ErrorShape::google,
       R"([{"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT"}}])",
       "INVALID_ARGUMENT (400): Request contains an invalid argument."},
      {"bedrock validation", ErrorShape::bedrock,
       R"({"__type":"com.amazon.coral.validate#ValidationException","message":"The provided model identifier )"
       R"(is invalid."})",
       "ValidationException: The provided model identifier is invalid."},
      {"bedrock capitalised", ErrorShape::bedrock, R"({"Message":"User is not authorized"})", "User is not authorized"},
      {"codex usage limit", ErrorShape::codex,
       R"({"error":{"type":"usage_limit_reached","message":"The usage limit has been reached","plan_type":"plus"}})",
       "usage_limit_reached: The usage limit has been reached"},
      {"codex detail", ErrorShape::codex, R"({"detail":"Unsupported model"})", "Unsupported model"},
      {"elevenlabs bad key", ErrorShape::elevenlabs,
       R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})", "invalid_api_key: Invalid API key"},
      {"elevenlabs refused field", ErrorShape::elevenlabs,
       R"({"detail":[{"loc":["body","text"],"msg":"field required","type":"value_error.missing"}]})",
       "value_error.missing: field required"},
      {"elevenlabs plain detail", ErrorShape::elevenlabs, R"({"detail":"Voice not found"})", "Voice not found"},
      // A Responses stream's error events: the event's own type ("error") is no code of the error.
      {"responses error event", ErrorShape::responses_event,
       R"({"type":"error","code":"server_error","message":"The server had an error","param":null})",
       "server_error: The server had an error"},
      {"responses failed response", ErrorShape::responses_event,
       R"({"type":"response.failed","response":{"status":"failed","error":{"code":"rate_limit_exceeded",)"
       R"("message":"Rate limit reached"}}})",
       "rate_limit_exceeded: Rate limit reached"},
      {"responses error object", ErrorShape::responses_event,
       R"({"type":"error","error":{"type":"invalid_request_error","code":"bad_input","message":"No."}})",
       "invalid_request_error (bad_input): No."},
      {"responses event without a failure", ErrorShape::responses_event,
       R"({"type":"response.failed","response":{"status":"failed","error":null}})", "a reply of 70 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed_reply_text(c.body, c.shape, {}), c.want);
  }
}

// The call's own token inside the service's message: shown with it taken out, and so is one
// only shaped like a credential, in any field.
// A verdict reads the codes the error object's shape names, as the service sent them; never the
// message, a field the shape does not name, or the body's other words.
TEST(FailedReply, AVerdictReadsTheServicesCodesOnly) {
  const auto is = [](std::string_view want) { return [want](std::string_view code) { return code == want; }; };
  struct Case {
    ErrorShape shape;
    std::string body;
    std::string_view code;
    bool found;
  };
  const std::vector<Case> cases = {
      {ErrorShape::openai, R"({"error":{"type":"invalid_request_error","code":"model_not_found","message":"m"}})",
       "model_not_found", true},
      {ErrorShape::openai, R"({"error":{"type":"invalid_request_error","code":"model_not_found","message":"m"}})",
       "invalid_request_error", true},
      {ErrorShape::openai, R"({"error":{"code":404,"message":"m"}})", "404", true},
      {ErrorShape::openai, R"({"object":"error","type":"BadRequestError","code":400,"message":"m"})", "400", true},
      {ErrorShape::anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"m"}})",
       "overloaded_error", true},
      {ErrorShape::google, R"([{"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"m"}}])",
       "RESOURCE_EXHAUSTED", true},
      {ErrorShape::bedrock, R"({"__type":"com.amazon.coral.availability#ThrottlingException","message":"m"})",
       "ThrottlingException", true},
      {ErrorShape::codex, R"({"error":{"type":"usage_limit_reached","resets_in_seconds":60}})", "usage_limit_reached",
       true},
      {ErrorShape::graph, R"({"error":{"code":"ErrorItemNotFound","message":"m"}})", "ErrorItemNotFound", true},
      {ErrorShape::oauth, R"({"error":"invalid_grant","error_description":"m"})", "invalid_grant", true},
      // The message, the description and the body's other fields are no codes.
      {ErrorShape::openai, R"({"error":{"type":"invalid_request_error","message":"model_not_found"}})",
       "model_not_found", false},
      {ErrorShape::openai, R"({"error":"model_not_found"})", "model_not_found", false},
      {ErrorShape::openai, R"({"code":"model_not_found","error":{"message":"m"}})", "model_not_found", false},
      {ErrorShape::oauth, R"({"error":"invalid_request","error_description":"invalid_grant"})", "invalid_grant", false},
      {ErrorShape::codex, R"({"detail":"usage_limit_reached"})", "usage_limit_reached", false},
      {ErrorShape::google, R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"RESOURCE_EXHAUSTED"}})",
       "RESOURCE_EXHAUSTED", false},
      {ErrorShape::openai, "model_not_found", "model_not_found", false},
      {ErrorShape::openai, R"({"error":{"code":"model_not_found"}} trailing)", "model_not_found", false},
      {ErrorShape::openai,
       R"({"error":{"code":"model_not_found","message":")" + std::string(kMaxErrorBody, 'm') + R"("}})",
       "model_not_found", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_error_code(c.body, c.shape, is(c.code)), c.found) << c.body.substr(0, 120) << " " << c.code;
}

TEST(FailedReply, TakesTheCallsSecretsOutOfEveryField) {
  const std::string_view secrets[] = {kToken, "client-secret-value-1"};
  const Case cases[] = {
      {"graph quoting the token", ErrorShape::graph,
       R"({"error":{"code":"InvalidAuthenticationToken","message":"Access token is invalid: )" + std::string(kToken) +
           R"("}})",
       "InvalidAuthenticationToken: Access token is invalid: [redacted]"},
      {"oauth quoting the client secret", ErrorShape::oauth,
       R"({"error":"invalid_client","error_description":"client secret client-secret-value-1 is wrong"})",
       "invalid_client: client secret [redacted] is wrong"},
      {"a code holding a bearer", ErrorShape::openai,
       R"({"error":{"type":"Bearer abc.d3f","message":"key sk-live-4f9a8b7c6d5e4f3a2b1c refused"}})",
       "Bearer [redacted]: key [redacted] refused"},
      {"a token written with escapes", ErrorShape::graph,
       R"({"error":{"code":"X","message":"token \u0045wBwA8l6BAAUbDba3x2OMJElkF7gJ4z\/VbCPEZ0AAc1XdJw7RKuFdrwqAkm"}})",
       "X: token [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = failed_reply_text(c.body, c.shape, secrets);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
}

// The ids, hashes, paths and counts a service's error names say which request, item or file it is
// about: each is shown whole.
TEST(FailedReply, KeepsTheIdsHashesAndPathsTheServiceNames) {
  const std::string req = "req_0f9e8d7c6b5a49382716a5b4c3d2e1f0";
  const std::string rs = "rs_68a5f0d1c3e08190b2a4c6e8f0a1b2c30d1e2f3a4b5c6d7e";
  const std::string resp = "resp_68a5f0d1c3e08190b2a4c6e8f0a1b2c30d1e2f3a4b5c6d7e";
  const std::string blob =
      "/home/u/.models/blobs/sha256-6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa";
  const std::string folder =
      "AAMkAGVmMDEzMTM4LTZmYWUtNDdkNC1hMDZiLTU1OGY5OTZhYmY4OABGAAAAAAAiQ8W967B7TKBjgx9rVEURBwAiIsqMbYjsT5e-"
      "T7KzowPTAAAAAAEMAAAiIsqMbYjsT5e-T7KzowPTAAAYbvZDAAA=";
  const std::string drive = "b!-RIj2DuyvEyV1T4NlOaMHk8XkS_I8MdFlUCq1BlcjgmhRfAj3-Z8RY2VpuvV_tpd";
  const Case cases[] = {
      {"a provider's 500", ErrorShape::openai,
       R"({"error":{"message":"The server had an error while processing your request. Sorry about that! (Please )"
       R"(include the request ID )" +
           req + R"j( in your message.)","type":"server_error","param":null,"code":null}})j",
       "server_error: The server had an error while processing your request. Sorry about that! (Please include the "
       "request ID " +
           req + " in your message.)"},
      {"a Responses item", ErrorShape::openai,
       R"({"error":{"message":"Item with id ')" + rs +
           R"(' not found.","type":"invalid_request_error",)"
           R"("param":"input","code":null}})",
       "invalid_request_error: Item with id '" + rs + "' not found."},
      {"a Responses previous response", ErrorShape::openai,
       R"({"error":{"message":"Previous response with id ')" + resp +
           R"(' not found.",)"
           R"("type":"invalid_request_error","param":"previous_response_id","code":"previous_response_not_found"}})",
       "invalid_request_error (previous_response_not_found): Previous response with id '" + resp + "' not found."},
      {"a local server's blob", ErrorShape::openai, R"({"error":"error loading model: )" + blob + R"("})",
       "error loading model: " + blob},
      {"a Graph folder", ErrorShape::graph,
       R"({"error":{"code":"ErrorItemNotFound","message":"The folder )" + folder + R"( was not found."}})",
       "ErrorItemNotFound: The folder " + folder + " was not found."},
      {"a Graph drive", ErrorShape::graph,
       R"({"error":{"code":"accessDenied","message":"Drive )" + drive + R"( is read-only."}})",
       "accessDenied: Drive " + drive + " is read-only."},
      {"a context overflow's counts", ErrorShape::openai,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, your messages )"
       R"(resulted in 130503 tokens. Please reduce the length of the messages.","type":"invalid_request_error",)"
       R"("param":"messages","code":"context_length_exceeded"}})",
       "invalid_request_error (context_length_exceeded): This model's maximum context length is 128000 tokens. "
       "However, your messages resulted in 130503 tokens. Please reduce the length of the messages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed_reply_text(c.body, c.shape, {}), c.want);
  }
}

// The body's JSON text of a field's own text.
std::string json_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The call's secret echoed by a service or a proxy in another form, in the message, the code and
// a nested field: taken out of each.
TEST(FailedReply, TakesTheCallsSecretOutInEveryFormAndField) {
  const std::string token(kToken);
  const std::string_view secrets[] = {kToken};
  std::string upper = token, slashes, escapes;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (char c : token) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : token) escapes += std::string("\\u00") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
  const std::string forms[] = {
      token,
      upper,
      gax_base::ascii_lower(token),
      gax_base::percent_encode(token),
      slashes,
      escapes,
      gax_base::base64_encode(token),
      gax_base::base64url_encode(token),
      gax_base::base64_encode("user:" + token),
      token.substr(10, 12),
      gax_base::percent_encode(token.substr(20, 16)),
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    const std::string f = json_text(form);
    const std::string graph = R"({"error":{"code":"E )" + f + R"(","message":"refused )" + f +
                              R"( here","innerError":{"request-id":"r )" + f + R"("}}})";
    EXPECT_EQ(failed_reply_text(graph, ErrorShape::graph, secrets),
              "E [redacted]: refused [redacted] here (request-id r [redacted])");
    const std::string openai =
        R"({"error":{"type":"t )" + f + R"(","code":"c )" + f + R"(","message":"refused )" + f + R"("}})";
    EXPECT_EQ(failed_reply_text(openai, ErrorShape::openai, secrets),
              "t [redacted] (c [redacted]): refused [redacted]");
  }
}

// A credential under each common spelling of its name, in a Graph error's message, code and
// request id: taken out; the same names before an ordinary word keep it.
TEST(FailedReply, TakesOutACredentialUnderEverySpellingOfItsNameInEveryField) {
  const std::string v = "Zq8rT2vX9kLm4PaB";
  const std::string named[] = {
      "client_secret=" + v,
      "clientSecret: " + v,
      R"({\"clientSecret\": \")" + v + R"(\"})",
      R"({\"refreshToken\":\")" + v + R"(\"})",
      R"({\"sessionToken\": \")" + v + R"(\"})",
      R"({\"secretAccessKey\": \")" + v + R"(\"})",
      "AccountName=a;AccountKey=" + v + ";EndpointSuffix=core.windows.net",
      "Endpoint=sb://ns.example/;SharedAccessKeyName=root;SharedAccessKey=" + v,
      "Server=db;Password=" + v + ";",
      "Server=db;Pwd=" + v + ";",
      "SharedAccessSignature=" + v + ";",
      "apiKey: " + v,
      "X-Api-Key: " + v,
      "Ocp-Apim-Subscription-Key: " + v,
      "Authorization: Token " + v,
      "Authorization: Basic " + v,
      "refresh_token=" + v,
  };
  for (const std::string& form : named) {
    SCOPED_TRACE(form);
    std::string shown = form;
    shown.replace(shown.find(v), v.size(), gax_base::kRedacted);
    // The JSON text's escaped quotes are read as quotes.
    const auto unescaped = [](std::string t) {
      for (std::size_t at; (at = t.find("\\\"")) != std::string::npos;) t.erase(at, 1);
      return t;
    };
    shown = unescaped(shown);
    const std::string graph = R"({"error":{"code":"E )" + form + R"(","message":"refused )" + form +
                              R"( here","innerError":{"request-id":"r )" + form + R"("}}})";
    const auto e = service_error(graph, ErrorShape::graph, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "E " + shown);
    EXPECT_EQ(e->message, "refused " + shown + " here");
    EXPECT_EQ(e->request_id, "r " + shown);
  }
  for (std::string_view text : {
           "Basic authentication is disabled for this tenant; use modern authentication.",
           "Missing required key: model",
           "Invalid token: signature verification failed",
           "A Bearer token required by this API was not sent",
           "password: must be at least 8 characters",
           "clientSecret: expired; refreshToken: revoked; AccountKey: not set",
           "Authorization: header missing",
       }) {
    const std::string graph = R"({"error":{"code":"E )" + std::string(text) + R"(","message":")" + std::string(text) +
                              R"(","innerError":{"request-id":")" + std::string(text) + R"("}}})";
    const auto e = service_error(graph, ErrorShape::graph, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "E " + std::string(text));
    EXPECT_EQ(e->message, text);
    EXPECT_EQ(e->request_id, text);
  }
}

// A placeholder key (the word a local server tells its users to pass) is no secret: the service's
// words that hold it stay; any other key goes, made of words or not, as it is and in another case
// (a short one where it stands as a word of its own).
TEST(FailedReply, APlaceholderKeyIsNotLookedFor) {
  const struct {
    std::string_view key, message;
  } cases[] = {
      {"EMPTY", "messages: the list must not be empty."},
      {"ollama", "error loading model: /home/u/.ollama/models/blobs/sha256-6a0746a1"},
      {"none", "tool_choice is 'none'"},
      {"lm-studio", "Load it in lm-studio first."},
  };
  for (const auto& c : cases) {
    const std::string_view secrets[] = {c.key};
    const std::string body = R"({"error":{"message":")" + std::string(c.message) + R"("}})";
    EXPECT_EQ(failed_reply_text(body, ErrorShape::openai, secrets), c.message) << c.key;
  }
  const std::string_view short_key[] = {"k3y-90"};
  EXPECT_EQ(
      failed_reply_text(R"({"error":{"message":"bad k3y-90 and K3Y-90, not K3Y-90X"}})", ErrorShape::openai, short_key),
      "bad [redacted] and [redacted], not K3Y-90X");
  for (std::string_view key : {std::string_view("supersecretkey"), std::string_view("OpenSesame"),
                               std::string_view("correct-horse-battery-staple")}) {
    const std::string_view secrets[] = {key, "EMPTY"};
    std::string upper(key);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (const std::string& echoed : {std::string(key), upper}) {
      const std::string body = R"({"error":{"message":"Invalid API key: )" + echoed + R"(; the list is empty"}})";
      EXPECT_EQ(failed_reply_text(body, ErrorShape::openai, secrets), "Invalid API key: [redacted]; the list is empty")
          << echoed;
    }
  }
}

// A long field costs what is shown of it, and a secret crossing the cut is not shown in part.
TEST(FailedReply, ALongFieldIsReadFromItsHead) {
  const std::string_view secrets[] = {kToken};
  const std::string message = std::string(290, 'a') + " " + std::string(kToken) + std::string(60 * 1024, 'b');
  auto e = service_error(R"({"error":{"code":"C","message":")" + message + R"("}})", ErrorShape::graph, secrets);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, (std::string(290, 'a') + " [redacted]").substr(0, 299) + "\u2026");
}

// What is not the service's error object is told by its size alone: it may quote anything.
TEST(FailedReply, AnythingElseIsToldByItsSize) {
  const std::string page = "<html><body>401 Unauthorized: " + std::string(kToken) + "</body></html>";
  std::string huge = R"({"error":{"code":"ErrorAccessDenied","message":")" + std::string(1 << 20, 'x') + R"("}})";
  const Case cases[] = {
      {"an HTML page", ErrorShape::graph, page, "a reply of " + std::to_string(page.size()) + " bytes"},
      {"a 1 MiB body", ErrorShape::graph, huge, "a reply of " + std::to_string(huge.size()) + " bytes"},
      {"text", ErrorShape::openai, "upstream broke", "a reply of 14 bytes"},
      {"a token reply that fails to read", ErrorShape::oauth, R"({"access_token":")" + std::string(kToken),
       "a reply of " + std::to_string(17 + kToken.size()) + " bytes"},
      {"another shape", ErrorShape::graph, R"({"value":[],"token":"x"})", "a reply of 24 bytes"},
      {"an oauth description without its code", ErrorShape::oauth, R"({"error_description":"no code"})",
       "a reply of 31 bytes"},
      {"fields of another type", ErrorShape::anthropic, R"({"error":{"type":5,"message":{"a":1}}})",
       "a reply of 38 bytes"},
      {"an empty body", ErrorShape::bedrock, "", "a reply of 0 bytes"},
      {"a blank code and message", ErrorShape::graph, R"({"error":{"code":" ","message":""}})", "a reply of 35 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed_reply_text(c.body, c.shape, {}), c.want);
  }
}

TEST(FailedReply, EachFieldIsCutAtACharacterBoundaryAndFlattened) {
  // 400 two-byte characters: cut to 300 characters, the last of them the mark of the cut.
  std::string long_message;
  for (int i = 0; i < 400; ++i) long_message += "\u00e9";
  auto e = service_error(R"({"error":{"code":"C","message":")" + long_message + R"("}})", ErrorShape::graph, {});
  ASSERT_TRUE(e);
  std::string want;
  for (int i = 0; i < 299; ++i) want += "\u00e9";
  EXPECT_EQ(e->message, want + "\u2026");
  // Exactly 300 characters: kept whole.
  auto whole =
      service_error(R"({"error":{"message":")" + long_message.substr(0, 600) + R"("}})", ErrorShape::graph, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->message, long_message.substr(0, 600));
  // Lines and controls as single blanks; bytes that are not UTF-8 as U+FFFD.
  auto flat = service_error("{\"error\":{\"code\":\"C\\n1\",\"message\":\"a\\r\\n\\tb \\u0007 c\xff\"}}",
                            ErrorShape::graph, {});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->text(), "C 1: a b c\uFFFD");
}

}  // namespace
}  // namespace gax_http
