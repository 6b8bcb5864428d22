#include "gax_local/hf_cache.hpp"

#include <gtest/gtest.h>

#include "gax_testing/temp_dir.hpp"

namespace gax_local::hf_cache {
namespace {

namespace fs = std::filesystem;

TEST(HubDir, VariablePrecedenceTable) {
  const auto cwd = fs::current_path();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"tilde in HF_HUB_CACHE", {{"HOME", "/h"}, {"HF_HUB_CACHE", "~/models"}}, "/h/models"},
      {"relative HF_HUB_CACHE", {{"HOME", "/h"}, {"HF_HUB_CACHE", "rel/hub"}}, cwd / "rel/hub"},
      {"HF_HOME", {{"HOME", "/h"}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {"HF_HUB_CACHE beats the others",
       {{"HOME", "/h"}, {"HF_HUB_CACHE", "/a"}, {"HUGGINGFACE_HUB_CACHE", "/b"}, {"HF_HOME", "/c"}},
       "/a"},
      {"HUGGINGFACE_HUB_CACHE beats HF_HOME",
       {{"HOME", "/h"}, {"HUGGINGFACE_HUB_CACHE", "/b"}, {"HF_HOME", "/c"}},
       "/b"},
      {"empty counts as unset", {{"HOME", "/h"}, {"HF_HUB_CACHE", ""}, {"HF_HOME", "/c"}}, "/c/hub"},
      {"XDG_CACHE_HOME", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "/x/huggingface/hub"},
      {"default", {{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
      {"variables in the value", {{"HOME", "/h"}, {"ROOT", "/r"}, {"HF_HUB_CACHE", "${ROOT}/hub"}}, "/r/hub"},
      {"relative HOME ignored, no tilde", {{"HOME", "rel"}, {"HF_HUB_CACHE", "~/m"}}, cwd / "~/m"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_dir(gax_home::MapEnv(c.vars)), c.expected) << c.name;
}

TEST(Expand, VariableReferences) {
  gax_home::MapEnv env({{"SET", "val"}, {"EMPTY", ""}});
  const std::optional<fs::path> home = fs::path("/home/u");
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"${UNSET}/x", "${UNSET}/x"}, {"$SET/rest", "val/rest"}, {"end$", "end$"}, {"${SET", "${SET"},
      {"$EMPTY/x", "$EMPTY/x"},     {"a${SET}b", "avalb"},     {"~", "/home/u"}, {"~//a", "/home/u/a"},
      {"~name/x", "~name/x"},       {"$SET$SET", "valval"},    {"$", "$"},       {"${}", "${}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text, home, env), fs::path(c.expected)) << c.text;
  EXPECT_EQ(expand("~/a", std::nullopt, env), fs::path("~/a"));
}

TEST(RepoDir, SlashesBecomeDoubleDashes) {
  EXPECT_EQ(repo_dir_in("/hub", "mlx-community/Flux-1.lite-8B-MLX-Q4"),
            fs::path("/hub/models--mlx-community--Flux-1.lite-8B-MLX-Q4"));
}

TEST(Api, TokenAndEndpoint) {
  gax_testing::TempDir d;
  d.write("hf/token", "  hf_secret\n");
  gax_home::MapEnv env({{"HOME", d.str("home")}, {"HF_HOME", d.str("hf")}});
  auto s = api(env);
  EXPECT_EQ(s.token, "hf_secret");
  EXPECT_FALSE(s.endpoint.has_value());
  EXPECT_EQ(s.cache, d / "hf" / "hub");
  d.write("hf/token", "\n");
  EXPECT_FALSE(api(env).token.has_value());
  d.write("other-token", "from-path");
  env.set("HF_TOKEN_PATH", d.str("other-token"));
  EXPECT_EQ(api(env).token, "from-path");
  env.set("HF_TOKEN", " raw ");  // taken untrimmed
  env.set("HF_ENDPOINT", "http://127.0.0.1:9");
  EXPECT_EQ(api(env).token, " raw ");
  EXPECT_EQ(api(env).endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(child_cache_variable(env), (std::pair<std::string, std::string>{"HF_HUB_CACHE", d.str("hf/hub")}));
}

}  // namespace
}  // namespace gax_local::hf_cache
