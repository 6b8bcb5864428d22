// A hub served on loopback for the component's tests: repository files with their sizes and
// hashes, repository listings, a token check, and replies that lie, stall or stop short.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "gax_base/hash.hpp"
#include "gax_testing/loopback_http.hpp"

namespace gax_local::testing {

class StubHub {
 public:
  struct File {
    std::string content;
    std::optional<std::string> announced_sha;   // default: the content's
    std::optional<std::size_t> announced_size;  // default: the content's
    bool stall = false;                          // headers and part of the body, then nothing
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
      g.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.content.size()) + "\r\nConnection: close\r\n\r\n" +
              f.content.substr(0, f.content.size() / 2);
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
