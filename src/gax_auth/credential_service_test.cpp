// The process's credential service built from the services value the way the module's composition
// root builds it: the home, the environment, the clock and the HTTP factory of that value, and the
// secret store it is given (in memory here).
#include "gax_auth/credential_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "gax_async/coro.hpp"
#include "gax_auth/rejection_state.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_auth/state.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_auth {
namespace credential_service_test {

constexpr std::uint64_t kNow = 1704067200;  // the manual clock's start

struct Fixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  gax_services::Services services;

  explicit Fixture(std::map<std::string, std::string> env = {}) {
    services = gax_services::test_services({clock, nullptr, tmp.path() / "home", std::move(env)});
    // The test services leave the slot empty for the test to fill.
    EXPECT_EQ(services.credentials, nullptr);
    services.credentials = CredentialService::create(services, gax_secrets::SecretStore(store));
  }
  CredentialService& credentials() { return *services.credentials; }
  void sign_in(std::string access, std::string api_base) {
    AuthStateV2 s;
    s.revision = 1;
    s.accounts = {ActiveCredentials{"acct", std::nullopt, std::nullopt, std::move(access), std::string("rt"),
                                    kNow + 3600, std::move(api_base)}};
    s.active = s.accounts[0];
    store->set("gax", std::string(kAuthStateKey), write_auth_state(s));
  }
};

TEST(CredentialService, StoredSignInResolvesThroughOneSharedReadAndPublishesTheHintInTheHome) {
  Fixture f;
  EXPECT_EQ(f.credentials().credential_authority_hint().state, CredentialAuthorityState::unknown);
  auto none = gax_async::block_on(f.credentials().resolve_credential(false));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none) << "signed out";

  f.sign_in("at-1", "https://api.example.org/");
  auto got = gax_async::block_on(f.credentials().resolve_credential(true));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->access_token, "at-1");
  EXPECT_EQ((*got)->api_base, "https://api.example.org");
  EXPECT_EQ(f.credentials().credential_authority_hint().state, CredentialAuthorityState::configured);
  EXPECT_TRUE(std::filesystem::exists(f.tmp.path() / "home" / kAuthorityHintFile));
  // Every read of the process goes through the one coordinator the service holds.
  EXPECT_EQ(f.credentials().reads()->flights_started(), 2u);
  // The same secret store serves the lookup of secrets named like environment variables.
  f.store->set("gax", "SOME_API_KEY", "k");
  EXPECT_EQ(f.credentials().lookup()->resolve_env_or_keychain("SOME_API_KEY"), "k");
}

TEST(CredentialService, EnvironmentOfTheServicesValueIsTheOneRead) {
  Fixture f({{"TINDLOW_ACCESS_TOKEN", "override"}, {"TINDLOW_API_BASE", "https://alt.example.org//"}});
  auto got = gax_async::block_on(f.credentials().resolve_credential(false));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->access_token, "override");
  EXPECT_EQ((*got)->api_base, "https://alt.example.org");
  auto rejected = gax_async::block_on(f.credentials().refresh_credential_after_rejection("override"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, CredentialReadCompletion::Kind::OverrideRejected);
  EXPECT_EQ(f.store->reads(), 0) << "an override never touches the store";
}

TEST(CredentialService, WorkContextsAndTheRejectionMarkLiveInTheHome) {
  Fixture f;
  auto ctx = gax_async::block_on(f.credentials().resolve_context_credential(
      gax_context::WorkContext{"https://api.example.org", "acct", std::string("org-1")}));
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, ContextCredentialError::Kind::SignedOut);

  EXPECT_FALSE(f.credentials().rejection()->credential_rejected());
  f.credentials().rejection()->note_credential_rejected();
  EXPECT_TRUE(f.credentials().rejection()->credential_rejected());
  EXPECT_TRUE(std::filesystem::exists(f.tmp.path() / "home" / "tindlow-credential-state.json"));
}

}  // namespace credential_service_test
}  // namespace gax_auth
