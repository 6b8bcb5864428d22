#include "gax_daemon_client/version_skew.hpp"

#include <gtest/gtest.h>

#include "gax_daemon_client/testing_daemon.hpp"

namespace gax_daemon_client {
namespace {

std::string notice(std::string_view v, std::optional<std::filesystem::path> rec, std::filesystem::path exe = {}) {
  return version_skew_notice(v, rec, exe);
}
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(VersionSkew, SemverTriples) {
  EXPECT_EQ(semver_triple("0.57.0-nightly.20261009"), (VersionTriple{0, 57, 0}));
  EXPECT_EQ(semver_triple("1.2.3.4"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(semver_triple("1.2.3+build"), (VersionTriple{1, 2, 3}));
  for (auto v : {"1.2", "v1.2.3", " 1.2.3", "1..3", "99999999999999999999.1.1", "nightly"})
    EXPECT_FALSE(semver_triple(v)) << v;
}

TEST(VersionSkew, DirectionAndAdvice) {
  auto newer = notice("0.58.1", std::filesystem::path("/usr/bin/python3"));
  EXPECT_EQ(newer,
            "⚠ GAX version skew: client is gax-runtime 0.57.0-nightly.20261009, daemon is gax-server 0.58.1. They share "
            "wire protocol v3 so this connection works, but mismatched builds can behave unexpectedly (auth/login "
            "quirks, missing methods, changed defaults). Your GAX client/CLI is OLDER than the daemon — update the "
            "client. This client was loaded by /usr/bin/python3. Update it there: `/usr/bin/python3 -m pip install -U "
            "gax-runtime==0.58.1`. Suppress this notice with GAX_NO_VERSION_WARNING=1.");
  EXPECT_TRUE(has(notice("0.56.9", std::filesystem::path("/usr/bin/python3")),
                  "Your GAX daemon is OLDER than the client — update/restart the daemon. Update the daemon to match"));
  EXPECT_TRUE(has(notice("0.57.0", std::nullopt, "/x/node"), "The versions differ — update whichever is behind."));
  EXPECT_TRUE(has(notice("nightly", std::nullopt, "/x/node"), "The versions differ"));
  auto spaced = notice("1.0.0", std::filesystem::path("/opt/my env/python3"));
  EXPECT_TRUE(has(spaced, "loaded by /opt/my env/python3. Update it there: `\"/opt/my env/python3\" -m pip"));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/usr/bin/python3.12"), "This client was loaded through /usr/bin/python3.12, which"));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/x/Node"), "`npm install gax-runtime@1.0.0`"));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/x/nodejs"), "Update the `gax-runtime` package in /x/nodejs's environment to 1.0.0."));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, ""), "Update the `gax-runtime` package to 1.0.0 in the environment"));
  testing::TempDir tmp;
  for (auto [bundle, want] : {std::pair{"Tools.app", "runs inside GaxHost.app"}, {"Tools.APP", "Run `gax update` to update this `gax` to 1.0.0."}}) {
    auto dir = tmp.path() / bundle;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(has(notice("1.0.0", std::nullopt, dir / "gax"), want)) << bundle;
  }
}

}  // namespace
}  // namespace gax_daemon_client
