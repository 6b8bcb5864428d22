// The fixtures of this component's tests: one loopback server playing Graph and the identity
// platform, a manual clock that records the sleeps of the code under test, an in-memory keeper.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/secret_keeper.hpp"
#include "gax_secrets/lookup.hpp"
#include "gax_secrets/testing/memory_backend.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_personal::testing_cloud {

using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using msgraph::GraphClient;
using msgraph::GraphContext;

inline HttpReply json_reply(int status, std::string body) {
  return HttpReply::text(status, std::move(body), "application/json");
}

// One loopback server playing both Graph (under /v1.0) and the identity platform (under
// /<tenant>/oauth2/v2.0/): each path answers from its own queue, the last reply repeating.
struct FakeCloud {
  std::mutex mu;
  std::map<std::string, std::deque<HttpReply>> replies;
  gax_testing::LoopbackHttpServer server{[this](const HttpRequest& r) {
    std::lock_guard lock(mu);
    auto it = replies.find(r.path);
    if (it == replies.end() || it->second.empty()) return json_reply(404, R"({"error":{"code":"NotFound"}})");
    HttpReply out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  }};

  void on(const std::string& path, std::vector<HttpReply> rs) {
    std::lock_guard lock(mu);
    replies[path] = std::deque<HttpReply>(rs.begin(), rs.end());
  }
  std::vector<HttpRequest> requests_to(std::string_view path) {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Each request's line as the server read it, method and target (path and query, still
  // percent-encoded), in order; the protocol version left out.
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string root() { return server.url("/v1.0"); }
  std::string login() { return server.url(""); }
};

// The module's keeper (the secret store, with the process's memory behind it) over a keychain in
// memory that counts the reads asked of it, found or not: what a call costs the keychain.
struct CountedKeychain {
  std::shared_ptr<gax_secrets::testing::MemoryBackend> backend =
      std::make_shared<gax_secrets::testing::MemoryBackend>();
  std::shared_ptr<SecretKeeper> keeper = std::make_shared<StoreSecretKeeper>(
      std::make_shared<gax_secrets::SecretLookup>(gax_secrets::LookupSources{
          std::make_shared<gax_home::MapEnv>(), std::nullopt, gax_secrets::SecretStore(backend), {}, {}}),
      std::make_shared<MemorySecretKeeper>());

  void put(const std::string& name, std::string value) { backend->set("gax", name, std::move(value)); }
  int reads() const { return backend->lookups(); }
};

struct Fixture {
  FakeCloud cloud;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<MemorySecretKeeper> secrets = std::make_shared<MemorySecretKeeper>();
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> shown;
  std::map<std::string, std::string> env;

  Fixture() {
    clock->set_auto_advance(true, [this](gax_base::Clock::Duration d) {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    });
    env["GAX_MSGRAPH_ENDPOINT"] = cloud.root();
    env["GAX_MSGRAPH_LOGIN_URL"] = cloud.login();
  }
  // A client over `keeper`, else over the in-memory keeper `secrets`.
  std::unique_ptr<GraphClient> client(std::shared_ptr<SecretKeeper> keeper = nullptr) {
    auto s = gax_services::test_services({clock, nullptr, {}, env});
    return std::make_unique<GraphClient>(GraphContext{s.env,
                                                      clock,
                                                      s.http,
                                                      keeper ? std::move(keeper) : secrets,
                                                      [this](std::string_view m) { shown.emplace_back(m); },
                                                      {}});
  }
};

}  // namespace gax_personal::testing_cloud
