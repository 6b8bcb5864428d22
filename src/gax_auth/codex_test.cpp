#include "gax_auth/codex.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace codex_test {

constexpr const char* kOrigin = "https://api.example.org";

std::string b64url(std::string_view in, bool pad = false) {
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
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

std::string token(std::string_view claims, bool pad = false) { return "h." + b64url(claims, pad) + ".s"; }

std::string token_for(std::string_view account, std::optional<std::string> email) {
  std::string claims =
      std::string(R"({")") + kOrigin + R"(/auth":{"chatgpt_account_id":")" + std::string(account) + R"("})";
  if (email) claims += std::string(R"(,")") + kOrigin + R"(/profile":{"email":")" + *email + R"("})";
  return token(claims + "}");
}

struct CodexFixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::mutex mu;
  gax_testing::HttpReply next = gax_testing::HttpReply::text(500, "down");
  gax_testing::LoopbackHttpServer server{[this](const gax_testing::HttpRequest&) {
    std::lock_guard lock(mu);
    return next;
  }};
  CodexCredentials codex{settings()};

  CodexSettings settings() {
    CodexSettings s;
    s.lookup = std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
        std::make_shared<gax_home::MapEnv>(), tmp.path(), gax_secrets::SecretStore(store), {}, {}});
    s.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
    s.lock_dir = tmp.path();
    s.auth_base = server.url("/");
    s.api_origin = kOrigin;
    s.client_id = "client-test";
    return s;
  }
  void reply(int status, std::string body) {
    std::lock_guard lock(mu);
    next = gax_testing::HttpReply::text(status, std::move(body), "application/json");
  }
  CodexCredential stored_record() {
    auto r = codex.load();
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CodexCredential{};
  }
};

CodexCredential record(std::string refresh = "rt-1", std::uint64_t expires = 1000) {
  return CodexCredential{token_for("acct-1", "old@x"), std::move(refresh), expires, "acct-1", "old@x", false};
}

TEST(CodexCredential, RecordFormAndUnreadableRecords) {
  CodexFixture f;
  f.store->set("gax", std::string(kCodexKey),
               R"({"access_token":"a","refresh_token":"r","expires_at":5,"account_id":"x","more":1})");
  auto c = f.stored_record();
  EXPECT_FALSE(c.email);
  EXPECT_FALSE(c.needs_sign_in);
  EXPECT_EQ(
      write_codex_credential(c),
      R"({"access_token":"a","refresh_token":"r","expires_at":5,"account_id":"x","email":null,"needs_sign_in":false})");
  f.store->set("gax", std::string(kCodexKey),
               R"({"access_token":"a","refresh_token":"r","expires_at":"5","account_id":"x"})");
  EXPECT_EQ(f.codex.load().error(), "stored value is not valid JSON: secret item GAX_OPENAI_CODEX_OAUTH");
  EXPECT_EQ(codex_secret_error_message(gax_secrets::SecretError::unavailable("get_password: collection is LOCKED")),
            "The login keychain is locked. Unlock the login keychain, then retry.");
  f.store->remove(gax_secrets::SecretRef::with_default_service(std::string(kCodexKey))).value();
  auto none = f.codex.load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(f.codex.present_without_reading_it());
}

TEST(CodexCredential, ClaimsAndTokens) {
  EXPECT_EQ(codex_account_id_from_access_token(token_for("acct-9", std::nullopt), kOrigin), "acct-9");
  EXPECT_FALSE(jwt_claims("a.b"));
  EXPECT_FALSE(jwt_claims("a." + b64url("{}") + ".c.d"));
  EXPECT_TRUE(jwt_claims(token(R"({"email":"e@x"})", true))) << "padding is allowed";
  EXPECT_EQ(codex_email_from_access_token(token(R"({"email":"top@x"})"), kOrigin), "top@x");
  EXPECT_FALSE(codex_account_id_from_access_token(token_for("", std::nullopt), kOrigin));
  EXPECT_FALSE(parse_codex_tokens(R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})", "token refresh"));
  EXPECT_FALSE(parse_codex_tokens(R"({"access_token":"a","refresh_token":"r","expires_in":-1})", "token refresh"));
  EXPECT_EQ(parse_codex_tokens(R"({"access_token":"","refresh_token":"r","expires_in":1})", "token refresh").error(),
            "OpenAI Codex token refresh response missing fields (a reply of 54 bytes)");
  auto kept = codex_credential_from_tokens_with_identity({token_for("", std::nullopt), "r", UINT64_MAX}, 10,
                                                         std::pair(std::string("acct-1"), std::string("e@x")), kOrigin);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->account_id, "acct-1");
  EXPECT_EQ(kept->email, "e@x");
  EXPECT_EQ(kept->expires_at, UINT64_MAX);
  auto dropped = codex_credential_from_tokens_with_identity(
      {token_for("acct-2", std::nullopt), "r", 0}, 10, std::pair(std::string("acct-1"), std::string("e@x")), kOrigin);
  EXPECT_FALSE(dropped->email) << "the new token's identity replaces the stored e-mail";
  EXPECT_EQ(dropped->expires_at, 10u);
  for (auto [body, want] :
       std::vector<std::pair<std::string, bool>>{{R"({"error":"invalid_grant"})", true},
                                                 {R"({"error":{"code":"refresh_token_reused"}})", true},
                                                 {R"({"error":"other"})", false},
                                                 {"not json", false}}) {
    EXPECT_EQ(refresh_error_is_revocation(body), want) << body;
  }
}

TEST(CodexCredential, TokenReplyErrorsQuoteNothingOfTheReply) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  const std::vector<std::string> bodies = {
      R"({"access_token":")" + secret,
      R"({"access_token":")" + secret + R"(","refresh_token":"r"})",
      R"({"access_token":")" + secret + R"(","refresh_token":"r","expires_in":")" + secret + R"("})",
      R"({"access_token":[")" + secret + R"("],"refresh_token":"r","expires_in":1})",
      "<html>" + secret,
  };
  for (const auto& body : bodies) {
    auto r = parse_codex_tokens(body, "token refresh");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().find("4f9a8b7c6d5e"), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with("(a reply of " + std::to_string(body.size()) + " bytes)")) << r.error();
  }
}

// The authentication server's errors, as a failed refresh tells them: the OAuth error and its
// description, or the error object its refusals of a used token come as, with the call's tokens
// taken out; any other body by its size alone.
TEST(CodexCredential, FailedRefreshesTellTheServersErrorAndDescription) {
  const std::string refresh = "rt-of-this-call-1", access = "at-of-this-call-1";
  const std::string_view secrets[] = {refresh, access};
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // within "OpenAI Codex token refresh failed (...)"
  };
  const std::vector<Case> cases = {
      {"an expired refresh token", 400,
       R"({"error":"invalid_grant","error_description":"The refresh token has expired due to inactivity."})",
       "400 Bad Request, invalid_grant: The refresh token has expired due to inactivity."},
      {"an error object", 401,
       R"({"error":{"message":"Your refresh token has already been used to generate a new access token.",)"
       R"("type":"invalid_request_error","param":null,"code":"refresh_token_reused"}})",
       "401 Unauthorized, invalid_request_error (refresh_token_reused): Your refresh token has already been used to "
       "generate a new access token."},
      {"the call's tokens in the description", 400,
       R"({"error":"invalid_request","error_description":"refresh_token )" + refresh + " (for " + access +
           R"() is malformed"})",
       "400 Bad Request, invalid_request: refresh_token [redacted] (for [redacted]) is malformed"},
      {"an HTML page quoting the token", 502, "<html><body>bad gateway: " + refresh + "</body></html>",
       "502 Bad Gateway, a reply of 56 bytes"},
      {"a body of 1 MiB", 400,
       R"({"error":"invalid_grant","error_description":")" + std::string(1 << 20, 'e') + R"("})",
       "400 Bad Request, a reply of 1048624 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_refresh_failed_text(c.status, c.body, secrets),
              "OpenAI Codex token refresh failed (" + c.want + ")")
        << c.name;
  }
}

TEST(CodexCredential, RefreshSavesTheNewRecord) {
  CodexFixture f;
  ASSERT_TRUE(f.codex.save(record()));
  const std::string fresh = token_for("acct-1", "new@x");
  f.reply(200, R"({"access_token":")" + fresh + R"(","refresh_token":"rt-2","expires_in":3600})");
  auto r = gax_async::block_on(f.codex.refresh(record(), 100, false));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, std::pair(fresh, std::string("acct-1")));
  EXPECT_EQ(f.stored_record(), (CodexCredential{fresh, "rt-2", 3700, "acct-1", "new@x", false}));
  auto sent = f.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/oauth/token");
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=rt-1&client_id=client-test");
}

TEST(CodexCredential, RevocationMarksTheRecordAndFailuresFallBackOnlyWhileValid) {
  CodexFixture f;
  ASSERT_TRUE(f.codex.save(record("rt-1", 1000)));
  f.reply(500, "busy");
  EXPECT_EQ(*gax_async::block_on(f.codex.refresh(record("rt-1", 1000), 999, true)),
            std::pair(record().access_token, std::string("acct-1")));
  EXPECT_EQ(*gax_async::block_on(f.codex.refresh(record("rt-1", 1000), 1000, true)), std::nullopt);
  EXPECT_FALSE(f.stored_record().needs_sign_in);
  f.reply(401, R"({"error":{"code":"refresh_token_reused"}})");
  EXPECT_EQ(*gax_async::block_on(f.codex.force_refresh(10)), std::nullopt);
  EXPECT_TRUE(f.stored_record().needs_sign_in);
  EXPECT_EQ(f.stored_record().refresh_token, "rt-1") << "the tokens stay";
  EXPECT_TRUE(f.codex.present_without_reading_it());
  const auto before = f.server.requests().size();
  EXPECT_EQ(*gax_async::block_on(f.codex.force_refresh(10)), std::nullopt) << "a revoked record is never used";
  EXPECT_EQ(f.server.requests().size(), before);
}

TEST(CodexCredential, ARecordRenewedElsewhereIsUsedNotRevoked) {
  CodexFixture f;
  // Another process renewed the record after this caller read it.
  CodexCredential renewed = record("rt-new", 5000);
  renewed.access_token = token_for("acct-1", "x@y");
  ASSERT_TRUE(f.codex.save(renewed));
  f.reply(400, R"({"error":"invalid_grant"})");
  auto r = gax_async::block_on(f.codex.refresh(record("rt-old", 1000), 10, false));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->first, renewed.access_token);
  EXPECT_TRUE(f.server.requests().empty()) << "the refused token is not the stored one: no exchange";
  EXPECT_FALSE(f.stored_record().needs_sign_in);
}

TEST(CodexCredential, RefreshTokensGoOnlyToACanonicalAddress) {
  for (const char* base :
       {"http://auth.example.com", "https://user@auth.example.com", "https://auth.example.com/?x=1"}) {
    CodexFixture f;
    CodexSettings s = f.settings();
    s.auth_base = base;
    CodexCredentials codex(s);
    ASSERT_TRUE(codex.save(record()));
    EXPECT_EQ(*gax_async::block_on(codex.refresh(record(), 10, false)), std::nullopt) << base;
    EXPECT_TRUE(f.server.requests().empty()) << base;
  }
}

// Each byte of an ASCII text as one UTF-16LE unit.
std::string ascii_as_utf16le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(CodexCredential, TokenRepliesAreReadByTheirDeclaredCharset) {
  const std::string fresh = token_for("acct-1", "new@x");
  const std::string tokens = R"({"access_token":")" + fresh + R"(","refresh_token":"rt-2","expires_in":3600)";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    bool renewed;
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"UTF-16LE tokens", 200, ascii_as_utf16le(tokens + "}"), "application/json; charset=utf-16le", true, false},
      {"ISO-8859-1 with a non-ASCII member", 200, tokens + ",\"scope\":\"\xE9\"}",
       "application/json; charset=ISO-8859-1", true, false},
      {"an unknown charset is UTF-8", 200, tokens + ",\"scope\":\"\xC3\xA9\"}", "application/json; charset=no-such",
       true, false},
      {"a UTF-16LE revocation", 400, ascii_as_utf16le(R"({"error":"invalid_grant"})"),
       "application/json; charset=UTF-16LE", false, true},
  };
  for (const auto& c : cases) {
    CodexFixture f;
    ASSERT_TRUE(f.codex.save(record()));
    {
      std::lock_guard lock(f.mu);
      f.next = gax_testing::HttpReply::text(c.status, c.body, c.content_type);
    }
    auto r = gax_async::block_on(f.codex.refresh(record(), 100, false));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.renewed) {
      ASSERT_TRUE(*r) << c.name;
      EXPECT_EQ(**r, std::pair(fresh, std::string("acct-1"))) << c.name;
      EXPECT_EQ(f.stored_record().refresh_token, "rt-2") << c.name;
    } else {
      EXPECT_FALSE(*r) << c.name;
    }
    EXPECT_EQ(f.stored_record().needs_sign_in, c.revoked) << c.name;
  }
}

}  // namespace codex_test
}  // namespace gax_auth
