/*
 * Drives MakerCredentialResolver against an in-memory secret store, a hand-moved clock and a
 * loopback HTTP server that plays the token endpoint. A typical test writes an auth state with
 * sign_in, scripts the endpoint's reply, runs one read to completion, and then checks four places:
 * the completion returned, the state left in the store, the requests the server logged and the
 * text on stderr. ContextFixture builds on the same fixture for bearers bound to one organisation,
 * which are obtained with the account's refresh token. State and reply have to be in place before
 * the read, since the resolver contacts the endpoint during it. Time moves only when a test
 * advances the clock, so the expiry limits can be checked to the second.
 */
#include "gax_auth/maker_credential.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/work_contexts.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace {

// Expiries are written as offsets from this, so kNow + 121 has 121 s left until a test advances
// the clock.
constexpr std::uint64_t kNow = 1704067200;  // the manual clock's start

// The handler captures this, so the object has to stay where it was built; the mutex member
// already rules out copying and moving. mu and reply are declared ahead of server, so they exist
// before the handler can be called and are destroyed after the server.
struct TokenServer {
  std::mutex mu;
  std::function<gax_testing::HttpReply(const gax_testing::HttpRequest&)> reply = [](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, R"({"access_token":"new-at","refresh_token":"new-rt","expires_in":3600})",
                                        "application/json");
  };
  gax_testing::LoopbackHttpServer server{[this](const gax_testing::HttpRequest& r) {
    // The function is copied under the lock and called outside it, so a slow reply neither blocks
    // other requests nor a test that is swapping the reply.
    std::function<gax_testing::HttpReply(const gax_testing::HttpRequest&)> f;
    {
      std::lock_guard lock(mu);
      f = reply;
    }
    return f(r);
  }};
  // Counts grants by path, so requests to other paths don't disturb the totals. Tests that want no
  // traffic whatever look at server.requests() instead.
  std::vector<gax_testing::HttpRequest> token_requests() const {
    std::vector<gax_testing::HttpRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == "/connect/token") out.push_back(r);
    }
    return out;
  }
};

// Members are initialised in declaration order, and the order matters: lookup needs env, tmp and
// backend, hints needs tmp and clock, and resolver comes last because make() reads nearly all of
// them. Moving resolver up would hand it null pointers.
struct ResolverFixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<gax_secrets::testing::MemoryBackend> backend =
      std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<gax_secrets::SecretLookup> lookup = std::make_shared<gax_secrets::SecretLookup>(
      gax_secrets::LookupSources{env, tmp.path() / "home", gax_secrets::SecretStore(backend), {}, {}});
  std::shared_ptr<AuthorityHints> hints = std::make_shared<AuthorityHints>(tmp.path() / "home", clock);
  TokenServer tokens;
  std::unique_ptr<MakerCredentialResolver> resolver = make();

  // A second resolver built here shares the environment, store, clock and directory with the
  // first, so a test can replace f.resolver to get a shorter token timeout and keep the rest of
  // its setup.
  std::unique_ptr<MakerCredentialResolver> make(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MakerCredentialSettings s;
    s.env = env;
    s.clock = clock;
    s.lookup = lookup;
    s.hints = hints;
    s.lock_dir = tmp.path() / "home";
    s.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
    s.token_timeout = timeout;
    s.home = tmp.path() / "home";
    return std::make_unique<MakerCredentialResolver>(s);
  }
  std::string base() const { return tokens.server.url("").substr(0, tokens.server.url("").size()); }

  // Replaces the whole stored state with one account, which is also the active one, so any
  // contexts written earlier are lost. An expires_at of 0 stands for an unknown expiry and brings
  // on no proactive refresh. The default base ends in a slash on purpose: the tests expect the
  // address without it, which shows that it is normalised on the way out.
  void sign_in(std::uint64_t expires_at, std::optional<std::string> refresh = "rt", std::string access = "at",
               std::optional<std::string> api_base = std::nullopt) {
    AuthStateV2 s;
    s.revision = 1;
    s.accounts = {ActiveCredentials{"acct", std::nullopt, std::nullopt, std::move(access), std::move(refresh),
                                    expires_at, api_base.value_or(tokens.server.url("") + "/")}};
    // Copies the account, so it has to come after accounts is filled.
    s.active = s.accounts[0];
    backend->set("gax", std::string(kAuthStateKey), write_auth_state(s));
  }
  // Parses what is in the store now, past the resolver and its cache. value() throws when the
  // state does not parse, which fails the test at that point.
  AuthStateV2 stored() {
    return read_auth_state(backend->value("gax", std::string(kAuthStateKey)).value_or("")).value();
  }
  CredentialReadResult read(CredentialReadMode mode) { return gax_async::block_on(resolver->read(mode)); }
};

// Uses EXPECT because ASSERT needs a function returning void. A completion without a credential
// gives an empty one, so the caller's own comparison fails as well.
ResolvedTindlowCredential credential_of(const CredentialReadResult& r) {
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, CredentialReadCompletion::Kind::Resolved);
  return r->credential.value_or(ResolvedTindlowCredential{});
}

TEST(MakerCredential, EnvironmentOverrideTouchesNothing) {
  ResolverFixture f;
  // The spaces belong to the token: the override is returned untrimmed, and the rejection key
  // further down has to be made from the same untrimmed text to match.
  f.env->set("TINDLOW_ACCESS_TOKEN", " raw ");
  f.env->set("TINDLOW_API_BASE", "https://alt.example.com//");
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())),
            (ResolvedTindlowCredential{" raw ", "https://alt.example.com", 0}));
  // A base of nothing but blanks counts as unset and falls back to the default service address,
  // whereas the one above only loses its trailing slashes.
  f.env->set("TINDLOW_API_BASE", "   ");
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::authoritative())).api_base, "https://api.tindlow.com");
  auto rejected = f.read(CredentialReadMode::after_rejection(rejected_bearer_key(" raw ")));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, CredentialReadCompletion::Kind::OverrideRejected);
  // Checked after a cached, an authoritative and a rejected read, so none of the three modes looks
  // into the store while an override is set.
  EXPECT_EQ(f.backend->reads(), 0);
  f.env->set("TINDLOW_ACCESS_TOKEN", "");
  EXPECT_EQ(f.read(CredentialReadMode::cached())->kind, CredentialReadCompletion::Kind::SignedOut)
      << "an empty override is unset";
}

TEST(MakerCredential, SignedOutAndStoredCredentialsWithTheCache) {
  ResolverFixture f;
  EXPECT_EQ(f.read(CredentialReadMode::cached())->kind, CredentialReadCompletion::Kind::SignedOut);
  // Being signed out has its own kind after a rejection, so a caller can tell it from a plain
  // signed-out read.
  EXPECT_EQ(f.read(CredentialReadMode::after_rejection(rejected_bearer_key("x")))->kind,
            CredentialReadCompletion::Kind::SignedOutAfterRejection);
  // One second outside the refresh window: a token is renewed once it has 120 s or less to live,
  // so 121 s still counts as fresh.
  f.sign_in(kNow + 121);
  auto c = credential_of(f.read(CredentialReadMode::authoritative()));
  EXPECT_EQ(c, (ResolvedTindlowCredential{"at", f.tokens.server.url(""), kNow + 121}));
  EXPECT_EQ(f.hints->credential_authority_hint().state, CredentialAuthorityState::configured);
  // Taken after the authoritative read has filled the cache, so an unchanged count shows that the
  // next read did not go to the store.
  int reads = f.backend->reads();
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())), c);
  EXPECT_EQ(f.backend->reads(), reads) << "served from the cache";
  EXPECT_TRUE(f.tokens.token_requests().empty()) << "121 s before expiry is not expiring";
  // Half a minute on, the cache entry is gone and the stored token is within 120 s of expiry.
  f.clock->advance(std::chrono::seconds(30));
  // The clock stands at kNow + 30, so the token has 121 - 30 = 91 s left. That is inside the 120 s
  // window, and the same cached mode that sent nothing before now makes a grant.
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).access_token, "new-at");
  EXPECT_GT(f.backend->reads(), reads);
  EXPECT_EQ(f.tokens.token_requests().size(), 1u);
}

// Exactly 120 s before expiry is the first moment that refreshes, the counterpart of the 121 s in
// the test above.
TEST(MakerCredential, ProactiveRefreshBeforeExpiry) {
  ResolverFixture f;
  // The access token carries an organisation hint, which the grant passes on.
  f.sign_in(kNow + 120, "r t&=", "h.eyJhY3RpdmVfb3JnIjoib3JnLTEifQ.s");
  auto c = credential_of(f.read(CredentialReadMode::cached()));
  // The new expiry is the clock's time plus the reply's expires_in of 3600, not anything taken
  // from the old token.
  EXPECT_EQ(c, (ResolvedTindlowCredential{"new-at", f.tokens.server.url(""), kNow + 3600}));
  auto requests = f.tokens.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // The refresh token holds characters that would break the form if sent raw: the space becomes
  // %20 rather than a plus sign, & becomes %26 and = becomes %3D. The organisation comes from the
  // middle segment of the stored access token.
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r%20t%26%3D&organization_id=org-1");
  AuthStateV2 s = f.stored();
  EXPECT_EQ(s.active->access_token, "new-at");
  EXPECT_EQ(s.active->refresh_token, "new-rt");
  // sign_in wrote revision 1, and one applied commit raises it by one.
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())), c) << "cached after an applied commit";
  EXPECT_EQ(f.tokens.token_requests().size(), 1u);
}

// The two missing fields are treated differently. Without a new refresh token the old one stays,
// as the endpoint did not rotate it. Without expires_in the old expiry of kNow + 10 is not kept,
// since it belonged to the replaced token, and 0 is stored for unknown.
TEST(MakerCredential, ReplyWithoutExpiryOrRotationKeepsWhatItLacks) {
  ResolverFixture f;
  f.tokens.reply = [](const gax_testing::HttpRequest&) {
    return gax_testing::HttpReply::text(200, R"({"access_token":"n","extra":1})", "application/json");
  };
  f.sign_in(kNow + 10);
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).expires_at, 0u);
  EXPECT_EQ(f.stored().active->refresh_token, "rt");
  EXPECT_EQ(f.stored().active->expires_at, 0u);
}

TEST(MakerCredential, ReactiveRefreshAfterARejectedBearer) {
  ResolverFixture f;
  // With no known expiry nothing is refreshed proactively, so a grant seen here can only come from
  // the rejection.
  f.sign_in(0);
  // A rejection of a bearer that is no longer stored: the stored one, no grant.
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::after_rejection(rejected_bearer_key("older")))).access_token,
            "at");
  EXPECT_TRUE(f.tokens.token_requests().empty());
  // This key matches the stored bearer, so handing the same token out again would be useless and
  // the grant is made.
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")))).access_token,
            "new-at");
  EXPECT_EQ(f.tokens.token_requests().size(), 1u);
}

TEST(MakerCredential, ReactiveOutcomesWhenTheGrantCannotHelp) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    CredentialReadCompletion::Kind want;
    const char* notice;
  };
  // The status alone does not decide. A 400 is a rejection through its error code, a 401 with an
  // unrelated code is only temporary, and a 403 with no readable code counts as a rejection. A
  // reply of 200 that cannot be parsed is temporary too, as it says nothing about the refresh
  // token.
  for (const Case& c : std::vector<Case>{
           {"invalid_grant", 400, R"({"error":"invalid_grant"})", CredentialReadCompletion::Kind::SignInRequired,
            "reactive Tindlow token refresh was rejected"},
           {"401 with another error", 401, R"({"error":"server_busy"})",
            CredentialReadCompletion::Kind::RefreshUnavailable, "temporarily unavailable"},
           {"403 without JSON", 403, "denied", CredentialReadCompletion::Kind::SignInRequired, "was rejected"},
           {"503", 503, "later", CredentialReadCompletion::Kind::RefreshUnavailable, "temporarily unavailable"},
           {"truncated reply", 200, R"({"access_token":"n)", CredentialReadCompletion::Kind::RefreshUnavailable,
            "parse Tindlow token response: "},
       }) {
    ResolverFixture f;
    f.tokens.reply = [&c](const gax_testing::HttpRequest&) {
      return gax_testing::HttpReply::text(c.status, c.body, "application/json");
    };
    f.sign_in(kNow + 5, "SECRET-RT");
    // gtest allows one stderr capture at a time. The capture is therefore closed before the first
    // ASSERT, which could leave the test early and make the next capture abort.
    testing::internal::CaptureStderr();
    auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.want) << c.name;
    EXPECT_NE(err.find(c.notice), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("SECRET-RT"), std::string::npos) << "no refresh token in a notice: " << err;
    // Whatever the failure, the stored sign-in is left as it was, so a later attempt can still use
    // it.
    EXPECT_EQ(f.stored().active->access_token, "at") << c.name;
  }
  ResolverFixture f;
  // No refresh token at all: there is nothing to send, so the user has to sign in again, and the
  // completion carries the stored token's expiry.
  f.sign_in(kNow + 5, std::nullopt);
  testing::internal::CaptureStderr();
  auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no refresh token stored"), std::string::npos);
  EXPECT_EQ(r->kind, CredentialReadCompletion::Kind::SignInRequired);
  EXPECT_EQ(r->expires_at, kNow + 5);
  // A proactive read in the same state quietly returns the stored token.
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).access_token, "at");
}

// The token endpoint's OAuth errors, as a failed refresh tells them: the error and its description,
// with the grant's own tokens taken out; any other body by its size alone. What the refusal means
// is read from the body itself, whatever the text shows.
TEST(MakerCredential, FailedRefreshesTellTheEndpointsErrorAndDescription) {
  using K = CredentialReadCompletion::Kind;
  // The call's tokens, shaped like no credential: only being the call's own takes them out.
  const std::string refresh = "rt-of-this-call-1", access = "at-of-this-call-1";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // after "refresh Tindlow token: HTTP "
    K reactive;        // what a reactive read makes of it
  };
  // Sizes are those of the whole body: the HTML page is 21 + 17 + 14 = 52 bytes, and the large one
  // is 1048576 plus 48 bytes of JSON around it. The large body shows that text and meaning are
  // separate: the notice gives only its size, yet its invalid_grant code still leads to
  // SignInRequired.
  const std::vector<Case> cases = {
      {"an expired refresh token", 400,
       R"({"error":"invalid_grant","error_description":"The refresh token has expired due to inactivity."})",
       "400 Bad Request: invalid_grant: The refresh token has expired due to inactivity.", K::SignInRequired},
      {"the refresh token in the description", 400,
       R"({"error":"invalid_request","error_description":"refresh_token )" + refresh + R"( is malformed"})",
       "400 Bad Request: invalid_request: refresh_token [redacted] is malformed", K::RefreshUnavailable},
      {"the access token in the description", 401,
       R"({"error":"invalid_token","error_description":"the token )" + access + R"( was revoked"})",
       "401 Unauthorized: invalid_token: the token [redacted] was revoked", K::SignInRequired},
      {"an HTML page quoting the token", 503, "<html><body>down for " + refresh + "</body></html>",
       "503 Service Unavailable: a reply of 52 bytes", K::RefreshUnavailable},
      {"a body of 1 MiB", 400,
       R"({"error":"invalid_grant","error_description":")" + std::string(1 << 20, 'e') + R"("})",
       "400 Bad Request: a reply of 1048624 bytes", K::SignInRequired},
  };
  for (const auto& c : cases) {
    // Both modes print the same cause but end differently. A failed proactive refresh falls back
    // to the stored token and resolves; after a rejection that token is known to be refused, so
    // the outcome depends on the reply.
    for (bool reactive : {false, true}) {
      ResolverFixture f;
      f.tokens.reply = [&c](const gax_testing::HttpRequest&) {
        return gax_testing::HttpReply::text(c.status, c.body, "application/json");
      };
      f.sign_in(kNow + 5, refresh, access);
      testing::internal::CaptureStderr();
      auto r = f.read(reactive ? CredentialReadMode::after_rejection(rejected_bearer_key(access))
                               : CredentialReadMode::cached());
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->kind, reactive ? c.reactive : K::Resolved) << c.name << ": " << err;
      // The closing parenthesis and newline are part of the search, so text added after the
      // expected message would fail the test too.
      EXPECT_NE(err.find("(refresh Tindlow token: HTTP " + c.want + ")\n"), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(err.find(refresh), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(err.find(access), std::string::npos) << c.name << ": " << err;
    }
  }
}

// Each byte of a Latin-1 text as one UTF-16LE unit.
std::string latin1_to_utf16le(std::string_view text) {
  // Latin-1 values equal the first 256 Unicode code points, so a zero high byte after each one is
  // a full conversion: E9 becomes E9 00. No byte order mark is written, so the charset name has to
  // tell the byte order.
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(MakerCredential, TokenRepliesAreReadByTheirDeclaredCharset) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    CredentialReadCompletion::Kind want;
    std::string want_token;  // the stored access token afterwards
  };
  // The same accented letter arrives as E9, as E9 00 and as C3 A9, and has to be stored as the
  // same UTF-8 text each time.
  const std::vector<Case> cases = {
      {"ISO-8859-1", 200, "{\"access_token\":\"caf\xE9\",\"expires_in\":3600}", "application/json; charset=ISO-8859-1",
       CredentialReadCompletion::Kind::Resolved, "caf\u00E9"},
      {"UTF-16LE", 200, latin1_to_utf16le("{\"access_token\":\"caf\xE9\"}"), "application/json; charset=utf-16le",
       CredentialReadCompletion::Kind::Resolved, "caf\u00E9"},
      {"an unknown charset is UTF-8", 200, "{\"access_token\":\"caf\xC3\xA9\"}",
       "application/json; charset=x-no-such-charset", CredentialReadCompletion::Kind::Resolved, "caf\u00E9"},
      // A refusal is recognised in the decoded body: a 400 is a rejection only by its error code.
      {"refusal in UTF-16LE", 400, latin1_to_utf16le(R"({"error":"invalid_grant"})"),
       "application/json; charset=UTF-16LE", CredentialReadCompletion::Kind::SignInRequired, "at"},
  };
  for (const auto& c : cases) {
    ResolverFixture f;
    f.tokens.reply = [&c](const gax_testing::HttpRequest&) {
      return gax_testing::HttpReply::text(c.status, c.body, c.content_type);
    };
    f.sign_in(kNow + 5);
    testing::internal::CaptureStderr();
    auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_EQ(r->kind, c.want) << c.name << ": " << err;
    // Only a resolved completion is asked for its credential. For the refusal, want_token is the
    // old "at", as nothing is committed.
    if (c.want == CredentialReadCompletion::Kind::Resolved) {
      EXPECT_EQ(r->credential.value().access_token, c.want_token);
    }
    EXPECT_EQ(f.stored().active->access_token, c.want_token) << c.name;
  }
  // A failure that is no error object tells the size of the body as decoded text, never the text.
  ResolverFixture f;
  f.tokens.reply = [](const gax_testing::HttpRequest&) {
    // Seven bytes on the wire, but the two accented letters take two bytes each in UTF-8, so the
    // notice speaks of 9 bytes.
    return gax_testing::HttpReply::text(503, "d\xE9j\xE0 vu", "text/plain; charset=latin1");
  };
  f.sign_in(kNow + 5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).access_token, "at");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refresh Tindlow token: HTTP 503 Service Unavailable: a reply of 9 bytes"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("vu"), std::string::npos) << err;
}

TEST(MakerCredential, FailedProactiveRefreshIsNotRepeatedForHalfAMinute) {
  ResolverFixture f;
  f.tokens.reply = [](const gax_testing::HttpRequest&) { return gax_testing::HttpReply::text(503, "busy"); };
  f.sign_in(kNow + 5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).access_token, "at");
  // A failure holds back further proactive grants for the same credentials, so a failing endpoint
  // is not asked again on each cached read. The stored token is returned in the meantime.
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::cached())).access_token, "at");
  EXPECT_EQ(f.tokens.token_requests().size(), 1u) << "suppressed for the same credentials";
  EXPECT_EQ(credential_of(f.read(CredentialReadMode::authoritative())).access_token, "at");
  EXPECT_EQ(f.tokens.token_requests().size(), 2u) << "an authoritative read tries again";
  // The clock has not moved since the last attempt, so 30 s later the hold has run out exactly and
  // the next cached read makes the third request.
  f.clock->advance(std::chrono::seconds(30));
  f.read(CredentialReadMode::cached());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.tokens.token_requests().size(), 3u);
  EXPECT_NE(err.find("gax-auth: proactive Tindlow token refresh failed; using stored token"), std::string::npos);
  EXPECT_NE(err.find("refresh Tindlow token: HTTP 503 Service Unavailable: a reply of 4 bytes"), std::string::npos)
      << err;
}

TEST(MakerCredential, StalledTokenEndpointTimesOutWithTheLimitUsed) {
  ResolverFixture f;
  // Replaces the resolver and its 10 s limit so the test ends quickly. The notice has to name the
  // 300 ms actually in force, not the default.
  f.resolver = f.make(std::chrono::milliseconds(300));
  f.tokens.reply = [](const gax_testing::HttpRequest&) {
    gax_testing::HttpReply r;
    r.stall_before_headers = true;
    return r;
  };
  f.sign_in(kNow + 5);
  testing::internal::CaptureStderr();
  auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, CredentialReadCompletion::Kind::RefreshUnavailable);
  EXPECT_NE(err.find("refresh Tindlow token timed out after 300ms"), std::string::npos) << err;
  f.tokens.server.stop();
}

TEST(MakerCredential, TokensGoOnlyToACanonicalServiceAddress) {
  // One address per rule: plain http to a host that is not loopback, a user name and password in
  // the address, and a query string. The resolver asks for a new sign-in rather than sending the
  // refresh token there.
  for (const char* base : {"http://example.com", "https://user:pw@example.com", "https://example.com/?q=1"}) {
    ResolverFixture f;
    f.sign_in(kNow + 5, "rt", "at", base);
    testing::internal::CaptureStderr();
    auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
    // The text is not checked; the call ends the capture so the next round can start its own.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << base;
    EXPECT_EQ(r->kind, CredentialReadCompletion::Kind::SignInRequired) << base;
    EXPECT_TRUE(f.tokens.server.requests().empty()) << base;
  }
}

TEST(MakerCredential, ThousandConcurrentReadsMakeOneTokenRequest) {
  ResolverFixture f;
  f.sign_in(kNow + 5);
  // The coordinator shares ownership, so the resolver moves out of the fixture. f.resolver is null
  // from here on, and f.read must not be called any more.
  std::shared_ptr<MakerCredentialResolver> resolver = std::move(f.resolver);
  CredentialReadCoordinator coordinator(resolver, f.clock);
  constexpr int kReads = 1000;
  std::atomic<int> finished{0}, fresh{0};
  // Everything is passed as a parameter and nothing captured: a coroutine's frame keeps its
  // parameters, but not the lambda object that captures would live in. The objects referred to
  // still have to outlive the tasks, which is why the test waits for all of them.
  auto one = [](CredentialReadCoordinator& c, std::atomic<int>& fin, std::atomic<int>& ok) -> gax_async::Task<void> {
    auto r = co_await c.resolve_credential(false);
    // Counted before finished goes up, so once finished reaches kReads, fresh has its final value
    // and can be compared straight away.
    if (r && *r && (*r)->access_token == "new-at") ++ok;
    ++fin;
  };
  for (int i = 0; i < kReads; ++i) gax_async::spawn(one(coordinator, finished, fresh));
  ASSERT_TRUE(gax_testing::eventually([&] { return finished == kReads; }, std::chrono::seconds(60)));
  EXPECT_EQ(fresh, kReads);
  // The thousand reads share one grant. This matters because the endpoint may rotate the refresh
  // token, and a second grant with the old one could then be refused.
  EXPECT_EQ(f.tokens.token_requests().size(), 1u);
}

TEST(MakerCredential, FormEncodingAndRejectionRules) {
  EXPECT_EQ(form_body({{"a b", "x&y=z"}}), "a%20b=x%26y%3Dz");
  EXPECT_EQ(form_body({}), "");
  // Letters, digits and ~ - . _ stay as they are, and any other byte is escaped by itself: the
  // accented letter gives %C3%A9, and a plus sign becomes %2B because a form reader would take it
  // for a space.
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"t", "\xc3\xa9~-._+"}}),
            "grant_type=refresh_token&t=%C3%A9~-._%2B");
  // An invalid_grant or invalid_token code is a rejection even with status 200. With 401 or 403, a
  // missing or non-text code also counts as one, so the number 5 is treated like no code, while a
  // different text code such as "other" does not. A 500 with no code is never taken as the token's
  // fault.
  EXPECT_TRUE(refresh_token_was_rejected(400, R"({"error":"invalid_grant"})"));
  EXPECT_TRUE(refresh_token_was_rejected(200, R"({"error":"invalid_token"})"));
  EXPECT_FALSE(refresh_token_was_rejected(401, R"({"error":"other"})"));
  EXPECT_TRUE(refresh_token_was_rejected(403, "not json"));
  EXPECT_TRUE(refresh_token_was_rejected(401, R"({"error":5})"));
  EXPECT_FALSE(refresh_token_was_rejected(500, "{}"));
  // Trailing slashes are dropped. Plain http is accepted for the loopback address, which the test
  // server depends on, and refused for other hosts; a fragment is refused as well.
  EXPECT_EQ(token_base("https://api.example.com//"), "https://api.example.com");
  EXPECT_TRUE(token_base("http://127.0.0.1:8080/"));
  EXPECT_FALSE(token_base("http://api.example.com"));
  EXPECT_FALSE(token_base("https://api.example.com/#frag"));
}

// ----- work-context credentials -------------------------------------------------------------------

std::string b64url(std::string_view in) {
  // The URL alphabet ends in - and _, and no = padding is written, which is the form token
  // segments use.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Read as unsigned, since a byte of 0x80 or more in a signed char would spread its sign bit over
  // acc.
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      // At most 4 bits are left over between bytes, so old bits shifted out of the top of acc are
      // no longer needed and the mask picks out the current six. For "{}" the groups are 30, 55
      // and the left-over 1101, which gives "e3" plus one more character.
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Left-over bits are filled up with zeros on the right: 1101 becomes 110100 = 52, which is "0",
  // so "{}" encodes to "e30".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Only the claims are real. The first and last segments are filler, and the renewal tests still
// accept such a bearer, so what they exercise is the claims.
std::string bearer_for(std::string_view claims) { return "h." + b64url(claims) + ".sig"; }

struct ContextFixture : ResolverFixture {
  // The base has no trailing slash although sign_in stores one, so finding the account for this
  // context relies on the addresses being normalised before they are compared.
  gax_context::WorkContext ctx() const { return {tokens.server.url(""), "acct", std::string("org-1")}; }
  // Adds to the state already stored, so it has to follow sign_in; calling sign_in afterwards
  // would wipe the context again.
  void with_context_credential(std::uint64_t expires_at, std::string token = "stored-ctx") {
    AuthStateV2 s = stored();
    s.contexts = {ContextCredential{ctx(), std::move(token), expires_at}};
    backend->set("gax", std::string(kAuthStateKey), write_auth_state(s));
  }
  std::expected<ResolvedTindlowCredential, ContextCredentialError> resolve(std::optional<std::string> rejected = {}) {
    return gax_async::block_on(resolver->resolve_context_credential(ctx(), std::move(rejected)));
  }
  // Takes the server's mutex because the handler may be reading reply for another request. Status
  // and body are captured by value, as the arguments are gone once this returns.
  void reply_with(int status, std::string body) {
    std::lock_guard lock(tokens.mu);
    tokens.reply = [status, body](const gax_testing::HttpRequest&) {
      return gax_testing::HttpReply::text(status, body, "application/json");
    };
  }
};

TEST(ContextCredential, FreshStoredCredentialIsReusedUntilTwoMinutesBeforeExpiry) {
  ContextFixture f;
  f.sign_in(0);
  f.with_context_credential(kNow + 121);
  auto r = f.resolve();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (ResolvedTindlowCredential{"stored-ctx", f.ctx().api_base, kNow + 121}));
  EXPECT_TRUE(f.tokens.token_requests().empty());
  // The same bearer just refused by a provider is renewed although fresh.
  f.reply_with(
      200, R"({"access_token":")" + bearer_for(R"({"sub":"acct","active_org":"org-1"})") + R"(","expires_in":600})");
  // The stored bearer still has 121 s and would be reused, but passing it as the rejected one
  // forces a renewal. The reply's claims name the context's own account and organisation, without
  // which it would be turned down.
  auto renewed = f.resolve(std::string("stored-ctx"));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(renewed->expires_at, kNow + 600);
  EXPECT_EQ(f.tokens.token_requests().size(), 1u);
  // Leaves exactly 120 s of the 600, the first moment at which the bearer no longer counts as
  // fresh.
  f.clock->advance(std::chrono::seconds(600 - 120));
  ASSERT_TRUE(f.resolve());
  EXPECT_EQ(f.tokens.token_requests().size(), 2u) << "at 120 s before expiry it is renewed";
}

TEST(ContextCredential, RenewalChecksTheIssuerAndCommits) {
  ContextFixture f;
  f.sign_in(0, "acct-rt");
  // The reply has no expires_in, so the expiry is taken from this exp claim. It lies before kNow,
  // so the bearer is stored already expired, and the later calls in this test renew without having
  // to report a rejection.
  const std::string good = bearer_for(R"({"sub":"acct","active_org":"org-1","exp":1700000000})");
  f.reply_with(200, R"({"access_token":")" + good + R"(","refresh_token":"rotated"})");
  auto r = f.resolve();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (ResolvedTindlowCredential{good, f.ctx().api_base, 1700000000}));
  auto requests = f.tokens.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=acct-rt&organization_id=org-1");
  AuthStateV2 s = f.stored();
  ASSERT_EQ(s.contexts.size(), 1u);
  EXPECT_EQ(s.contexts[0], (ContextCredential{f.ctx(), good, 1700000000}));
  // The rotated refresh token goes to the account, not to the context. If it were dropped, the
  // next renewal would send a token the issuer has already replaced.
  EXPECT_EQ(s.accounts[0].refresh_token, "rotated");

  // A bearer for another organisation is not stored, and the old one is dropped.
  f.reply_with(200, R"({"access_token":")" + bearer_for(R"({"sub":"acct","active_org":"org-2"})") + R"("})");
  auto other = f.resolve();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (ContextCredentialError{ContextCredentialError::Kind::InvalidResponse,
                                                   "issuer returned a bearer for a different credential context"}));
  // The expired bearer goes too, so a reply for the wrong organisation leaves nothing stored for
  // this context.
  EXPECT_TRUE(f.stored().contexts.empty());
  // The message places the wrong type without quoting it: the 5 is the 17th character of an
  // 18-byte body.
  f.reply_with(200, R"({"access_token":5})");
  EXPECT_EQ(f.resolve().error().text,
            "invalid organization token response: invalid type: integer, expected a string at line 1 column 17 (a "
            "reply of 18 bytes)");
}

// Token replies carry credentials: whether the reply fails, cannot be read or holds the wrong
// types, neither the renewal's error nor the refresh's log line quotes any of it beyond the error
// object's code and description.
TEST(TokenReplies, NoErrorOrLogLineQuotesAReplyHoldingASecret) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  struct Case {
    int status;
    std::string body;
    std::string shown = {};  // what the texts tell of the reply; empty: its size
  };
  // In the first row the secret sits in a member that is never shown. In the second it is inside
  // the description and is not one of the call's own tokens, so it can only be taken out by its
  // shape. The remaining bodies are told by size, for example 14 + 20 = 34 bytes for the 503.
  const std::vector<Case> cases = {
      {500, R"({"error":"server_error","access_token":")" + secret + R"("})", "server_error"},
      {500, R"({"error":"server_error","error_description":"issued )" + secret + R"("})",
       "server_error: issued [redacted]"},
      {503, "upstream said " + secret},
      {200, R"({"access_token":")" + secret},                                // cut short
      {200, R"({"access_token":[")" + secret + R"("]})"},                    // the wrong type
      {200, R"({"access_token":"a","expires_in":")" + secret + R"("})"},     // a string where a number goes
      {200, R"({"access_token":")" + secret + R"(" "refresh_token":"r"})"},  // a missing comma
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string sized = c.shown.empty() ? "a reply of " + std::to_string(c.body.size()) + " bytes" : c.shown;
    {
      ContextFixture f;
      // No context bearer is stored, so resolve has to renew; the second half signs in with 5 s
      // left to make a plain cached read refresh.
      f.sign_in(0);
      f.reply_with(c.status, c.body);
      auto r = f.resolve();
      ASSERT_FALSE(r);
      // Searches for the tail of the secret only, so a quote that lost or masked its beginning is
      // caught as well.
      EXPECT_EQ(r.error().text.find("4f9a8b7c6d5e"), std::string::npos) << r.error().text;
      EXPECT_NE(r.error().text.find(sized), std::string::npos) << r.error().text;
    }
    {
      ResolverFixture f;
      const Case reply = c;
      f.tokens.reply = [reply](const gax_testing::HttpRequest&) {
        return gax_testing::HttpReply::text(reply.status, reply.body, "application/json");
      };
      f.sign_in(kNow + 5);
      testing::internal::CaptureStderr();
      (void)f.read(CredentialReadMode::cached());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("4f9a8b7c6d5e"), std::string::npos) << err;
      EXPECT_NE(err.find(sized), std::string::npos) << err;
    }
  }
}

TEST(ContextCredential, RenewalRepliesAreReadByTheirDeclaredCharset) {
  using K = ContextCredentialError::Kind;
  const std::string good = bearer_for(R"({"sub":"acct","active_org":"org-1"})");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::optional<K> want_error;  // none: the renewed bearer
  };
  // The accented letters are in an extra member, because the bearer has to equal good exactly. The
  // last row needs decoding to be understood at all: its 403 becomes a membership denial only
  // through the error code in the body.
  const std::vector<Case> cases = {
      {"ISO-8859-1 with a non-ASCII member", 200,
       "{\"access_token\":\"" + good + "\",\"expires_in\":600,\"note\":\"r\xE9sum\xE9\"}",
       "application/json; charset=iso-8859-1", std::nullopt},
      {"UTF-16LE", 200, latin1_to_utf16le("{\"access_token\":\"" + good + "\",\"expires_in\":600}"),
       "application/json; charset=utf-16le", std::nullopt},
      {"an unknown charset is UTF-8", 200,
       "{\"access_token\":\"" + good + "\",\"expires_in\":600,\"note\":\"r\xC3\xA9sum\xC3\xA9\"}",
       "application/json;charset=\"x-unknown\"", std::nullopt},
      {"a denial in UTF-16LE", 403, latin1_to_utf16le(R"({"error":"invalid_organization"})"),
       "application/json; charset=utf-16le", K::MembershipDenied},
  };
  for (const auto& c : cases) {
    ContextFixture f;
    f.sign_in(0);
    {
      std::lock_guard lock(f.tokens.mu);
      f.tokens.reply = [&c](const gax_testing::HttpRequest&) {
        return gax_testing::HttpReply::text(c.status, c.body, c.content_type);
      };
    }
    auto r = f.resolve();
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want_error) << c.name << ": " << r.error().display();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, (ResolvedTindlowCredential{good, f.ctx().api_base, kNow + 600})) << c.name;
    }
  }
}

// The token endpoint's OAuth errors, as a failed renewal tells them: the error and its description,
// with the account's tokens and the context's bearer taken out; any other body by its size alone.
TEST(ContextCredential, FailedRenewalsTellTheEndpointsErrorAndDescription) {
  const std::string refresh = "rt-of-this-call-1", access = "at-of-this-call-1", bearer = "ctx-bearer-of-this-call-1";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // after "organization credential renewal returned HTTP "
    std::string said;  // the end of the text marked as the endpoint's message
  };
  // A description is shown only along with a code; alone, it leaves just the size, here 36 bytes.
  // A code without a description is shown but marks no endpoint message, so said is empty.
  const std::vector<Case> cases = {
      {"the issuer restarting", 500,
       R"({"error":"temporarily_unavailable","error_description":"The issuer is restarting."})",
       "500 Internal Server Error (temporarily_unavailable: The issuer is restarting.)", "The issuer is restarting.)"},
      {"the tokens in the description", 400,
       R"({"error":"invalid_request","error_description":")" + refresh + " for " + access + " replacing " + bearer +
           R"("})",
       "400 Bad Request (invalid_request: [redacted] for [redacted] replacing [redacted])",
       "[redacted] for [redacted] replacing [redacted])"},
      {"a description without a code", 400, R"({"error_description":"no code here"})",
       "400 Bad Request (a reply of 36 bytes)", ""},
      {"a code without a description", 400, R"({"error":"invalid_scope"})", "400 Bad Request (invalid_scope)", ""},
      {"an HTML page quoting the token", 502, "<html><body>bad gateway: " + refresh + "</body></html>",
       "502 Bad Gateway (a reply of 56 bytes)", ""},
      {"a body of 1 MiB", 400,
       R"({"error":"invalid_request","error_description":")" + std::string(1 << 20, 'e') + R"("})",
       "400 Bad Request (a reply of 1048626 bytes)", ""},
  };
  for (const auto& c : cases) {
    ContextFixture f;
    f.sign_in(0, refresh, access);
    // With 1000 s left this bearer would be reused; it is renewed only because resolve is told it
    // was rejected. That also makes it one of the secrets to be taken out of the endpoint's text.
    f.with_context_credential(kNow + 1000, bearer);
    f.reply_with(c.status, c.body);
    auto r = f.resolve(bearer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ContextCredentialError::Kind::Renewal) << c.name;
    EXPECT_EQ(r.error().text, "organization credential renewal returned HTTP " + c.want) << c.name;
    // said_at is the offset where the endpoint's own words begin, or npos when there are none. The
    // tail runs to the end of the text, so it includes the closing parenthesis.
    const std::size_t at = r.error().said_at;
    EXPECT_EQ(at == std::string::npos ? std::string() : r.error().text.substr(at), c.said) << c.name;
  }
}

// What a failed refresh or renewal means comes from the endpoint's status and its OAuth code: a
// description that names another status or a phrase of its own changes no outcome, and the part
// of a renewal's text before the endpoint's message stays the same.
TEST(TokenReplies, RefusalsAreReadFromTheStatusAndCodeNeverTheDescription) {
  using K = CredentialReadCompletion::Kind;
  // Most of these contradict the reply they travel with, such as "401 Unauthorized" inside a 503,
  // so an outcome decided by searching the text would differ from one description to the next.
  const std::vector<std::string> descriptions = {
      "The request is invalid.",      "upstream answered 401 Unauthorized", "token expired", "rate limit", "timed out",
      "403 Forbidden: invalid_grant",
  };
  const std::vector<std::pair<int, std::string>> replies = {
      {400, "invalid_request"}, {400, "invalid_grant"}, {401, "invalid_client"},
      {403, "access_denied"},   {429, "slow_down"},     {503, "temporarily_unavailable"},
  };
  for (const auto& [status, code] : replies) {
    // Both are set by the first description and compared with the others, so the test fixes that
    // the outcome does not vary, not which outcome it is.
    std::optional<K> reactive;
    std::optional<ContextCredentialError> renewal;  // its kind and its text up to the endpoint's message
    for (const auto& d : descriptions) {
      const std::string body = R"({"error":")" + code + R"(","error_description":")" + d + R"("})";
      const std::string name = std::to_string(status) + " " + code + " \"" + d + "\"";
      {
        ResolverFixture f;
        f.tokens.reply = [&body, status](const gax_testing::HttpRequest&) {
          return gax_testing::HttpReply::text(status, body, "application/json");
        };
        f.sign_in(kNow + 5);
        testing::internal::CaptureStderr();
        auto r = f.read(CredentialReadMode::after_rejection(rejected_bearer_key("at")));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << name;
        if (!reactive) reactive = r->kind;
        EXPECT_EQ(r->kind, *reactive) << name;
        EXPECT_NE(err.find(d), std::string::npos) << name << ": the description is still told: " << err;
      }
      ContextFixture f;
      f.sign_in(0);
      f.reply_with(status, body);
      auto r = f.resolve();
      ASSERT_FALSE(r) << name;
      ContextCredentialError own = r.error();
      if (own.kind == ContextCredentialError::Kind::Renewal) {
        ASSERT_NE(own.said_at, std::string::npos) << name;
        EXPECT_EQ(own.text.substr(own.said_at), d + ")") << name;
        // Cuts the endpoint's words off, as they differ by design, and leaves the kind and the
        // leading text to be compared. Other kinds are compared with their whole text.
        own.text.resize(own.said_at);
      }
      if (!renewal) renewal = own;
      EXPECT_EQ(own, *renewal) << name << ": " << r.error().text;
    }
  }
}

TEST(ContextCredential, MembershipDenialDropsTheCredentialAndOnlyItsDefault) {
  // Run once with the denied context as the default and once with another organisation as the
  // default, which has to survive.
  for (bool same_default : {true, false}) {
    ContextFixture f;
    f.sign_in(0);
    // With 5 s left the bearer is due for renewal, so the resolver asks the endpoint and meets the
    // denial.
    f.with_context_credential(kNow + 5);
    WorkContextsFile file;
    file.default_context = f.ctx();
    if (!same_default) file.default_context->organization_id = "org-9";
    ASSERT_TRUE(write_work_contexts(f.tmp.path() / "home", file));
    f.reply_with(403, R"({"error":"invalid_organization"})");
    testing::internal::CaptureStderr();
    auto r = f.resolve();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ContextCredentialError::Kind::MembershipDenied);
    EXPECT_EQ(r.error().display(),
              "membership in this context's organization was denied; other contexts remain available");
    EXPECT_TRUE(f.stored().contexts.empty());
    auto left = read_work_contexts(f.tmp.path() / "home");
    ASSERT_TRUE(left);
    // In the first case reading still succeeds but yields no default. In the second the file keeps
    // org-9, and no notice about clearing is printed.
    if (same_default) {
      EXPECT_FALSE(*left);
      EXPECT_NE(err.find("gax: cleared default org `org-1` (membership was denied)"), std::string::npos) << err;
    } else {
      EXPECT_EQ((*left)->organization_id, "org-9");
      EXPECT_EQ(err.find("cleared default org"), std::string::npos) << err;
    }
  }
}

TEST(ContextCredential, SignedOutSignInAndInvalidContexts) {
  using K = ContextCredentialError::Kind;
  {
    ContextFixture f;
    f.sign_in(0);
    AuthStateV2 s = f.stored();
    s.tombstone = true;
    // The bearer has 10000 s left, so only the tombstone can be the reason it is not served.
    s.contexts = {ContextCredential{f.ctx(), "fresh", kNow + 10000}};
    { f.backend->set("gax", std::string(kAuthStateKey), write_auth_state(s)); }
    EXPECT_EQ(f.resolve().error().kind, K::SignedOut) << "a tombstone serves nothing";
  }
  {
    ContextFixture f;
    // The account id matches but belongs to another service address, so for this context nobody is
    // signed in.
    f.sign_in(0, "rt", "at", "https://other.example.com");
    EXPECT_EQ(f.resolve().error().kind, K::SignedOut);
  }
  {
    ContextFixture f;
    f.sign_in(0, std::nullopt);
    EXPECT_EQ(f.resolve().error().kind, K::SignInRequired);
  }
  {
    ContextFixture f;
    f.sign_in(0);
    f.reply_with(400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(f.resolve().error().kind, K::SignInRequired);
    // Same fixture and same moment as the refusal above, yet the new status is reported: unlike a
    // failed proactive refresh, a failed renewal does not hold back the next one.
    f.reply_with(500, "oops");
    EXPECT_EQ(f.resolve().error().text,
              "organization credential renewal returned HTTP 500 Internal Server Error (a reply of 4 bytes)");
  }
  ContextFixture f;
  f.sign_in(0);
  // The address is checked before anything else is tried, so the plain http base is reported as an
  // invalid context and no request goes out.
  auto r = gax_async::block_on(f.resolver->resolve_context_credential({"http://example.com", "acct", std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::InvalidContext);
  EXPECT_TRUE(f.tokens.server.requests().empty());
}

}  // namespace
}  // namespace gax_auth
