// Rows, neighbour answers and a stub hub for the component's tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_local/availability.hpp"
#include "gax_testing/loopback_http.hpp"

namespace gax_local::testing {

inline ModelSchema row_with(std::string id, std::string name, gax_inference::ModelSource source) {
  ModelSchema r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.source = std::move(source);
  return r;
}

inline ModelSchema gguf_row(std::string id, std::string name, std::string repo = "org/repo") {
  return row_with(std::move(id), std::move(name), gax_inference::source::Local{std::move(repo), "model.gguf", ""});
}

inline ModelSchema mlx_row(std::string id, std::string name, std::string repo) {
  return row_with(std::move(id), std::move(name), gax_inference::source::Mlx{std::move(repo), std::nullopt});
}

inline ModelSchema remote_row(std::string id, std::string key_env,
                              gax_inference::ApiProtocol protocol = gax_inference::ApiProtocol::OpenAiCompat) {
  gax_inference::source::RemoteApi s;
  s.endpoint = "https://api.example";
  s.api_key_env = std::move(key_env);
  s.protocol = protocol;
  auto r = row_with(id, id, std::move(s));
  r.provider = "example";
  return r;
}

inline ModelSchema proprietary_row(std::string id, std::string provider, gax_inference::ProprietaryAuth a) {
  gax_inference::source::Proprietary s;
  s.provider = provider;
  s.endpoint = "https://old.example/";
  s.auth = std::move(a);
  auto r = row_with(id, id, std::move(s));
  r.provider = std::move(provider);
  return r;
}

// Fixed answers, with a record of what was asked.
class FakeProbes : public AvailabilityProbes {
 public:
  std::map<std::string, std::optional<bool>> secrets;  // absent: Missing
  bool secret_store_down = false;
  bool codex_credential = false;
  bool openrouter = false;
  bool gateway_unconfigured = false;
  bool maker_rejected = false;
  std::set<std::string> gateway_aliases;
  bool codex_cli = false;
  bool runner = false;
  std::set<std::string> whisper_cached;
  AuthorityState hint = AuthorityState::Unknown;

  std::vector<std::string> secret_lookups;
  int codex_credential_probes = 0;
  std::vector<bool> openrouter_asks;
  int gateway_clears = 0;
  int rejection_clears = 0;

  std::optional<bool> secret_status(std::string_view name) override {
    secret_lookups.emplace_back(name);
    if (secret_store_down) return std::nullopt;
    auto it = secrets.find(std::string(name));
    return it == secrets.end() ? std::optional<bool>(false) : it->second;
  }
  bool codex_credential_present() override {
    ++codex_credential_probes;
    return codex_credential;
  }
  bool openrouter_credential(bool refresh) override {
    openrouter_asks.push_back(refresh);
    return openrouter;
  }
  bool openrouter_gateway_unconfigured() override { return gateway_unconfigured; }
  void clear_openrouter_gateway_unconfigured() override {
    ++gateway_clears;
    gateway_unconfigured = false;
  }
  bool maker_credential_rejected() override { return maker_rejected; }
  void clear_maker_credential_rejected() override {
    ++rejection_clears;
    maker_rejected = false;
  }
  bool is_curated_managed_gateway_alias(std::string_view id) override {
    return gateway_aliases.contains(std::string(id));
  }
  bool codex_cli_available() override { return codex_cli; }
  bool inference_runner_registered() override { return runner; }
  bool whisper_model_cached(std::string_view model) override { return whisper_cached.contains(std::string(model)); }
  AuthorityState credential_authority_hint() override { return hint; }
};

// A hub served on loopback: repository files with their sizes and hashes, repository listings, a
// token check, and replies that lie, stall or stop short.

class StubHub {
 public:
  struct File {
    std::string content;
    std::optional<std::string> announced_sha;   // default: the content's
    std::optional<std::size_t> announced_size;  // default: the content's
    bool stall = false;                         // headers and part of the body, then nothing
    bool stall_before_headers = false;
    bool truncate = false;  // announce the full length, send half, close
  };

  StubHub() : server_([this](const gax_testing::HttpRequest& r) { return handle(r); }) {}

  void put(const std::string& repo, const std::string& path, File f) {
    std::lock_guard lk(mu_);
    files_[repo][path] = std::move(f);
  }
  void put(const std::string& repo, const std::string& path, std::string content) {
    put(repo, path, File{std::move(content)});
  }
  void listing(const std::string& repo, std::string body) {
    std::lock_guard lk(mu_);
    listings_[repo] = std::move(body);
  }
  void require_token(const std::string& repo, std::string token) {
    std::lock_guard lk(mu_);
    tokens_[repo] = std::move(token);
  }
  void set_commit(std::string c) {
    std::lock_guard lk(mu_);
    commit_ = std::move(c);
  }
  std::string url() const { return server_.url(""); }
  int gets(const std::string& repo, const std::string& path) {
    std::lock_guard lk(mu_);
    return gets_[repo + "/" + path];
  }
  int total_gets() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, v] : gets_) n += v;
    return n;
  }
  gax_testing::LoopbackHttpServer& server() { return server_; }

 private:
  gax_testing::HttpReply handle(const gax_testing::HttpRequest& r) {
    std::lock_guard lk(mu_);
    if (r.path.starts_with("/api/models/")) {
      auto it = listings_.find(r.path.substr(12));
      if (it == listings_.end()) return gax_testing::HttpReply::text(404, "not found");
      return gax_testing::HttpReply::text(200, it->second, "application/json");
    }
    const auto at = r.path.find("/resolve/main/");
    if (at == std::string::npos) return gax_testing::HttpReply::text(404, "not found");
    const auto repo = r.path.substr(1, at - 1);
    const auto path = r.path.substr(at + 14);
    if (auto t = tokens_.find(repo); t != tokens_.end() && r.header("authorization") != "Bearer " + t->second)
      return gax_testing::HttpReply::text(401, "unauthorized");
    auto rit = files_.find(repo);
    if (rit == files_.end() || !rit->second.contains(path)) return gax_testing::HttpReply::text(404, "not found");
    const File& f = rit->second.at(path);
    const auto sha = f.announced_sha.value_or(gax_base::sha256_hex(f.content));
    const auto size = f.announced_size.value_or(f.content.size());
    if (r.method == "HEAD") {
      gax_testing::HttpReply h;
      h.headers = {{"X-Repo-Commit", commit_}, {"ETag", "\"" + sha + "\""}, {"X-Linked-Size", std::to_string(size)}};
      return h;
    }
    ++gets_[repo + "/" + path];
    gax_testing::HttpReply g;
    if (f.stall_before_headers) {
      g.stall_before_headers = true;
      return g;
    }
    if (f.truncate) {
      g.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.content.size()) +
              "\r\nConnection: close\r\n\r\n" + f.content.substr(0, f.content.size() / 2);
      g.close = true;
      return g;
    }
    g.body = f.content;
    g.stall_after_headers = f.stall;
    return g;
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, File>> files_;
  std::map<std::string, std::string> listings_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, int> gets_;
  std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
  gax_testing::LoopbackHttpServer server_;
};

}  // namespace gax_local::testing
