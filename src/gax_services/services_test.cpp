#include "gax_services/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_process/process.hpp"
#include "gax_services/system.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

gax_services::Services with_env(std::map<std::string, std::string> vars) {
  return gax_services::test_services(
      {.clock = gax_testing::ManualClock::make(), .files = {}, .home = {}, .env = std::move(vars)});
}

TEST(ServicesHome, ComesFromTheEnvironmentLookupItHolds) {
  gax_testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<fs::path> home;
    fs::path or_relative;
  };
  const std::vector<Case> cases = {
      {"GAX_HOME wins", {{"GAX_HOME", real / "h"}, {"HOME", "/nowhere"}}, real / "h", real / "h"},
      {"HOME/.gax", {{"HOME", real.string()}}, real / ".gax", real / ".gax"},
      {"relative GAX_HOME ignored", {{"GAX_HOME", "rel"}, {"HOME", real.string()}}, real / ".gax", real / ".gax"},
      {"USERPROFILE when HOME is relative",
       {{"HOME", "x"}, {"USERPROFILE", real.string()}},
       real / ".gax",
       real / ".gax"},
      {"nothing usable", {{"HOME", ""}}, std::nullopt, ".gax"},
  };
  for (const auto& c : cases) {
    const auto s = with_env(c.env);
    EXPECT_EQ(s.home(), c.home) << c.what;
    EXPECT_EQ(s.home_or_relative(), c.or_relative) << c.what;
  }
}

TEST(ServicesForTests, HoldTheFakesAndNeverSeeTheProcessEnvironment) {
  gax_testing::TempDir dir;
  ::setenv("GAX_SERVICES_TEST_PROBE", "process", 1);
  auto clock = gax_testing::ManualClock::make();
  auto files = gax_testing::FaultFileEnv::make();
  const auto s = gax_services::test_services({.clock = clock, .files = files, .home = dir.path(), .env = {{"A", "1"}}});
  ::unsetenv("GAX_SERVICES_TEST_PROBE");
  EXPECT_EQ(s.clock.get(), clock.get());
  EXPECT_EQ(s.files.get(), files.get());
  EXPECT_EQ(s.env->get("A"), "1");
  EXPECT_EQ(s.env->get("GAX_SERVICES_TEST_PROBE"), std::nullopt);
  EXPECT_EQ(s.home(), fs::canonical(dir.path()));
  EXPECT_EQ(s.credentials, nullptr);
  EXPECT_EQ(s.model_port, nullptr);
}

TEST(SystemServices, AreTheOperatingSystemsOwn) {
  ::setenv("GAX_SERVICES_TEST_PROBE", "seen", 1);
  const auto s = gax_services::system_services();
  EXPECT_EQ(s.env->get("GAX_SERVICES_TEST_PROBE"), "seen");
  ::unsetenv("GAX_SERVICES_TEST_PROBE");
  EXPECT_EQ(s.env->get("GAX_SERVICES_TEST_PROBE"), std::nullopt);
  EXPECT_EQ(s.clock.get(), gax_base::system_clock().get());
  EXPECT_EQ(s.files.get(), gax_base::FileEnv::real().get());
}

TEST(SystemServices, SpawnAndRunChildProcesses) {
  const auto s = gax_services::system_services();
  gax_process::Spec spec;
  spec.argv = {"sh", "-c", "printf '%s' \"$PROBE\"; exit 3"};
  spec.env_set = {{"PROBE", "child"}};
  auto out = gax_async::block_on(s.processes->run(spec, 30s, 2s));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->out, "child");
  EXPECT_EQ(out->status.code, 3);

  gax_process::Spec missing;
  missing.argv = {"/nonexistent/program"};
  auto child = s.processes->spawn(missing);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(SystemServices, MakeHttpClientsWithTheLimitsAskedFor) {
  gax_testing::LoopbackHttpServer server(
      [](const gax_testing::HttpRequest&) { return gax_testing::HttpReply::text(200, "pong"); });
  const auto s = gax_services::system_services();
  gax_http::Limits limits;
  limits.max_body = 1234;
  auto client = s.http->make(limits);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ((*client)->limits().max_body, 1234u);
  gax_http::Request req;
  req.url = server.url("/ping");
  auto reply = (*client)->perform(req);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "pong");
}

}  // namespace
