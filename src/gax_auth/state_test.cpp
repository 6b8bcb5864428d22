#include "gax_auth/state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace gax_auth {
namespace {

ActiveCredentials account(std::string id, std::string base = "https://api.example.com") {
  return ActiveCredentials{std::move(id), std::nullopt, std::nullopt, "tok", "ref", 100, std::move(base)};
}

ContextCredential context(std::string account_id, std::optional<std::string> org,
                          std::string base = "https://api.example.com") {
  return ContextCredential{gax_context::WorkContext{std::move(base), std::move(account_id), std::move(org)}, "ctok",
                           200};
}

AuthStateV2 signed_in() {
  AuthStateV2 s;
  s.revision = 5;
  s.generation = 3;
  s.accounts = {account("a1")};
  s.active = s.accounts[0];
  return s;
}

TEST(AuthState, MinimalDocumentReadsAndWritesFiveKeys) {
  auto s = read_auth_state(R"({"schema":2,"revision":0,"generation":0})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AuthStateV2{});
  EXPECT_EQ(write_auth_state(*s), R"({"schema":2,"revision":0,"generation":0,"accounts":[],"tombstone":false})");
  EXPECT_TRUE(s->validate());
}

TEST(AuthState, WritesEveryRecordInKeyOrder) {
  AuthStateV2 s = signed_in();
  s.accounts[0].email = "e@x";
  s.active = s.accounts[0];
  s.contexts = {context("a1", "org-1")};
  s.completion = AuthCompletionRecord{"att", 3, std::nullopt, std::nullopt};
  s.login_lease = LoginAttemptLease{"att", 4, 3, 99, std::nullopt, std::nullopt, std::nullopt};
  s.attempt_failure = StoredAttemptFailure{"att", 3, "denied", "no", false};
  std::string text = write_auth_state(s);
  EXPECT_EQ(
      text,
      R"({"schema":2,"revision":5,"generation":3,)"
      R"("active":{"account_id":"a1","email":"e@x","access_token":"tok","refresh_token":"ref","expires_at":100,"api_base":"https://api.example.com"},)"
      R"("accounts":[{"account_id":"a1","email":"e@x","access_token":"tok","refresh_token":"ref","expires_at":100,"api_base":"https://api.example.com"}],)"
      R"("contexts":[{"context":{"api_base":"https://api.example.com","account_id":"a1","organization_id":"org-1"},"access_token":"ctok","expires_at":200}],)"
      R"("completion":{"attempt_id":"att","generation":3,"account_id":null,"session":null},)"
      R"("login_lease":{"attempt_id":"att","revision":4,"generation":3,"attempt_expires_at_unix_ms":99},)"
      R"("attempt_failure":{"attempt_id":"att","generation":3,"error_code":"denied","message":"no","retryable":false},)"
      R"("tombstone":false})");
  auto back = read_auth_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(back->validate());
}

TEST(AuthState, ReadFailures) {
  struct Case {
    const char* name;
    const char* text;
  };
  for (
      const Case& c : std::vector<Case>{
          {"schema above u8", R"({"schema":256,"revision":0,"generation":0})"},
          {"missing revision", R"({"schema":2,"generation":0})"},
          {"known key twice", R"({"schema":2,"revision":0,"revision":1,"generation":0})"},
          {"negative counter", R"({"schema":2,"revision":-1,"generation":0})"},
          {"null accounts", R"({"schema":2,"revision":0,"generation":0,"accounts":null})"},
          {"null tombstone", R"({"schema":2,"revision":0,"generation":0,"tombstone":null})"},
          {"string retryable",
           R"({"schema":2,"revision":0,"generation":0,"attempt_failure":{"attempt_id":"a","generation":0,"error_code":"e","message":"m","retryable":"no"}})"},
          {"extra key in a work context",
           R"({"schema":2,"revision":0,"generation":0,"contexts":[{"context":{"api_base":"https://a","account_id":"x","x":1},"access_token":"t","expires_at":1}]})"},
          {"trailing text", R"({"schema":2,"revision":0,"generation":0} x)"},
          {"not JSON", "{"},
      }) {
    auto r = read_auth_state(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().display().starts_with("invalid Tindlow auth state: parse V2 record: "))
        << r.error().display();
  }
  // Unknown keys are ignored on read and gone after the next write.
  auto s = read_auth_state(
      R"({"x":1,"schema":2,"revision":0,"generation":0,"accounts":[{"account_id":"a","access_token":"t","api_base":"https://b","extra":[1]}]})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(write_auth_state(*s).find("extra"), std::string::npos);
}

TEST(AuthState, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(AuthStateV2&)> edit;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"valid", [](AuthStateV2&) {}, std::nullopt},
      {"schema 1", [](AuthStateV2& s) { s.schema = 1; }, "unsupported schema 1"},
      {"schema 3", [](AuthStateV2& s) { s.schema = 3; }, "unsupported schema 3"},
      {"blank active id", [](AuthStateV2& s) { s.active->account_id = "  "; }, "active credentials are incomplete"},
      {"empty active token", [](AuthStateV2& s) { s.active->access_token = ""; }, "active credentials are incomplete"},
      {"token of one space", [](AuthStateV2& s) { s.active->access_token = " "; }, std::nullopt},
      {"active not listed", [](AuthStateV2& s) { s.accounts.clear(); }, "active account is absent from accounts"},
      {"context of an account with trailing slashes",
       [](AuthStateV2& s) {
         s.accounts[0].api_base = "https://api.example.com//";
         s.contexts = {context("a1", std::nullopt)};
       },
       std::nullopt},
      {"slash only on the context side",
       [](AuthStateV2& s) { s.contexts = {context("a1", std::nullopt, "https://api.example.com/")}; },
       "credential context requires a canonical authority and account"},
      {"orphaned context", [](AuthStateV2& s) { s.contexts = {context("other", std::nullopt)}; },
       "invalid or orphaned context credential"},
      {"contexts differing in organisation",
       [](AuthStateV2& s) {
         s.contexts = {context("a1", std::nullopt), context("a1", "o")};
       },
       std::nullopt},
      {"equal contexts",
       [](AuthStateV2& s) {
         s.contexts = {context("a1", "o"), context("a1", "o")};
       },
       "invalid or orphaned context credential"},
      {"empty context token",
       [](AuthStateV2& s) {
         s.contexts = {context("a1", "o")};
         s.contexts[0].access_token = "";
       },
       "invalid or orphaned context credential"},
      {"lease one revision below", [](AuthStateV2& s) { s.login_lease = LoginAttemptLease{"a", 4, 3, 0, {}, {}, {}}; },
       std::nullopt},
      {"lease above the revision", [](AuthStateV2& s) { s.login_lease = LoginAttemptLease{"a", 6, 3, 0, {}, {}, {}}; },
       "login lease does not match the authoritative revision/generation"},
      {"lease of another generation",
       [](AuthStateV2& s) { s.login_lease = LoginAttemptLease{"a", 0, 2, 0, {}, {}, {}}; },
       "login lease does not match the authoritative revision/generation"},
      {"incomplete worker claim",
       [](AuthStateV2& s) { s.login_lease = LoginAttemptLease{"a", 5, 3, 0, std::nullopt, "w", 9}; },
       "login lease has an incomplete worker claim"},
      {"both lease rules broken",
       [](AuthStateV2& s) { s.login_lease = LoginAttemptLease{"a", 9, 3, 0, std::nullopt, "w", std::nullopt}; },
       "login lease does not match the authoritative revision/generation"},
      {"failure of another generation",
       [](AuthStateV2& s) {
         s.attempt_failure = StoredAttemptFailure{"a", 2, "e", "m", true};
       },
       "attempt failure does not match the authoritative generation"},
      {"blank failure attempt",
       [](AuthStateV2& s) {
         s.attempt_failure = StoredAttemptFailure{" ", 3, "e", "m", true};
       },
       "attempt failure does not match the authoritative generation"},
  };
  for (const Case& c : cases) {
    AuthStateV2 s = signed_in();
    c.edit(s);
    auto r = s.validate();
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), "invalid Tindlow auth state: " + *c.error) << c.name;
    }
  }
}

TEST(AuthState, CountersSaturateAndErrorsRender) {
  EXPECT_EQ(saturating_increment(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(saturating_increment(7), 8u);
  EXPECT_EQ(AuthStateError::superseded("x").display(), "Tindlow login superseded: x");
  EXPECT_EQ(AuthStateError::storage("read K: e").display(), "read K: e");
  EXPECT_EQ(AuthStateError::lock_timeout("timed out").display(), "timed out");
  EXPECT_EQ(legacy_account_key("acct"), "TINDLOW_TOKENS_acct");
}

}  // namespace
}  // namespace gax_auth
