// Clients built through the certificate-store ladder: which trust each rung is given, the
// degradation it records, the one warning per site, and the degradation text after the connection
// failures of the remote back-end's bound client, against a loopback HTTPS server signed by a
// private authority the test made.
#include "gax_inference/engine/tls_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_base/log.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_json/json.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/loopback_tls.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

using gax_testing::LoopbackTlsServer;
namespace tc = tls_client;

constexpr gax_base::LogTarget kTarget{"gax_inference::tls_client"};
using Vars = std::map<std::string, std::string>;

// A site of the test's own, so each test starts with its warning not yet given.
struct FreshSite {
  tc::ClientSite site{"test site", "Restart to recover."};
};

using Outcome = std::expected<std::shared_ptr<gax_http::Client>, gax_http::Error>;

gax_http::Error build_error(std::string text) {
  return gax_http::Error{gax_http::ErrorKind::setup, false, std::move(text)};
}

// A configure function that records the trust of each rung and answers from a script.
struct ScriptedConfigure {
  std::vector<bool> succeeds;  // per rung
  std::vector<gax_http::Trust> seen;
  tc::Configure fn() {
    return [this](const gax_http::Trust& trust) -> Outcome {
      const std::size_t rung = seen.size();
      seen.push_back(trust);
      if (rung < succeeds.size() && succeeds[rung]) return std::make_shared<gax_http::Client>();
      return std::unexpected(build_error("rung " + std::to_string(rung + 1) + " refused"));
    };
  }
};

TEST(TlsLadder, EachRungGivesUpMoreTrustAndRecordsWhy) {
  gax_home::MapEnv env(Vars{{"SSL_CERT_FILE", "/store/ca.pem"}});
  struct Case {
    const char* name;
    std::vector<bool> succeeds;
    std::size_t rungs;
    std::optional<bool> all_roots_failed;  // none: no degradation
  };
  const Case cases[] = {
      {"the OS store loads", {true}, 1, std::nullopt},
      {"the OS store fails, the built-in bundle serves", {false, true}, 2, false},
      {"no root can be used", {false, false, true}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshSite fresh;
    gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
    ScriptedConfigure script{c.succeeds, {}};
    auto built = tc::build_client_with_degradation(fresh.site, env, script.fn());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_NE(built->client, nullptr);
    ASSERT_EQ(script.seen.size(), c.rungs);
    EXPECT_EQ(script.seen[0].roots, gax_http::TrustRoots::system);
    EXPECT_EQ(script.seen[0].store_file, "/store/ca.pem");
    if (c.rungs > 1) {
      EXPECT_EQ(script.seen[1].roots, gax_http::TrustRoots::builtin_only);
    }
    if (c.rungs > 2) {
      EXPECT_EQ(script.seen[2].roots, gax_http::TrustRoots::none);
    }
    ASSERT_EQ(built->degradation.has_value(), c.all_roots_failed.has_value());
    if (!built->degradation) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(built->degradation->detail, "rung 1 refused");
    EXPECT_EQ(built->degradation->remedy, "Restart to recover.");
    EXPECT_EQ(built->degradation->all_roots_failed, *c.all_roots_failed);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning|" + built->degradation->text() + " site=\"test site\""});
  }
}

TEST(TlsLadder, NoClientEvenWithEveryRootDisabledIsNotACertificateFailure) {
  FreshSite fresh;
  gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
  ScriptedConfigure script{{false, false, false}, {}};
  auto built = tc::build_client_with_degradation(fresh.site, gax_home::MapEnv{}, script.fn());
  ASSERT_FALSE(built);
  EXPECT_EQ(script.seen.size(), 3u);
  EXPECT_EQ(built.error().message(),
            "inference failed: no HTTP client could be built even with every built-in TLS root disabled (not a "
            "certificate failure): rung 3 refused");
  // The degradation was reported before the last attempt.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("every TLS request from this HTTP client will fail"), std::string::npos);
}

TEST(TlsLadder, DegradationTextsAndTheProductionSites) {
  const tc::Degradation bundled{"cannot load CA certificates from /x: No such file or directory",
                                tc::REMOTE_BACKEND.remedy, false};
  EXPECT_EQ(bundled.text(),
            "the OS certificate store failed to load (cannot load CA certificates from /x: No such file or "
            "directory), so this HTTP client now trusts only the built-in public CA bundle \u2014 calls to endpoints "
            "signed by a private or corporate CA will fail. Inference does not re-read the store while the daemon is "
            "running: repair the certificate store and restart the daemon to recover.");
  const tc::Degradation bare{"d", tc::MODEL_DOWNLOAD.remedy, true};
  EXPECT_EQ(bare.text(),
            "the OS certificate store failed to load (d) and the built-in public CA bundle could not be used either, "
            "so every TLS request from this HTTP client will fail. This client is rebuilt on every download, so "
            "repairing the certificate store restores it with no restart.");
  EXPECT_EQ(tc::REMOTE_BACKEND.name, "remote inference backend");
  EXPECT_EQ(tc::MODEL_DOWNLOAD.name, "model download");
}

TEST(TlsLadder, ASiteWarnsOncePerProcessEvenIfWarningsWereOffAtFirst) {
  FreshSite fresh;
  FreshSite other;
  gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
  const tc::Degradation d{"x", "r", false};
  auto logger = gax_base::logger(kTarget);
  const auto level = logger->level();
  logger->set_level(spdlog::level::err);
  tc::report(fresh.site, d);  // not written, but the site has had its warning
  logger->set_level(level);
  EXPECT_TRUE(log.lines().empty());
  tc::report(fresh.site, d);
  EXPECT_TRUE(log.lines().empty());
  // Two sites degrading at once warn once each.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { tc::report(other.site, d); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.lines().size(), 1u);
}

// ----- Real clients against a privately signed server --------------------------------------------------

struct Store {
  LoopbackTlsServer server;
  gax_testing::TempDir dir;
  std::string ca_file = dir.write("private-ca.pem", server.ca_pem()).string();
  std::string missing = (dir / "missing.pem").string();
};

std::expected<gax_http::Response, gax_http::Error> get(const gax_http::Client& client, const std::string& url,
                                                       std::optional<std::chrono::milliseconds> timeout = {}) {
  gax_http::Request req;
  req.url = url;
  req.timeout = timeout;
  return client.perform(req);
}

TEST(ModelDownloadClient, AnUnreadableStoreDegradesWarnsOnceAndRefusesThePrivateAuthority) {
  Store store;
  FreshSite fresh;
  gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
  gax_home::MapEnv broken(Vars{{"SSL_CERT_FILE", store.missing}});
  for (int download = 0; download < 2; ++download) {
    auto client = tc::model_download_client(broken, fresh.site);
    ASSERT_TRUE(client) << client.error().message();
    auto r = get(**client, store.server.url("/api/models/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, gax_http::ErrorKind::connect) << r.error().message;
  }
  // The second download of the same site warned no more.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(cannot load CA certificates from " + store.missing + ": No such file or directory)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("trusts only the built-in public CA bundle"), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("site=\"test site\"")) << lines[0];
}

TEST(ModelDownloadClient, AStoreNamingThePrivateAuthorityIsTrustedWithoutAWarning) {
  Store store;
  FreshSite fresh;
  gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
  auto client = tc::model_download_client(gax_home::MapEnv(Vars{{"SSL_CERT_FILE", store.ca_file}}), fresh.site);
  ASSERT_TRUE(client) << client.error().message();
  auto r = get(**client, store.server.url("/api/models/x"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, LoopbackTlsServer::kBody);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fresh.site.reported.load());
}

// One attempt of a chat request through a back-end whose bound client is `cell`'s, keyed by TEST_KEY.
std::expected<GenerationOutcome, InferenceError> generate_with_bound_client(std::shared_ptr<tc::SharedClient> cell,
                                                                            std::shared_ptr<const gax_home::Env> env,
                                                                            std::shared_ptr<gax_base::Clock> clock,
                                                                            const std::string& endpoint) {
  HttpRemoteSettings settings;
  settings.max_attempts = 1;
  settings.stream = false;
  settings.bound_client = std::move(cell);
  HttpRemoteBackend backend(nullptr, std::move(env), std::move(clock), settings);
  auto row = testing::remote_row("p/m", "p");
  row.source = source::RemoteApi{endpoint, "TEST_KEY", {}, {}, ApiProtocol::OpenAiCompat};
  GenerateRequest req;
  req.prompt = "hi";
  protocol::ApiRequest api;
  api.model = "m";
  api.messages.push_back(*gax_json::parse(R"({"role":"user","content":"hi"})"));
  RemoteCall call;
  call.row = &row;
  call.request = &req;
  call.handler = &protocol::handler_for(ApiProtocol::OpenAiCompat);
  call.api_request = std::move(api);
  return gax_async::block_on(backend.generate(std::nullopt, std::move(call)));
}

// The remote back-end, its bound client built through the ladder on an unreadable store.
struct DegradedBackend {
  Store store;
  FreshSite fresh;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  std::shared_ptr<const gax_home::Env> env =
      testing::env_from({{"SSL_CERT_FILE", store.missing}, {"TEST_KEY", "sk-test-123456"}});
  std::shared_ptr<tc::SharedClient> cell = tc::remote_backend_client(env, fresh.site);

  std::expected<GenerationOutcome, InferenceError> generate(const std::string& endpoint) {
    return generate_with_bound_client(cell, env, clock, endpoint);
  }
};

TEST(RemoteBackendTrust, AConnectFailureOfTheDegradedClientEndsWithTheDegradation) {
  DegradedBackend b;
  gax_testing::LogCapture log(kTarget, gax_testing::LogCapture::Level::as_set, "%l|%v");
  auto r = b.generate(b.store.server.url("/v1"));
  ASSERT_FALSE(r);
  const auto* built = b.cell->ready();
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(*built);
  ASSERT_TRUE((*built)->degradation);
  EXPECT_FALSE((*built)->degradation->all_roots_failed);
  const std::string suffix = " [" + (*built)->degradation->text() + "]";
  EXPECT_TRUE(r.error().message().ends_with(suffix)) << r.error().message();
  EXPECT_NE(r.error().message().find("HTTP error: "), std::string::npos) << r.error().message();
  EXPECT_EQ(b.store.server.answered(), 0);
  // A second request shares the one client: no second build, no second warning.
  auto again = b.generate(b.store.server.url("/v1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().ends_with(suffix));
  EXPECT_EQ(b.cell->ready(), built);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("site=\"test site\""), std::string::npos);
}

TEST(RemoteBackendTrust, ATimeOutOfTheDegradedClientCarriesNoSuffix) {
  DegradedBackend b;
  LoopbackTlsServer silent(LoopbackTlsServer::Mode::silent);
  const auto& built = b.cell->get();
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->degradation);
  auto r = get(*built->client, silent.url("/v1/chat/completions"), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, gax_http::ErrorKind::timeout) << r.error().message;
  const auto text = request_error("HTTP error", r.error(), built->degradation->text()).message();
  EXPECT_EQ(text.find(" ["), std::string::npos) << text;
  // The same client's connect failure does carry it.
  auto refused = get(*built->client, b.store.server.url("/v1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(request_error("HTTP error", refused.error(), built->degradation->text())
                  .message()
                  .ends_with(" [" + built->degradation->text() + "]"));
}

// The bound client follows no redirect at all, not even to its own origin: the 3xx reply is the
// request's final reply and fails as that status, with one request sent.
TEST(RemoteBackendTrust, TheBoundClientTakesARedirectAsTheFinalReply) {
  gax_testing::LoopbackHttpServer server([](const gax_testing::HttpRequest& r) {
    if (r.path == "/moved/chat/completions") return gax_testing::HttpReply::text(200, R"({"choices":[]})");
    return gax_testing::HttpReply::redirect(302, "/moved/chat/completions");
  });
  auto cell = std::make_shared<tc::SharedClient>([]() -> std::expected<tc::BuiltClient, InferenceError> {
    return tc::BuiltClient{std::make_shared<gax_http::Client>(tc::remote_backend_limits(true)), std::nullopt};
  });
  auto r = generate_with_bound_client(cell, testing::env_from({{"TEST_KEY", "sk-test-123456"}}),
                                      std::make_shared<gax_testing::ManualClock>(), server.url("/v1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().find("API returned 302 Found") != std::string::npos) << r.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RemoteBackendTrust, ConcurrentFirstUsersWaitForOneBuild) {
  std::atomic<int> builds{0};
  tc::SharedClient cell([&]() -> std::expected<tc::BuiltClient, InferenceError> {
    builds.fetch_add(1);
    return tc::BuiltClient{std::make_shared<gax_http::Client>(), std::nullopt};
  });
  EXPECT_EQ(cell.ready(), nullptr);
  std::vector<const gax_http::Client*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cell.get()->client.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto* c : seen) EXPECT_EQ(c, seen[0]);
}

TEST(RemoteBackendTrust, TheBoundClientsSettings) {
  const auto bound = tc::remote_backend_limits(true);
  EXPECT_EQ(bound.timeout, std::chrono::seconds(300));
  EXPECT_EQ(bound.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(bound.max_redirects, 0);
  EXPECT_GT(tc::remote_backend_limits(false).max_redirects, 0);
}

}  // namespace
}  // namespace gax_inference
