#include "gax_local/availability.hpp"

#include <gtest/gtest.h>

#include "gax_local/internal/test_support.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

using namespace gax_local::testing;
using gax_inference::ApiProtocol;
namespace auth = gax_inference::auth;
namespace src = gax_inference::source;

struct Pass {
  gax_testing::TempDir dir;
  gax_home::MapEnv env;
  FakeProbes probes;
  UnifiedRegistry reg;
  AvailabilityContext ctx() { return {&env, &probes, dir / "hub"}; }
  bool avail(const std::string& id) { return reg.get(id)->available; }
};

TEST(AvailabilityPass, SharedKeyLookedUpOnceAndQuickPassReadsEnvironmentOnly) {
  Pass p;
  p.reg = UnifiedRegistry(p.dir / "models", p.dir / "state",
                          {remote_row("r1", "SHARED_KEY"), remote_row("r2", "SHARED_KEY"), remote_row("r3", "BLANK")});
  p.env.set("BLANK", "  \t");
  p.probes.secrets["BLANK"] = true;
  refresh_availability_with(p.reg, p.ctx(), false, false, /*refresh=*/false);
  EXPECT_TRUE(p.probes.secret_lookups.empty());
  EXPECT_FALSE(p.avail("r1"));
  EXPECT_FALSE(p.avail("r3"));

  p.probes.secrets["SHARED_KEY"] = true;
  refresh_availability_with(p.reg, p.ctx(), false, false, /*refresh=*/true);
  EXPECT_EQ(p.probes.secret_lookups, (std::vector<std::string>{"BLANK", "SHARED_KEY"}));
  EXPECT_TRUE(p.avail("r1"));
  EXPECT_TRUE(p.avail("r2"));
  EXPECT_TRUE(p.avail("r3"));  // blanks in the environment: the secret store is asked
}

TEST(AvailabilityPass, UnreadableSecretStoreIsRecordedUntilTheNextQuickPass) {
  Pass p;
  p.reg = UnifiedRegistry(p.dir / "models", p.dir / "state",
                          {remote_row("a", "KEY_A"), remote_row("b", "KEY_B"),
                           proprietary_row("p", "acme", auth::BearerTokenEnv{"KEY_C"})});
  p.env.set("KEY_A", "set");
  p.probes.secret_store_down = true;
  refresh_availability_with(p.reg, p.ctx(), false, false, true);
  EXPECT_TRUE(p.avail("a"));
  EXPECT_FALSE(p.avail("b"));
  EXPECT_FALSE(p.avail("p"));
  EXPECT_EQ(p.reg.unresolved_credential_envs, (std::set<std::string>{"KEY_B", "KEY_C"}));
  refresh_availability_with(p.reg, p.ctx(), false, false, false);
  EXPECT_TRUE(p.reg.unresolved_credential_envs.empty());
}

TEST(AvailabilityPass, LocalRowsByFilesAndRepository) {
  Pass p;
  p.dir.write("models/present/model.gguf", "");
  auto no_repo = gguf_row("no-repo", "no-repo", "");
  auto mlx = mlx_row("mlx", "mlx", "org/mlx");
  p.dir.write("models/mlx/config.json", "{}");
  p.dir.write("models/mlx/model.safetensors", "w");
  p.reg = UnifiedRegistry(p.dir / "models", p.dir / "state",
                          {gguf_row("present", "present", ""), gguf_row("fetchable", "fetchable"), no_repo, mlx});
  refresh_availability_with(p.reg, p.ctx(), false, false, false);
  EXPECT_TRUE(p.avail("present"));    // the file can be inspected, even empty
  EXPECT_TRUE(p.avail("fetchable"));  // missing but fetchable
  EXPECT_FALSE(p.avail("no-repo"));
  EXPECT_FALSE(p.avail("mlx"));  // never by the pass
  EXPECT_TRUE(p.reg.get("mlx")->physical_weights_ready);
  EXPECT_FALSE(p.reg.get("present")->physical_weights_ready);  // empty weights are not usable
}

TEST(AvailabilityPass, SourcesTable) {
  Pass p;
  auto vllm = row_with("vllm", "vllm", src::VllmMlx{});
  vllm.available = true;  // kept while the endpoint variable is unset
  auto vllm_off = row_with("vllm-off", "vllm-off", src::VllmMlx{});
  p.reg = UnifiedRegistry(
      p.dir / "models", p.dir / "state",
      {row_with("codex", "codex", src::CodexCli{"gpt"}), row_with("ollama", "ollama", src::Ollama{}),
       row_with("whisper", "whisper", src::WhisperCpp{"base"}), vllm, vllm_off,
       row_with("delegated", "delegated", src::Delegated{}), row_with("speech", "speech", src::WindowsSpeech{}),
       remote_row("router", "", ApiProtocol::OpenRouter)});
  p.probes.codex_cli = true;
  p.probes.runner = false;
  p.probes.openrouter = true;
  refresh_availability_with(p.reg, p.ctx(), false, false, false);
  EXPECT_TRUE(p.avail("codex"));
  EXPECT_TRUE(p.avail("ollama"));
  EXPECT_TRUE(p.avail("whisper"));
  EXPECT_TRUE(p.avail("vllm"));
  EXPECT_FALSE(p.avail("vllm-off"));
  EXPECT_FALSE(p.avail("delegated"));
  EXPECT_FALSE(p.avail("speech"));
  EXPECT_TRUE(p.avail("router"));
  EXPECT_EQ(p.probes.openrouter_asks, std::vector<bool>{false});
  p.env.set("VLLM_MLX_ENDPOINT", "");
  refresh_availability_with(p.reg, p.ctx(), false, false, false);
  EXPECT_TRUE(p.avail("vllm-off"));
}

TEST(AvailabilityPass, ProprietaryRules) {
  Pass p;
  auto codex_other = proprietary_row("codex-other", "openai", auth::ChatGptSubscription{});
  auto codex = proprietary_row("codex", "openai-codex", auth::ChatGptSubscription{});
  auto maker = proprietary_row("maker", "Tindlow", auth::OAuth2Pkce{});
  auto alias = proprietary_row("tindlow/openrouter/x", "tindlow", auth::OAuth2Pkce{});
  p.reg = UnifiedRegistry(p.dir / "models", p.dir / "state", {codex_other, codex, maker, alias});
  p.probes.codex_credential = true;
  p.probes.gateway_aliases = {"tindlow/openrouter/x"};
  p.probes.gateway_unconfigured = true;
  refresh_availability_with(p.reg, p.ctx(), /*maker_credential=*/true, false, /*refresh=*/true);
  EXPECT_EQ(p.probes.codex_credential_probes, 1);
  EXPECT_TRUE(p.avail("codex"));
  EXPECT_FALSE(p.avail("codex-other"));
  EXPECT_TRUE(p.avail("maker"));
  EXPECT_FALSE(p.avail("tindlow/openrouter/x"));
  p.probes.maker_rejected = true;
  refresh_availability_with(p.reg, p.ctx(), true, false, false);
  EXPECT_FALSE(p.avail("maker"));
  refresh_availability_with(p.reg, p.ctx(), true, /*clear_marks=*/true, false);
  EXPECT_EQ(p.probes.rejection_clears, 1);
  EXPECT_EQ(p.probes.gateway_clears, 1);
  EXPECT_TRUE(p.avail("maker"));
  EXPECT_TRUE(p.avail("tindlow/openrouter/x"));
  remember_codex_sign_in(false);
}

TEST(AvailabilityPass, RoutingAndWorkContextEntryPoints) {
  Pass p;
  auto maker = proprietary_row("maker", "tindlow", auth::OAuth2Pkce{});
  auto maker_key = proprietary_row("maker-key", "tindlow", auth::ApiKeyEnv{"MAKER_KEY"});
  p.reg = UnifiedRegistry(p.dir / "models", p.dir / "state", {maker, maker_key});
  refresh_routing_availability(p.reg, p.ctx(), std::string("https://api.tindlow.test//"), false);
  EXPECT_EQ(std::get<src::Proprietary>(p.reg.get("maker")->source).endpoint, "https://api.tindlow.test");
  EXPECT_EQ(std::get<src::Proprietary>(p.reg.get("maker-key")->source).endpoint, "https://api.tindlow.test");
  EXPECT_TRUE(p.avail("maker"));
  refresh_routing_availability(p.reg, p.ctx(), std::nullopt, false);
  EXPECT_FALSE(p.avail("maker"));

  p.probes.hint = AuthorityState::Configured;
  refresh_work_context_availability(p.reg, p.ctx(), "https://ctx.test/", false);
  EXPECT_FALSE(p.avail("maker"));  // the work context's credential decides
  EXPECT_EQ(std::get<src::Proprietary>(p.reg.get("maker")->source).endpoint, "https://ctx.test");
  EXPECT_EQ(std::get<src::Proprietary>(p.reg.get("maker-key")->source).endpoint, "https://api.tindlow.test");
  EXPECT_EQ(p.probes.gateway_clears, 0);
  p.probes.hint = AuthorityState::SignedOut;
  refresh_work_context_availability(p.reg, p.ctx(), "https://ctx.test", true);
  EXPECT_TRUE(p.avail("maker"));
  EXPECT_EQ(p.probes.gateway_clears, 1);
  p.reg.preserve_credential_marks = true;
  refresh_work_context_availability(p.reg, p.ctx(), "https://ctx.test", true);
  EXPECT_EQ(p.probes.gateway_clears, 1);
}

}  // namespace
}  // namespace gax_local
