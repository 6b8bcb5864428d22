#include "gax_daemon_client/version_skew.hpp"

#include <gtest/gtest.h>

#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_proto/daemon_protocol.hpp"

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
  EXPECT_EQ(
      newer,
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
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/usr/bin/python3.12"),
                  "This client was loaded through /usr/bin/python3.12, which"));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/x/Node"), "`npm install gax-runtime@1.0.0`"));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, "/x/nodejs"),
                  "Update the `gax-runtime` package in /x/nodejs's environment to 1.0.0."));
  EXPECT_TRUE(has(notice("1.0.0", std::nullopt, ""), "Update the `gax-runtime` package to 1.0.0 in the environment"));
  testing::TempDir tmp;
  for (auto [bundle, want] : {std::pair{"Tools.app", "runs inside GaxHost.app"},
                              {"Tools.APP", "Run `gax update` to update this `gax` to 1.0.0."}}) {
    auto dir = tmp.path() / bundle;
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(has(notice("1.0.0", std::nullopt, dir / "gax"), want)) << bundle;
  }
}

// The daemon's server_version is outside text: only a plain version reaches
// the notice as is, or the command it suggests.
TEST(VersionSkew, OnlyAPlainVersionIsEchoedOrMadeIntoAdvice) {
  const std::filesystem::path py("/usr/bin/python3");
  EXPECT_TRUE(has(notice("1.2.3-rc.1+b7", py), "`/usr/bin/python3 -m pip install -U gax-runtime==1.2.3-rc.1+b7`"));
  for (std::string v : {std::string("1.0.0\n2026-01-01 [error] forged line"), std::string("1.0.0\x1b[2J"),
                        std::string("1.0.0 --extra-index-url https://evil.example/simple"), std::string("v1.0.0"),
                        std::string("1.0.0`; rm -rf ~; `"), std::string(1 << 20, '9'), std::string()}) {
    auto n = notice(v, py);
    EXPECT_FALSE(has(n, "pip install")) << v.substr(0, 40);
    EXPECT_FALSE(has(n, "--extra-index-url https")) << v.substr(0, 40);
    EXPECT_EQ(n.find_first_of("\n\r\x1b"), std::string::npos) << v.substr(0, 40);
    EXPECT_LT(n.size(), 1000u) << v.substr(0, 40);
    EXPECT_TRUE(has(n, "not a plain version number")) << n;
  }
  EXPECT_TRUE(has(notice("1.0.0\n[error] x", py), "daemon is gax-server (unrecognised version)."));
}

TEST(VersionSkew, HandshakeTextsShowTheDaemonsVersionEscaped) {
  auto reply = [](std::int64_t proto, std::string v) {
    return std::expected<Json, DaemonRpcError>(boost::json::object{
        {"protocol_version", proto}, {"server_version", v}, {"negotiated_capabilities", boost::json::array{}}});
  };
  auto mismatch = check_handshake_response(reply(99, "9.9.9\x1b]0;owned\x07"), {});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(has(mismatch.error(), "but gax-server (unrecognised version) speaks v99")) << mismatch.error();
  auto skew = check_handshake_response(reply(gax_proto::daemon::kWireProtocolVersion, "1.0\n--index-url x"), {});
  ASSERT_TRUE(skew && *skew);
  EXPECT_EQ((*skew)->find('\n'), std::string::npos);
  EXPECT_FALSE(has(**skew, "--index-url"));
  EXPECT_FALSE(has(**skew, "install"));
}

TEST(Text, EscapeForDisplay) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain é text", "plain é text"}, {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"}, {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},          {"c1\xc2\x85", "c1\\xc2\\x85"},      {"bad\xff", "bad\\xff"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_for_display(c.in), c.out) << c.in;
  EXPECT_EQ(text::escape_for_display(std::string(100, 'x'), 10), std::string(10, 'x') + "…");
  for (auto v : {"0.57.0", "1.2.3-rc.1+b7", "10"}) EXPECT_TRUE(text::plain_version(v)) << v;
  // The strings are named: a temporary in the range's initializer is gone before the loop body runs.
  const std::string too_long(65, '1');
  for (std::string_view v : {std::string_view(""), std::string_view("v1"), std::string_view("1 2"),
                             std::string_view("1\n"), std::string_view("1;2"), std::string_view(too_long)})
    EXPECT_FALSE(text::plain_version(v)) << v;
}

}  // namespace
}  // namespace gax_daemon_client
