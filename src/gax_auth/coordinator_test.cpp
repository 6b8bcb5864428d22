#include "gax_auth/coordinator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "gax_auth/authority_hint.hpp"
#include "gax_home/env.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace {

namespace fs = std::filesystem;

// A secret store of one file per key, shared by every process that opens the same folder; values
// are replaced by rename, as the keychain replaces an item whole.
class FolderBackend final : public gax_secrets::SecretBackend {
 public:
  explicit FolderBackend(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  int publishes = 0;
  std::map<std::string, int> reads;
  std::optional<gax_secrets::SecretError> fail_reads_of;

  gax_secrets::SecretResult<std::string> get(const gax_secrets::SecretRef& r) override {
    ++reads[r.key];
    if (fail_reads_of && r.key == fail_reads_of->key) {
      return std::unexpected(gax_secrets::SecretError::unavailable("get_password: locked"));
    }
    if (!fs::exists(path(r))) return std::unexpected(gax_secrets::SecretError::not_found(r.service, r.key));
    return gax_testing::read_file(path(r));
  }
  gax_secrets::SecretResult<> put(const gax_secrets::SecretRef& r, std::string_view v) override {
    auto tmp = path(r);
    tmp += ".tmp" + std::to_string(::getpid());
    { std::ofstream(tmp, std::ios::binary) << v; }
    fs::rename(tmp, path(r));
    return {};
  }
  gax_secrets::SecretResult<> publish(const gax_secrets::SecretRef& r, std::string_view v) override {
    ++publishes;
    return put(r, v);
  }
  gax_secrets::SecretResult<> remove(const gax_secrets::SecretRef& r) override {
    std::error_code ec;
    fs::remove(path(r), ec);
    return {};
  }
  gax_secrets::SecretResult<gax_secrets::SecretStatus> status(const gax_secrets::SecretRef& r) override {
    return gax_secrets::SecretStatus{r.service, r.key, fs::exists(path(r))};
  }
  gax_secrets::AvailabilityCheck availability() override { return {true, std::nullopt}; }
  bool has(std::string_view key) const { return fs::exists(dir_ / std::string(key)); }
  void set(std::string_view key, std::string_view value) {
    (void)put(gax_secrets::SecretRef("gax", std::string(key)), value);
  }

 private:
  fs::path path(const gax_secrets::SecretRef& r) const { return dir_ / r.key; }
  fs::path dir_;
};

struct CoordFixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<FolderBackend> backend = std::make_shared<FolderBackend>(tmp.path() / "store");
  gax_secrets::SecretLookup lookup{gax_secrets::LookupSources{
      std::make_shared<gax_home::MapEnv>(), tmp.path() / "home", gax_secrets::SecretStore(backend), {}, {}}};
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  AuthorityHints hints{tmp.path() / "home", clock};
  SecretAuthStateStore store{lookup, hints};
  StateCoordinator coordinator{store};

  AuthStateV2 stored() {
    auto s = read_auth_state(gax_testing::read_file(tmp.path() / "store" / std::string(kAuthStateKey)));
    EXPECT_TRUE(s) << s.error().display();
    return s.value_or(AuthStateV2{});
  }
};

ActiveCredentials stored_account(std::string id, std::string access = "at", std::optional<std::string> refresh = "rt") {
  return ActiveCredentials{
      std::move(id), std::nullopt, std::nullopt, std::move(access), std::move(refresh), 10, "https://api.example.com"};
}

AuthStateV2 signed_in_state() {
  AuthStateV2 s;
  s.revision = 4;
  s.generation = 2;
  s.accounts = {stored_account("a1"), stored_account("a2", "at2", "rt2")};
  s.active = s.accounts[0];
  return s;
}

TEST(AuthCoordinator, FirstSnapshotPublishesAnEmptySignedOutDocumentOnce) {
  CoordFixture f;
  auto s = f.coordinator.read_snapshot();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*s, AuthStateV2{});
  EXPECT_EQ(f.backend->publishes, 1);
  EXPECT_EQ(f.hints.credential_authority_hint().state, CredentialAuthorityState::signed_out);
  int registry_reads = f.backend->reads["TINDLOW_ACCOUNTS"];
  ASSERT_TRUE(f.coordinator.read_snapshot());
  EXPECT_EQ(f.backend->reads["TINDLOW_ACCOUNTS"], registry_reads) << "no second import";
  EXPECT_EQ(f.backend->publishes, 1);
}

TEST(AuthCoordinator, StoredDocumentThatDoesNotParseBlocksEveryRead) {
  CoordFixture f;
  f.backend->set(kAuthStateKey, R"({"schema":2})");
  f.backend->set("TINDLOW_ACCESS_TOKEN", "legacy");
  auto s = f.coordinator.read_snapshot();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "invalid Tindlow auth state: parse V2 record: missing field `revision` at line 1 column 12");
  EXPECT_EQ(f.backend->reads["TINDLOW_ACCOUNTS"], 0) << "legacy keys never consulted";
  EXPECT_TRUE(f.backend->has("TINDLOW_ACCESS_TOKEN"));
}

TEST(AuthCoordinator, ReadFailuresAreStorageErrors) {
  CoordFixture f;
  f.backend->fail_reads_of = gax_secrets::SecretError::not_found("gax", std::string(kAuthStateKey));
  auto s = f.coordinator.read_v2();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            AuthStateError::storage("read TINDLOW_AUTH_STATE_V2: secret store unavailable: get_password: locked"));
}

TEST(AuthCoordinator, ImportsTheLegacyLayoutAndCleansItUp) {
  CoordFixture f;
  f.backend->set("TINDLOW_ACCOUNTS",
                 R"({"accounts":[{"id":"a1","email":"e@x"},{"id":"a2"},{"id":"gone"}],"active":"a1","v":1})");
  f.backend->set("TINDLOW_TOKENS_a1", R"({"access":"old","refresh":"r1","expires_at":"100"})");
  f.backend->set("TINDLOW_TOKENS_a2", R"({"access":"at2","refresh":"","api_base":"https://b.example.com"})");
  f.backend->set("TINDLOW_AUTH_GENERATION", " 42 ");
  f.backend->set("TINDLOW_AUTH_COMPLETION", R"({"attempt_id":"x","generation":42,"account_id":"a1","session":null})");
  f.backend->set("TINDLOW_ACCESS_TOKEN", "fresh");
  f.backend->set("TINDLOW_ACTIVE_ACCOUNT_ID", "a1");
  f.backend->set("TINDLOW_REFRESH_TOKEN", "");
  f.backend->set("TINDLOW_ACCESS_TOKEN_EXPIRES_AT", "+77");
  auto s = f.coordinator.read_snapshot();
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->generation, 42u);
  EXPECT_EQ(s->revision, 0u);
  ASSERT_TRUE(s->completion);
  ASSERT_EQ(s->accounts.size(), 2u);
  EXPECT_EQ(s->accounts[0],
            (ActiveCredentials{"a2", std::nullopt, std::nullopt, "at2", std::nullopt, 0, "https://b.example.com"}));
  // The fixed slot replaces the per-account import of the same account and is active.
  ActiveCredentials a1{"a1", "e@x", std::nullopt, "fresh", std::nullopt, 77, std::string(kDefaultMakerApiBase)};
  EXPECT_EQ(s->accounts[1], a1);
  EXPECT_EQ(s->active, a1);
  EXPECT_EQ(f.stored(), *s);
  for (const char* key : {"TINDLOW_ACCOUNTS", "TINDLOW_TOKENS_a1", "TINDLOW_TOKENS_a2", "TINDLOW_TOKENS_gone",
                          "TINDLOW_AUTH_GENERATION", "TINDLOW_AUTH_COMPLETION", "TINDLOW_ACCESS_TOKEN",
                          "TINDLOW_ACTIVE_ACCOUNT_ID", "TINDLOW_REFRESH_TOKEN", "TINDLOW_ACCESS_TOKEN_EXPIRES_AT"}) {
    EXPECT_FALSE(f.backend->has(key)) << key;
  }
  EXPECT_EQ(f.hints.credential_authority_hint().state, CredentialAuthorityState::configured);
  EXPECT_EQ(f.hints.credential_authority_hint().generation, 42u);
}

TEST(AuthCoordinator, LegacyGenerationAndCompletionRules) {
  struct Case {
    const char* generation;
    std::uint64_t want;
  };
  for (const Case& c :
       std::vector<Case>{{" 42 ", 42}, {"+7", 7}, {"-1", 0}, {"", 0}, {"4x", 0}, {"18446744073709551616", 0}}) {
    CoordFixture f;
    f.backend->set("TINDLOW_AUTH_GENERATION", c.generation);
    f.backend->set("TINDLOW_AUTH_COMPLETION", R"({"attempt_id":"x","generation":7,"account_id":null,"session":null})");
    auto s = f.coordinator.import_legacy();
    ASSERT_TRUE(s) << c.generation;
    EXPECT_EQ(s->generation, c.want) << c.generation;
    EXPECT_EQ(s->completion.has_value(), c.want == 7) << "a completion of another generation is dropped";
  }
  CoordFixture f;
  f.backend->set("TINDLOW_AUTH_COMPLETION", "not json");
  ASSERT_TRUE(f.coordinator.import_legacy());
}

TEST(AuthCoordinator, UnattributableFixedSlotTokenIsDiscarded) {
  struct Case {
    std::optional<std::string> named;
    const char* registry;
  };
  for (const Case& c : std::vector<Case>{{"__unknown__", R"({"accounts":[{"id":"a1"}]})"},
                                         {"  ", R"({"accounts":[{"id":"a1"}]})"},
                                         {"a1", R"({"accounts":[{"id":"a1"},{"id":"a2"}],"active":"a2"})"},
                                         {std::nullopt, R"({"accounts":[{"id":"a1"}]})"},
                                         {"zz", R"({"accounts":[{"id":"a1"}]})"}}) {
    CoordFixture f;
    f.backend->set("TINDLOW_ACCOUNTS", c.registry);
    f.backend->set("TINDLOW_TOKENS_a1", R"({"access":"t1"})");
    f.backend->set("TINDLOW_ACCESS_TOKEN", "slot");
    if (c.named) f.backend->set("TINDLOW_ACTIVE_ACCOUNT_ID", *c.named);
    testing::internal::CaptureStderr();
    auto s = f.coordinator.import_legacy();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->active);
    ASSERT_EQ(s->accounts.size(), 1u) << "the per-account import is kept";
    EXPECT_EQ(s->accounts[0].access_token, "t1");
    EXPECT_NE(err.find("gax-auth: discarding an unattributable legacy Tindlow token"), std::string::npos);
  }
}

TEST(AuthCoordinator, BrokenLegacyEntriesFailTheImportAndDeleteNothing) {
  CoordFixture f;
  f.backend->set("TINDLOW_ACCOUNTS", R"({"accounts":[{"id":"a1"}]})");
  f.backend->set("TINDLOW_TOKENS_a1", R"({"access":"t","expires_at":5})");
  auto s = f.coordinator.read_snapshot();
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().display().starts_with("invalid Tindlow auth state: parse legacy tokens for a1: invalid type: "
                                      "integer `5`, expected a string"))
      << s.error().display();
  EXPECT_TRUE(f.backend->has("TINDLOW_TOKENS_a1"));
  EXPECT_FALSE(f.backend->has(kAuthStateKey));
  f.backend->set("TINDLOW_ACCOUNTS", "[");
  EXPECT_TRUE(f.coordinator.read_snapshot().error().text.starts_with("parse legacy account registry: "));
}

TEST(AuthCoordinator, CommitRefreshOutcomes) {
  struct Case {
    const char* name;
    RefreshCas cas;
    std::optional<std::uint64_t> expires;
    CasOutcome want;
  };
  for (const Case& c : std::vector<Case>{
           {"exact on the active account", {"a1", "at", "rt"}, 500, CasOutcome::Applied},
           {"exact on another account", {"a2", "at2", "rt2"}, 500, CasOutcome::AppliedInactive},
           {"unknown account", {"zz", "at", "rt"}, 500, CasOutcome::Mismatch},
           {"changed refresh token", {"a1", "at", "other"}, 500, CasOutcome::Mismatch},
           {"changed access token without a context to vouch", {"a1", "stale", "rt"}, 500, CasOutcome::Mismatch},
           {"absent expiry", {"a1", "at", "rt"}, std::nullopt, CasOutcome::Applied},
       }) {
    CoordFixture f;
    ASSERT_TRUE(f.coordinator.publish_state(signed_in_state()));
    int publishes = f.backend->publishes;
    auto r = f.coordinator.commit_refresh(
        c.cas, RefreshCommit{"new-at", "https://api.example.com", "new-rt", c.expires, false});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
    AuthStateV2 s = f.stored();
    if (c.want == CasOutcome::Mismatch) {
      EXPECT_EQ(f.backend->publishes, publishes) << c.name;
      EXPECT_EQ(s, signed_in_state()) << c.name;
      continue;
    }
    EXPECT_EQ(s.revision, 5u) << c.name;
    EXPECT_EQ(s.generation, 2u) << c.name;
    const ActiveCredentials& entry = c.cas.account_id == "a1" ? s.accounts[0] : s.accounts[1];
    EXPECT_EQ(entry.access_token, "new-at");
    EXPECT_EQ(entry.refresh_token, "new-rt");
    EXPECT_EQ(entry.expires_at, c.expires.value_or(0));
    if (c.want == CasOutcome::Applied) {
      EXPECT_EQ(s.active, entry);
    } else {
      EXPECT_EQ(s.active, signed_in_state().active) << "the active account is untouched";
    }
  }
}

TEST(AuthCoordinator, RotationOnlyCommitKeepsTheNewerAccessToken) {
  CoordFixture f;
  AuthStateV2 s = signed_in_state();
  s.contexts = {ContextCredential{gax_context::WorkContext{"https://api.example.com", "a1", "org"}, "at", 99}};
  ASSERT_TRUE(f.coordinator.publish_state(s));
  auto r = f.coordinator.commit_refresh({"a1", "stale", "rt"}, RefreshCommit{"mine", "https://x", "rotated", 5, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, CasOutcome::AppliedInactive);
  AuthStateV2 after = f.stored();
  EXPECT_EQ(after.accounts[0].access_token, "at");
  EXPECT_EQ(after.accounts[0].expires_at, 10u);
  EXPECT_EQ(after.accounts[0].refresh_token, "rotated");
  EXPECT_EQ(after.active->refresh_token, "rotated");
}

TEST(AuthCoordinator, CompletingALoginRaisesTheGenerationAndClearsAttemptRecords) {
  CoordFixture f;
  AuthStateV2 s = signed_in_state();
  s.completion = AuthCompletionRecord{"att", 2, "a1", std::nullopt};
  s.login_lease = LoginAttemptLease{"att", 4, 2, 0, {}, {}, {}};
  s.attempt_failure = StoredAttemptFailure{"att", 2, "e", "m", true};
  s.revision = UINT64_MAX;
  ASSERT_TRUE(f.coordinator.publish_state(s));
  auto r = f.coordinator.commit_refresh({"a1", "at", "rt"}, RefreshCommit{"n", "https://api.example.com", {}, 1, true});
  ASSERT_TRUE(r);
  AuthStateV2 after = f.stored();
  EXPECT_EQ(after.generation, 3u);
  EXPECT_EQ(after.revision, UINT64_MAX) << "saturates";
  EXPECT_FALSE(after.completion);
  EXPECT_FALSE(after.login_lease);
  EXPECT_FALSE(after.attempt_failure);
}

TEST(AuthCoordinator, ContextCommits) {
  gax_context::WorkContext ctx{"https://api.example.com", "a1", "org-1"};
  {
    CoordFixture f;
    ASSERT_TRUE(f.coordinator.publish_state(signed_in_state()));
    auto r = f.coordinator.commit_context_refresh({"a1", "at", "rt"}, ctx, "rt-new", ContextCredential{ctx, "ct", 9});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, CasOutcome::Applied);
    AuthStateV2 s = f.stored();
    EXPECT_EQ(s.contexts, (std::vector<ContextCredential>{{ctx, "ct", 9}}));
    EXPECT_EQ(s.accounts[0].refresh_token, "rt-new");
    EXPECT_EQ(s.active->refresh_token, "rt-new");
    EXPECT_EQ(s.revision, 5u);
    // No replacement: the context's credential goes.
    ASSERT_EQ(f.coordinator.commit_context_refresh({"a1", "at", "rt-new"}, ctx, std::nullopt, std::nullopt),
              CasOutcome::Applied);
    EXPECT_TRUE(f.stored().contexts.empty());
    // A stale refresh token: nothing written.
    int publishes = f.backend->publishes;
    EXPECT_EQ(f.coordinator.commit_context_refresh({"a1", "at", "rt"}, ctx, std::nullopt, std::nullopt),
              CasOutcome::Mismatch);
    EXPECT_EQ(f.backend->publishes, publishes);
    // Forgetting a context without a credential still commits.
    ASSERT_TRUE(f.coordinator.forget_context(ctx));
    EXPECT_EQ(f.stored().revision, 7u);
  }
  for (auto other : {gax_context::WorkContext{"https://api.example.com", "a1", "org-2"},
                     gax_context::WorkContext{"https://other.example.com", "a1", "org-1"}}) {
    CoordFixture f;
    ASSERT_TRUE(f.coordinator.publish_state(signed_in_state()));
    auto r = f.coordinator.commit_context_refresh({"a1", "at", "rt"}, other == ctx ? ctx : other, std::nullopt,
                                                  ContextCredential{ctx, "ct", 9});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid Tindlow auth state: context refresh authority mismatch");
    EXPECT_EQ(f.stored(), signed_in_state());
  }
}

TEST(AuthCoordinator, HintFailureDoesNotFailThePublish) {
  CoordFixture f;
  // The home is a file: no hint can be written there.
  f.tmp.write("home", "not a folder");
  testing::internal::CaptureStderr();
  auto r = f.coordinator.publish_state(signed_in_state());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(f.stored(), signed_in_state());
  EXPECT_NE(err.find("gax-auth: credential mutation committed but passive authority hint publication failed ("),
            std::string::npos);
  EXPECT_EQ(f.hints.credential_authority_hint(), CredentialAuthorityHint{});
}

TEST(AuthCoordinator, InvalidDocumentsAreNeverStored) {
  CoordFixture f;
  AuthStateV2 s = signed_in_state();
  s.accounts.clear();
  auto r = f.coordinator.publish_state(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid Tindlow auth state: active account is absent from accounts");
  EXPECT_FALSE(f.backend->has(kAuthStateKey));
}

// ----- the lock and two processes ----------------------------------------------------------------

TEST(AuthProcessLock, WaitsForAnotherHolderAndTimesOutWithTheDocumentedText) {
  gax_testing::TempDir tmp;
  auto held = ProcessAuthLock::acquire(tmp.path() / "home");
  ASSERT_TRUE(held);
  auto path = tmp.path() / "home" / "tindlow-auth-state.lock";
  auto second = ProcessAuthLock::acquire_at(path, {}, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            AuthStateError::lock_timeout("timed out acquiring auth lock " + path.string() + " after 50ms"));
  EXPECT_TRUE(ProcessAuthLock::acquire_refresh(tmp.path() / "home")) << "the refresh lock is independent";
  auto stopped = ProcessAuthLock::acquire_at(path, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, AuthStateError::Kind::Storage);
  { auto gone = std::move(*held); }
  EXPECT_TRUE(ProcessAuthLock::acquire_at(path, {}, std::chrono::milliseconds(50)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AuthProcessLock, CompareAndSwapLosesNoCommitBetweenProcesses) {
  gax_testing::TempDir tmp;
  auto store_dir = tmp.path() / "store";
  auto home = tmp.path() / "home";
  auto open = [&](auto&& body) {
    auto backend = std::make_shared<FolderBackend>(store_dir);
    gax_secrets::SecretLookup lookup(gax_secrets::LookupSources{
        std::make_shared<gax_home::MapEnv>(), home, gax_secrets::SecretStore(backend), {}, {}});
    AuthorityHints hints(home, gax_testing::ManualClock::make());
    SecretAuthStateStore store(lookup, hints);
    StateCoordinator coordinator(store);
    return body(coordinator);
  };
  ASSERT_TRUE(open([](StateCoordinator& c) { return c.publish_state(signed_in_state()); }));
  constexpr int kProcesses = 4, kRounds = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int applied = open([&](StateCoordinator& c) {
        int n = 0;
        for (int round = 0; round < kRounds; ++round) {
          AuthStateV2 seen;
          {
            auto lock = ProcessAuthLock::acquire(home);
            if (!lock) ::_exit(100);
            seen = c.read_snapshot().value();
          }
          // Between the snapshot and the commit another process may have renewed the token.
          auto lock = ProcessAuthLock::acquire(home);
          if (!lock) ::_exit(101);
          const auto& a = *seen.active;
          auto r = c.commit_refresh(
              {a.account_id, a.access_token, a.refresh_token},
              RefreshCommit{"p" + std::to_string(p) + "-" + std::to_string(round), "https://api.example.com",
                            "r" + std::to_string(p) + "-" + std::to_string(round), 1, false});
          if (!r) ::_exit(102);
          if (*r == CasOutcome::Applied) ++n;
        }
        return n;
      });
      ::_exit(applied);
    }
    children.push_back(pid);
  }
  int applied = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 100) << "child failed with " << WEXITSTATUS(status);
    applied += WEXITSTATUS(status);
  }
  AuthStateV2 final_state = open([](StateCoordinator& c) { return c.read_snapshot().value(); });
  EXPECT_GE(applied, kRounds) << "at least one process wins each time the others lose";
  EXPECT_EQ(final_state.revision, 4u + static_cast<std::uint64_t>(applied)) << "every applied commit, and only those";
  EXPECT_EQ(final_state.active, final_state.accounts[0]);
}

}  // namespace
}  // namespace gax_auth
