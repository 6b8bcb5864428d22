#include "gax_local/secret_probes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "gax_home/env.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"

namespace gax_local {
namespace {

struct StoreProbes {
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<testing::FakeProbes> rest = std::make_shared<testing::FakeProbes>();
  SecretStoreProbes probes{std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
                               env, std::nullopt, gax_secrets::SecretStore(store), {}, {}}),
                           rest};
};

TEST(SecretStoreProbes, KeyVariablesArePresentByTheirStatusInTheProductService) {
  StoreProbes p;
  p.store->set("gax", "OPENROUTER_API_KEY", "sk-value");
  p.store->set("other", "GROQ_API_KEY", "elsewhere");
  EXPECT_EQ(p.probes.secret_status("OPENROUTER_API_KEY"), true);
  EXPECT_EQ(p.probes.secret_status("GROQ_API_KEY"), false);
  // The pass maps them: a store entry stands in for an unset variable.
  AvailabilityContext ctx{p.env.get(), &p.probes, std::nullopt};
  EXPECT_EQ(credential_presence(ctx, "OPENROUTER_API_KEY"), CredentialPresence::Present);
  EXPECT_EQ(credential_presence(ctx, "GROQ_API_KEY"), CredentialPresence::Missing);
  p.store->fail_with(gax_secrets::SecretError::unavailable("no session bus"));
  EXPECT_EQ(p.probes.secret_status("OPENROUTER_API_KEY"), std::nullopt);
  EXPECT_EQ(credential_presence(ctx, "OPENROUTER_API_KEY"), CredentialPresence::Unreadable);
  // No value was ever read.
  EXPECT_EQ(p.store->reads(), 0);
}

TEST(SecretStoreProbes, ACodexSignInIsJudgedByItsStatusAndAFailureReadsAsAbsent) {
  StoreProbes p;
  EXPECT_FALSE(p.probes.codex_credential_present());
  p.store->set("gax", "GAX_OPENAI_CODEX_OAUTH", "not even a record");
  EXPECT_TRUE(p.probes.codex_credential_present());
  EXPECT_EQ(p.store->reads(), 0);
  p.store->fail_with(gax_secrets::SecretError::unavailable("the keychain is locked"));
  EXPECT_FALSE(p.probes.codex_credential_present());
}

TEST(SecretStoreProbes, OtherQuestionsGoToTheNeighbours) {
  StoreProbes p;
  p.rest->openrouter = true;
  p.rest->codex_cli = true;
  p.rest->whisper_cached = {"base.en"};
  p.rest->hint = AuthorityState::Configured;
  p.rest->maker_rejected = true;
  EXPECT_TRUE(p.probes.openrouter_credential(true));
  EXPECT_EQ(p.rest->openrouter_asks, std::vector<bool>{true});
  EXPECT_TRUE(p.probes.codex_cli_available());
  EXPECT_TRUE(p.probes.whisper_model_cached("base.en"));
  EXPECT_FALSE(p.probes.whisper_model_cached("tiny"));
  EXPECT_EQ(p.probes.credential_authority_hint(), AuthorityState::Configured);
  EXPECT_TRUE(p.probes.maker_credential_rejected());
  p.probes.clear_maker_credential_rejected();
  EXPECT_EQ(p.rest->rejection_clears, 1);
  EXPECT_FALSE(p.probes.maker_credential_rejected());
  // The store's own questions never reach them.
  p.probes.secret_status("X");
  EXPECT_TRUE(p.rest->secret_lookups.empty());
}

}  // namespace
}  // namespace gax_local
