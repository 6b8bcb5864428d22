#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "gax_supervisor/install.hpp"
#include "gax_supervisor/internal/private_files.hpp"
#include "gax_supervisor/manifest_store.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {
namespace {
namespace fs = std::filesystem;
using gax_manifest::AgentManifest;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

AgentManifest manifest(std::string_view json) {
  auto m = gax_manifest::manifest_from_json(json);
  EXPECT_TRUE(m) << json;
  return *m;
}

TEST(PrivateFiles, FoldersAreCheckedNotReModedAndReadsChangeNothing) {
  gax_testing::TempDir d;
  EXPECT_EQ(read_private_document(d / "missing").value_or("x"), std::nullopt);
  auto f = d.write("f", "x");
  ::chmod(f.c_str(), 0644);
  EXPECT_EQ(read_private_document(f).value_or(std::nullopt), std::optional<std::string>("x"));
  EXPECT_EQ(mode_of(f), 0644u);
  fs::create_symlink(f, d / "link");
  EXPECT_FALSE(read_private_document(d / "link"));
  ::chmod(f.c_str(), 0666);
  EXPECT_FALSE(read_private_document(f));
  EXPECT_EQ(mode_of(f), 0666u);
  struct C {
    mode_t mode;
    bool accepted;
  };
  for (const C c : {C{0755, true}, C{0700, true}, C{0775, false}, C{0777, false}}) {
    auto sub = d.mkdir("sub" + std::to_string(c.mode));
    ::chmod(sub.c_str(), c.mode);
    EXPECT_EQ(ensure_private_directory(sub).has_value(), c.accepted) << std::oct << c.mode;
    EXPECT_EQ(mode_of(sub), c.mode) << std::oct << c.mode;
  }
  const mode_t umask_before = ::umask(0);
  EXPECT_TRUE(ensure_private_directory(d / "made/deeper"));
  ::umask(umask_before);
  EXPECT_EQ(mode_of(d / "made"), 0700u);
  EXPECT_EQ(mode_of(d / "made/deeper"), 0700u);
  fs::create_directory_symlink(d / "made", d / "made-link");
  EXPECT_FALSE(ensure_private_directory(d / "made-link"));

  auto leftover = d.write("home/.agents.json.0123.tmp", "old");
  const mode_t old = ::umask(0);
  AgentsDocument doc;
  auto w = write_json_atomic(d / "home/agents.json", doc);
  ::umask(old);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(gax_testing::read_file(d / "home/agents.json"), "{\n  \"agents\": []\n}");
  EXPECT_EQ(mode_of(d / "home/agents.json"), 0600u);
  EXPECT_EQ(gax_testing::read_file(leftover), "old");
  auto no_parent = write_json_atomic("agents.json", doc);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "supervisor I/O error: manifest path has no parent");
}

TEST(ManifestStore, WriteLoadOrderAndRepair) {
  gax_testing::TempDir d;
  const fs::path agents = d / "agents";
  EXPECT_TRUE(load_manifest_dir(agents, gax_home::MapEnv{})->empty());
  for (auto id : {"b", "a", "ab"}) {
    auto m = manifest(std::string(R"({"agent":{"id":")") + id + R"(","name":"N"},"transport":{"kind":"pure_data"}})");
    ASSERT_TRUE(write_manifest(agents, m));
    ASSERT_TRUE(write_manifest(agents, m));  // twice: one file, no temporary left
  }
  d.write("agents/plain-file", "x");
  d.mkdir("agents/empty-dir");
  d.write("agents/x/manifest.toml", "[agent]\nid = \"y\"\nname = \"Y\"\n[transport]\nkind = \"pure_data\"\n");
  d.write("agents/bad/manifest.toml", "[agent\n");
  ::chmod((agents / "b/manifest.toml").c_str(), 0644);
  ::chmod((agents / "b").c_str(), 0755);
  fs::create_symlink(agents / "a/manifest.toml", d.mkdir("agents/linked") / "manifest.toml");
  fs::create_directory_symlink(agents / "a", agents / "dirlink");
  d.write("agents/shared/manifest.toml", "[agent]\nid = \"shared\"\nname = \"S\"\n[transport]\nkind = \"pure_data\"\n");
  ::chmod((agents / "shared").c_str(), 0777);
  std::set<std::string> refused;
  auto loaded = load_manifest_dir(agents, gax_home::MapEnv{}, &refused);
  ASSERT_TRUE(loaded);
  std::vector<std::string> ids;
  for (const auto& m : *loaded) ids.push_back(m.agent.id);
  // Loaded as they are, modes untouched; a manifest whose id is not its folder's name, a link
  // (to a folder or a file) and a folder others can write are refused.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(refused, (std::set<std::string>{"bad", "dirlink", "linked", "shared", "x"}));
  EXPECT_EQ(mode_of(agents / "b/manifest.toml"), 0644u);
  EXPECT_EQ(mode_of(agents / "b"), 0755u);
  EXPECT_EQ(mode_of(agents / "shared"), 0777u);
  for (const auto& e : fs::directory_iterator(agents / "a")) EXPECT_EQ(e.path().filename(), "manifest.toml");

  for (std::string_view bad : {"", "a/b", "..", "../x"}) {
    auto m = manifest(R"({"agent":{"id":"z","name":"N"},"transport":{"kind":"pure_data"}})");
    m.agent.id = bad;
    auto r = write_manifest(d / "other", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SupervisorError::Kind::invalid_id);
  }
  EXPECT_FALSE(fs::exists(d / "other"));
}

TEST(ManifestStore, ASignatureThatDoesNotVerifyIsRefusedAtLoad) {
  gax_testing::TempDir d;
  auto m =
      manifest(R"({"agent":{"id":"s","name":"N"},"publisher":{"key_id":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
               R"("signature":"5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18Flbvi)"
               R"(RlUUFDjnoQCw=="},"transport":{"kind":"pure_data"}})");
  ASSERT_TRUE(write_manifest(d / "agents", m));
  auto loaded = load_manifest_dir(d / "agents", gax_home::MapEnv{});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST(ManifestStore, ReapKeepsWhatItMust) {
  gax_testing::TempDir d;
  for (auto id : {"a", "b"}) d.write(std::string("agents/") + id + "/manifest.toml", "x");
  d.mkdir("agents/c");
  auto removed = reap_stale(d / "agents", {"a"});
  EXPECT_EQ(removed, std::vector<std::string>{"b"});
  EXPECT_TRUE(fs::exists(d / "agents/a"));
  EXPECT_TRUE(fs::exists(d / "agents/c"));
}

TEST(ManifestStore, ProjectionRules) {
  // Interpreters are looked up on the PATH of the environment handed in.
  const gax_home::MapEnv path_env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  struct C {
    std::string_view transport;
    std::string_view error;
  };
  const C cases[] = {
      {R"({"kind":"pure_data"})", "agent `a` is a pure_data bundle; supervisor cannot spawn it."},
      {R"({"kind":"external_process","command":"/bin/sh","interpreter":"sh"})",
       "sets both `command` and `interpreter`"},
      {R"({"kind":"external_process","health_url":"http://x"})",
       "has transport.kind=external_process but no `command`"},
      {R"({"kind":"external_process","command":"","interpreter":""})", "but no `command` or `interpreter`"},
      {R"({"kind":"external_process","interpreter":"no-such-program-xyz"})", "interpreter not found on $PATH"},
      {R"({"kind":"external_process","command":"/x","method_allowlist":["nope"]})",
       "invalid method_allowlist entries (not agent-usable daemon methods): nope"},
  };
  for (const auto& c : cases) {
    auto m = manifest(std::string(R"({"agent":{"id":"a","name":"A"},"transport":)") + std::string(c.transport) + "}");
    auto s = to_agent_spec(m, path_env);
    ASSERT_FALSE(s) << c.transport;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
  auto m = manifest(
      R"({"agent":{"id":"a","name":"A"},"transport":{"kind":"external_process","command":"","interpreter":"sh"}})");
  auto s = to_agent_spec(m, path_env);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->command.ends_with("/sh"));

  AgentSpec legacy;
  legacy.id = "l";
  legacy.name = "L";
  legacy.command = "/bin/true";
  legacy.args = {"x"};
  legacy.method_allowlist = std::vector<std::string>{"agents.list"};
  EXPECT_EQ(*to_agent_spec(from_legacy_spec(legacy), path_env), legacy);
  legacy.command = "";
  EXPECT_FALSE(to_agent_spec(from_legacy_spec(legacy), path_env));
}

TEST(InstallCheck, VersionAndCapabilities) {
  const auto host = HostCapabilities::daemon_default(std::string(kHostVersion));
  struct C {
    std::string_view extra;  // sections added to the manifest
    std::string host_version;
    std::string_view error;  // empty: passes
  };
  const C cases[] = {
      {"", std::string(kHostVersion), ""},
      {R"("runtime":{},)", std::string(kHostVersion), ""},
      // A plain release minimum is met by a pre-release host of a later release.
      {R"("runtime":{"gax_min_version":" 0.50.0 "},)", std::string(kHostVersion), ""},
      {R"("runtime":{"gax_min_version":"0.57.0-nightly"},)", std::string(kHostVersion), ""},
      {R"("runtime":{"gax_min_version":"0.58.0"},)", std::string(kHostVersion),
       "agent `a` requires gax `0.58.0` but host runtime is `0.57.0-nightly.20261009`"},
      {R"("runtime":{"gax_min_version":"*"},)", std::string(kHostVersion), "agent `a` requires gax `*`"},
      {R"("runtime":{"gax_min_version":"0.50.0"},)", "1.0.0", ""},
      {R"("runtime":{"gax_min_version":"2.0.0"},)", "1.0.0", "requires gax `2.0.0` but host runtime is `1.0.0`"},
      {R"("runtime":{"gax_min_version":"word"},)", "1.0.0", "agent `a` has invalid gax_min_version `word`: "},
      {R"("runtime":{"gax_min_version":"1.0.0"},)", "not-semver",
       "host gax_version `not-semver` is not valid semver: "},
      {R"("capabilities":{"required":{"inference":["tool-use"],"storage":["persistent-kv"]}},)", "1.0.0", ""},
      {R"("capabilities":{"required":{"storage":["nope"],"a2a":["nada"]}},)", "1.0.0",
       "agent `a` requires `a2a.nada` but host does not provide it"},
      {R"("capabilities":{"required":{"zz":["first","second"]}},)", "1.0.0", "requires `zz.first`"},
  };
  for (const auto& c : cases) {
    auto m = manifest(std::string(R"({"agent":{"id":"a","name":"A"},)") + std::string(c.extra) +
                      R"("transport":{"kind":"pure_data"}})");
    auto h = host;
    h.gax_version = c.host_version;
    auto r = install_check(m, h);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.extra << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.extra;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  auto m = manifest(R"({"agent":{"id":"a","name":"A"},"capabilities":{"optional":{"inference":["embedding"],)"
                    R"("a2ui":["x","x"]},"denied":{"zz":["q"]}},"transport":{"kind":"pure_data"}})");
  auto missing = install_check(m, host);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::pair<std::string, std::string>>{{"a2ui", "x"}, {"a2ui", "x"}}));
}

}  // namespace
}  // namespace gax_supervisor
