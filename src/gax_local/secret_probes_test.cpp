#include "gax_local/secret_probes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "gax_home/env.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

struct StoreProbes {
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<testing::FakeProbes> rest = std::make_shared<testing::FakeProbes>();
  SecretStoreProbes probes{std::make_shared<gax_secrets::SecretLookup>(
                               gax_secrets::LookupSources{env, std::nullopt, gax_secrets::SecretStore(store), {}, {}}),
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

// ----- OpenRouter: the key's presence and the gateway's observation ----------------------------

namespace openrouter = gax_inference::openrouter;

// The curated rows (direct and gateway alias) and one maker row outside the curated aliases, passed
// through the real OpenRouter probes over a store in memory, a state directory and the manual clock.
struct OpenRouterPass {
  gax_testing::TempDir dir;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<gax_secrets::testing::MemoryBackend> store = std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<gax_home::MapEnv> env = std::make_shared<gax_home::MapEnv>();
  std::shared_ptr<testing::FakeProbes> rest = std::make_shared<testing::FakeProbes>();
  std::shared_ptr<gax_secrets::SecretLookup> lookup = std::make_shared<gax_secrets::SecretLookup>(
      gax_secrets::LookupSources{env, std::nullopt, gax_secrets::SecretStore(store), {}, {}});
  std::shared_ptr<openrouter::Credentials> credentials = std::make_shared<openrouter::Credentials>(env, lookup);
  std::shared_ptr<OpenRouterProbes> probes = probes_with(observation());
  UnifiedRegistry reg;

  OpenRouterPass() {
    // The process's hint of the last lookup starts empty in every case.
    gax_inference::remember_openrouter_credential_source(std::nullopt);
    auto rows = openrouter::curated_schemas(gax_home::MapEnv{}, "https://maker.example.org");
    auto other = rows.at(1);
    other.id = other.name = "tindlow/openrouter/frontier-generalx";
    rows.push_back(std::move(other));
    reg = UnifiedRegistry(dir / "models", dir / "state", std::move(rows));
  }
  ~OpenRouterPass() { gax_inference::remember_openrouter_credential_source(std::nullopt); }

  // The observation of a process, backed by the state directory's gateway-state.json.
  std::shared_ptr<openrouter::GatewayObservation> observation() {
    return std::make_shared<openrouter::GatewayObservation>(dir / "state", clock);
  }
  std::shared_ptr<OpenRouterProbes> probes_with(std::shared_ptr<openrouter::GatewayObservation> gateway) {
    return std::make_shared<OpenRouterProbes>(credentials, std::move(gateway), rest);
  }
  void pass(bool refresh, bool clear_marks = false) {
    const AvailabilityContext ctx{env.get(), probes.get(), dir / "hub"};
    refresh_availability_with(reg, ctx, /*maker_credential=*/true, clear_marks, refresh);
  }
  bool available(std::string_view id) const {
    const auto* row = reg.get(id);
    EXPECT_NE(row, nullptr) << id;
    return row && row->available;
  }
  std::size_t available_aliases() const {
    std::size_t n = 0;
    for (const auto& [id, row] : reg.models) n += openrouter::is_curated_managed_gateway_alias(id) && row.available;
    return n;
  }
};

constexpr std::string_view kDirect = "openrouter/minimax/minimax-m2.5";
constexpr std::string_view kAlias = "tindlow/openrouter/open-fast";

TEST(OpenRouterProbes, DirectRowsNeedAKeyFromAnySourceJudgedByPresence) {
  OpenRouterPass p;
  p.pass(true);
  EXPECT_FALSE(p.available(kDirect)) << "no key anywhere";
  EXPECT_TRUE(p.available(kAlias)) << "the gateway rows ride on the maker's sign-in";

  // A pasted key: a quick pass does not ask the store, a thorough one finds it by its status and
  // leaves the hint that later quick passes read.
  p.store->set("gax", "OPENROUTER_API_KEY", "sk-or-pasted");
  p.pass(false);
  EXPECT_FALSE(p.available(kDirect));
  p.pass(true);
  EXPECT_TRUE(p.available(kDirect));
  p.pass(false);
  EXPECT_TRUE(p.available(kDirect));

  // The key of an OAuth sign-in, in the service its variable names.
  ASSERT_TRUE(p.store->remove(gax_secrets::SecretRef("gax", "OPENROUTER_API_KEY")));
  p.env->set("GAX_OPENROUTER_OAUTH_KEYCHAIN_SERVICE", "or-vault");
  p.store->set("gax", "OPENROUTER_OAUTH_API_KEY", "sk-or-wrong-service");
  p.pass(true);
  EXPECT_FALSE(p.available(kDirect)) << "the OAuth key lives in the named service";
  p.store->set("or-vault", "OPENROUTER_OAUTH_API_KEY", "sk-or-oauth");
  p.pass(true);
  EXPECT_TRUE(p.available(kDirect));

  // A store that cannot answer counts as no key; the environment's key (not blank) needs no store.
  p.store->fail_with(gax_secrets::SecretError::unavailable("the keychain is locked"));
  p.pass(true);
  EXPECT_FALSE(p.available(kDirect));
  p.env->set("OPENROUTER_API_KEY", " \t");
  p.pass(true);
  EXPECT_FALSE(p.available(kDirect));
  p.env->set("OPENROUTER_API_KEY", "sk-or-env");
  p.pass(false);
  EXPECT_TRUE(p.available(kDirect));

  // Every direct row shares the answer; no value was ever read out of the store.
  for (const auto& [id, row] : p.reg.models)
    if (id.starts_with("openrouter/")) {
      EXPECT_TRUE(row.available) << id;
    }
  EXPECT_EQ(p.store->reads(), 0);
  EXPECT_TRUE(p.rest->openrouter_asks.empty()) << "the OpenRouter module answers, not the neighbours";
}

TEST(OpenRouterProbes, GatewayAliasesRestWhileTheObservationIsFresh) {
  OpenRouterPass p;
  p.env->set("OPENROUTER_API_KEY", "sk-or-env");
  auto gateway = p.observation();
  p.probes = p.probes_with(gateway);
  p.pass(false);
  EXPECT_EQ(p.available_aliases(), 11u);

  gateway->note_gateway_unconfigured();
  p.clock->advance(std::chrono::seconds(899));
  p.pass(false);
  EXPECT_EQ(p.available_aliases(), 0u);
  EXPECT_TRUE(p.available("tindlow/openrouter/frontier-generalx")) << "not a curated alias";
  EXPECT_TRUE(p.available(kDirect)) << "the user's own key does not go through the gateway";

  p.clock->advance(std::chrono::seconds(1));
  p.pass(false);
  EXPECT_EQ(p.available_aliases(), 11u) << "900 s old: forgotten";

  // Another process reads the note from gateway-state.json.
  gateway->note_gateway_unconfigured();
  p.clock->advance(std::chrono::seconds(899));
  p.probes = p.probes_with(p.observation());
  p.pass(false);
  EXPECT_EQ(p.available_aliases(), 0u);
  EXPECT_TRUE(std::filesystem::exists(p.dir / "state" / "gateway-state.json"));

  // A pass that clears the marks forgets the note, in memory and on disk.
  p.pass(false, /*clear_marks=*/true);
  EXPECT_EQ(p.available_aliases(), 11u);
  EXPECT_FALSE(std::filesystem::exists(p.dir / "state" / "gateway-state.json"));
  EXPECT_EQ(p.rest->rejection_clears, 1);
}

}  // namespace
}  // namespace gax_local
