#include "gax_local/vllm_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gax_async/runtime.hpp"
#include "gax_http/client.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;

fs::path exe(const gax_testing::TempDir& d, const std::string& rel, const std::string& text, mode_t mode = 0755) {
  auto p = d.write(rel, text);
  ::chmod(p.c_str(), mode);
  return p;
}

// A `vllm-mlx` whose interpreter reports `version`.
fs::path server_with_version(const gax_testing::TempDir& d, const std::string& dir, const std::string& version) {
  auto py = exe(d, "interp/" + dir + "-py", "#!/bin/sh\necho " + version + "\n");
  return exe(d, dir + "/vllm-mlx", "#!" + py.string() + "\n");
}

struct Runtime {
  gax_testing::TempDir d;
  gax_home::MapEnv env;
  gax_services::Services services =
      gax_services::test_services({.clock = std::make_shared<gax_testing::ManualClock>(), .home = d / "gax-home"});
  RuntimeContext ctx() {
    return {&env, services.processes.get(), std::chrono::seconds(30), std::chrono::seconds(5), {}};
  }
  template <class T>
  T wait(gax_async::Task<T> t) {
    return gax_async::block_on(std::move(t));
  }
};

TEST(RuntimeDiscovery, WhichSkipsEmptyAndRelativeEntriesAndNeedsExecutables) {
  gax_testing::TempDir d;
  exe(d, "plain/uv", "x", 0644);
  auto ok = exe(d, "ok/uv", "#!/bin/sh\n");
  gax_home::MapEnv env({{"PATH", ":rel:" + d.str("plain") + ":" + d.str("ok")}});
  EXPECT_EQ(which("uv", env), ok);
  EXPECT_EQ(which("missing", env), std::nullopt);
  EXPECT_EQ(which("uv", gax_home::MapEnv()), std::nullopt);
}

TEST(RuntimeDiscovery, VersionTexts) {
  struct Case {
    const char* text;
    std::optional<Version> v;
  };
  for (const auto& c : std::vector<Case>{{"1\n", Version{1, 0, 0}},
                                         {"0.3", Version{0, 3, 0}},
                                         {"v0.3.1", std::nullopt},
                                         {"0.3.1rc1", Version{0, 3, 1}},
                                         {"", std::nullopt},
                                         {"+2.x.7", Version{2, 0, 7}}})
    EXPECT_EQ(parse_version_text(c.text), c.v) << c.text;
  EXPECT_FALSE((Version{0, 2, 9}.usable()));
  EXPECT_TRUE((Version{0, 3, 0}.usable()));
  EXPECT_TRUE((Version{1, 0, 0}.usable()));
}

TEST(RuntimeDiscovery, BestCandidateTable) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;  // one PATH directory each, in order
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"later equal version wins", {"0.2.9", "0.3.0", "0.3.0"}, 2},
      {"higher earlier version kept", {"0.4.1", "0.3.5"}, 0},
      {"only old versions", {"0.2.1", "0.2.9"}, std::nullopt},
      {"no version printed", {""}, std::nullopt},
  };
  for (const auto& c : cases) {
    Runtime r;
    std::string path;
    std::vector<fs::path> exes;
    for (std::size_t i = 0; i < c.versions.size(); ++i) {
      exes.push_back(server_with_version(r.d, "dir" + std::to_string(i), c.versions[i]));
      path += (i ? ":" : "") + r.d.str("dir" + std::to_string(i));
    }
    r.env.set("PATH", path);
    auto found = r.wait(resolve_existing(r.ctx()));
    if (c.chosen)
      EXPECT_EQ(found, fs::canonical(exes[*c.chosen])) << c.name;
    else
      EXPECT_EQ(found, std::nullopt) << c.name;
  }
  // The override is taken as it is, old or not; a missing override is ignored.
  Runtime r;
  auto old = server_with_version(r.d, "old", "0.1.0");
  r.env.set("GAX_VLLM_MLX_BIN", old.string());
  EXPECT_EQ(r.wait(resolve_existing(r.ctx())), fs::canonical(old));
  r.env.set("GAX_VLLM_MLX_BIN", r.d.str("nowhere"));
  EXPECT_EQ(r.wait(resolve_existing(r.ctx())), std::nullopt);
}

TEST(RuntimeProvision, RefusalsTable) {
  Runtime r;
  exe(r.d, "tools/uv", "#!/bin/sh\nexit 0\n");
  ProvisionPolicy allowed{true, "0.3.2", {std::string(64, 'a')}};
  EXPECT_EQ(r.wait(provision(r.ctx(), ProvisionPolicy{})).error().message(),
            "vllm-mlx was not found and installing it was not requested; install vllm-mlx or set GAX_VLLM_MLX_BIN");
  r.env.set("HOME", r.d.str("home"));
  EXPECT_TRUE(r.wait(provision(r.ctx(), allowed))
                  .error()
                  .message()
                  .starts_with("`uv` is required to provision the vllm-mlx runtime"));
  r.env.set("PATH", r.d.str("tools"));
  r.env.unset("HOME");
  EXPECT_EQ(r.wait(provision(r.ctx(), allowed)).error(),
            LocalError::runtime("provisioning step `resolve-home` failed: HOME is not set"));
}

TEST(RuntimeProvision, InstallsThePinnedVersionWithHashesIntoTheManagedRoot) {
  Runtime r;
  auto py = exe(r.d, "interp/py", "#!/bin/sh\necho 0.3.2\n");
  const auto log = r.d / "uv.log";
  exe(r.d, "tools/uv",
      "#!/bin/sh\necho \"$*\" >> " + gax_testing::shell_word(log.string()) +
          "\nif [ \"$1\" = venv ]; then mkdir -p \"$5/bin\"; ln -sf /bin/true \"$5/bin/python\"; exit 0; fi\n"
          "grep -q 'vllm-mlx==0.3.2' \"$7\" && grep -q 'hash=sha256:" +
          std::string(64, 'b') + "' \"$7\" || exit 3\nroot=$(dirname \"$(dirname \"$4\")\")\nprintf '#!" + py.string() +
          "\\n' > \"$root/bin/vllm-mlx\"\nchmod 755 \"$root/bin/vllm-mlx\"\n");
  r.env.set("PATH", r.d.str("tools"));
  r.env.set("HOME", r.d.str("home"));
  auto got = r.wait(provision(r.ctx(), ProvisionPolicy{true, "0.3.2", {std::string(64, 'b')}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, r.d / "home/.gax/visual-runtime/bin/vllm-mlx");
  const auto calls = gax_testing::read_file(log);
  EXPECT_NE(calls.find("venv --clear --python python3 " + r.d.str("home/.gax/visual-runtime")), std::string::npos);
  EXPECT_NE(
      calls.find("pip install --python " + r.d.str("home/.gax/visual-runtime/bin/python") + " --require-hashes -r "),
      std::string::npos)
      << calls;
  // Now present: found without running uv again.
  fs::remove(log);
  ASSERT_TRUE(r.wait(provision(r.ctx(), ProvisionPolicy{true, "0.3.2", {std::string(64, 'b')}})).has_value());
  EXPECT_FALSE(fs::exists(log));
  // A hash the tool rejects fails the install step.
  fs::remove_all(r.d / "home");
  auto bad = r.wait(provision(r.ctx(), ProvisionPolicy{true, "0.3.2", {std::string(64, 'c')}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().message().starts_with("provisioning step `pip-install` failed: uv exited with exit status: 3"))
      << bad.error().message();
}

TEST(RuntimeHealth, StatusLineDecides) {
  int status = 204;
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest& r) {
    if (r.path != "/health") return gax_testing::HttpReply::text(404, "");
    if (status == 0) {
      gax_testing::HttpReply raw;
      raw.raw = std::string(2000, 'x');
      raw.close = true;
      return raw;
    }
    return gax_testing::HttpReply::text(status, "");
  });
  auto http = *gax_http::make_client();
  auto probe = [&](std::string endpoint) {
    return gax_async::block_on(health_ok(http, std::move(endpoint), std::chrono::seconds(10)));
  };
  const auto base = server.url("");
  EXPECT_TRUE(probe(base));
  status = 503;
  EXPECT_FALSE(probe(base));
  status = 0;
  EXPECT_FALSE(probe(base));
  EXPECT_FALSE(probe("https://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(server.requests().size(), 3u);  // https never connected
  server.stop();
  EXPECT_FALSE(probe(base));
}

}  // namespace
}  // namespace gax_local
