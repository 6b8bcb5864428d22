// The engine's credential services over the real credential layer (a store in memory, the
// environment override, the authority hint file).
#include "gax_inference/engine/auth_credentials.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_auth/authority_hint.hpp"
#include "gax_auth/credential_service.hpp"
#include "gax_auth/maker_credential.hpp"
#include "gax_auth/single_flight.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/maker_inference.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace auth_credentials_test {

struct Fixture {
  gax_testing::TempDir tmp;
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<gax_auth::AuthorityHints> hints = std::make_shared<gax_auth::AuthorityHints>(tmp.path(), clock);
  std::shared_ptr<gax_auth::MakerCredentialResolver> resolver;
  std::unique_ptr<AuthCredentialServices> services;

  Fixture() {
    gax_auth::MakerCredentialSettings s;
    s.env = env;
    s.clock = clock;
    s.lookup = std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
        env, tmp.path(), gax_secrets::SecretStore(std::make_shared<gax_secrets::testing::MemoryBackend>()), {}, {}});
    s.hints = hints;
    s.lock_dir = tmp.path();
    s.home = tmp.path();
    s.make_client = [](const gax_http::Limits& l) { return gax_http::make_client(l); };
    resolver = std::make_shared<gax_auth::MakerCredentialResolver>(s);
    services = std::make_unique<AuthCredentialServices>(
        std::make_shared<gax_auth::CredentialReadCoordinator>(resolver, clock), resolver, hints);
  }
};

TEST(AuthCredentialServices, SignedOutThenTheOverrideBearer) {
  Fixture f;
  EXPECT_EQ(f.services->credential_authority_hint(), CredentialAuthorityState::Unknown);
  auto none = gax_async::block_on(f.services->resolve_credential());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(f.services->credential_authority_hint(), CredentialAuthorityState::SignedOut)
      << "the authoritative read published the hint";
  f.env->set("TINDLOW_ACCESS_TOKEN", "override-token");
  f.env->set("TINDLOW_API_BASE", "https://api.example.com/");
  auto cred = gax_async::block_on(f.services->resolve_credential());
  ASSERT_TRUE(cred && *cred);
  EXPECT_EQ((*cred)->access_token, "override-token");
  EXPECT_EQ((*cred)->api_base, "https://api.example.com");
}

TEST(AuthCredentialServices, WorkContextsOfSignedOutAccountsAreUnavailableAndBadOnesFail) {
  Fixture f;
  auto signed_out = gax_async::block_on(
      f.services->resolve_context_credential(gax_context::WorkContext{"https://api.example.com", "acct", "org"}));
  ASSERT_TRUE(signed_out);
  EXPECT_FALSE(*signed_out);
  auto bad = gax_async::block_on(
      f.services->resolve_context_credential(gax_context::WorkContext{"http://api.example.com", "acct", "org"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "credential context requires a canonical authority and account");
}

// The engine's credential services and the maker path's bearers over the process's credential
// service, as the services value carries it: both read through its one single-flight coordinator.
TEST(AuthCredentialServices, OverTheServicesValuesCredentialService) {
  gax_testing::TempDir tmp;
  auto clock = gax_testing::ManualClock::make();
  auto services =
      gax_services::test_services({clock, nullptr, tmp.path(), {{"TINDLOW_ACCESS_TOKEN", "override-token"}}});
  services.credentials = gax_auth::CredentialService::create(
      services, gax_secrets::SecretStore(std::make_shared<gax_secrets::testing::MemoryBackend>()));
  AuthCredentialServices engine_side(*services.credentials);
  AuthMakerBearers bearers(*services.credentials);
  auto cred = gax_async::block_on(engine_side.resolve_credential());
  ASSERT_TRUE(cred && *cred);
  EXPECT_EQ((*cred)->access_token, "override-token");
  auto current = gax_async::block_on(bearers.current());
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->access_token, "override-token");
  const auto flights = services.credentials->reads()->flights_started();
  EXPECT_GE(flights, 1u);
  auto rejected = gax_async::block_on(bearers.after_rejection("override-token"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, gax_auth::CredentialReadCompletion::Kind::OverrideRejected);
  EXPECT_EQ(services.credentials->reads()->flights_started(), flights + 1) << "the rejection read is the service's";
}

}  // namespace auth_credentials_test
}  // namespace gax_inference
