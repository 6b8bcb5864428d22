// The hub client: files of model repositories fetched into the standard hub cache
// (blobs named by their SHA-256, snapshots of relative links per revision, refs/main), looked up
// there without network, or fetched again on demand.
//
// Every request has a connect limit (the first byte must come within it) and an idle limit (no
// gap between bytes longer than it), so a stalled connection cannot hold a model's download lock
// for ever. A download streams into a temporary file in the blob folder, is hashed on the way,
// checked against the size and the content hash the hub announced, flushed to disk and renamed
// into place: a download killed half-way never leaves a partial file under a blob's name. One
// process at a time downloads a given file (a lock file per repository file in the cache), and a
// process that waited finds the file there and fetches nothing.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/task.hpp"
#include "gax_local/errors.hpp"
#include "gax_local/hf_cache.hpp"

namespace gax_base {
class Clock;
class FileEnv;
}  // namespace gax_base
namespace gax_http {
class Client;
}

namespace gax_local {

struct HubLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Waiting for another process's download of the same file.
  std::chrono::milliseconds lock_wait{std::chrono::minutes(30)};
};

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

class HubClient {
 public:
  // `stop` ends waits and transfers early (Ctrl-C); empty: never. The cache's files are replaced
  // through `files` (null: the real file environment); the transfer's time limits follow `clock`
  // (null: the system clock).
  HubClient(hf_cache::HubSettings settings, std::shared_ptr<gax_http::Client> http, HubLimits limits = {},
            std::function<bool()> stop = {}, std::shared_ptr<gax_base::FileEnv> files = nullptr,
            std::shared_ptr<gax_base::Clock> clock = nullptr);

  const hf_cache::HubSettings& settings() const { return settings_; }
  std::string endpoint() const;

  // The file's path in the cache (snapshot of refs/main) when it is there and usable; no network.
  std::optional<std::filesystem::path> cached(std::string_view repo, std::string_view file) const;
  // The cached file, downloaded first when absent.
  gax_async::Task<std::expected<std::filesystem::path, LocalError>> get(std::string repo, std::string file);
  // Downloaded again whatever the cache holds.
  gax_async::Task<std::expected<std::filesystem::path, LocalError>> download(std::string repo, std::string file);

  // The same, on the calling thread (a blocking-pool job or a plain thread).
  std::expected<std::filesystem::path, LocalError> get_blocking(const std::string& repo, const std::string& file,
                                                                bool force);

 private:
  std::expected<std::filesystem::path, LocalError> fetch_locked(const std::string& repo, const std::string& file);
  static gax_async::Task<std::expected<std::filesystem::path, LocalError>> fetch_on_pool(HubClient client,
                                                                                         std::string repo,
                                                                                         std::string file, bool force);

  hf_cache::HubSettings settings_;
  std::shared_ptr<gax_http::Client> http_;
  HubLimits limits_;
  std::function<bool()> stop_;
  std::shared_ptr<gax_base::FileEnv> files_;
  std::shared_ptr<gax_base::Clock> clock_;
};

// A repository file path that stays inside its snapshot: relative, no "..", no empty parts.
bool safe_repo_path(std::string_view file);

}  // namespace gax_local
