#include "gax_local/hub_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_local/readers.hpp"
#include "gax_local/readiness.hpp"

namespace gax_local {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

bool hub_is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool safe_component(std::string_view c) { return !c.empty() && c != "." && c != ".." && c.find('/') == c.npos; }

std::string clean_etag(std::string_view e) {
  e = gax_base::trim_ascii(e);
  if (e.starts_with("W/")) e.remove_prefix(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return std::string(e);
}

// A size header's count; none when absent or not a count (never the low bits of a longer one).
std::optional<std::uint64_t> size_header(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return parse_count(gax_base::trim_ascii(*v));
}

std::optional<std::string> hub_read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string errno_text(int e) { return std::strerror(e); }

// Ends a transfer when its first byte does not come within `first`, when bytes stop for longer
// than `idle`, or when the caller asks to stop. Time is the clock's, so a test moves it.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<gax_base::Clock> clock, milliseconds first, milliseconds idle, std::function<bool()> stop)
      : clock_(std::move(clock)), first_(first), idle_(idle), stop_(std::move(stop)), last_(clock_->monotonic_now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  std::stop_token token() { return source_.get_token(); }
  void progress() {
    std::lock_guard lk(mu_);
    last_ = clock_->monotonic_now();
    started_ = true;
  }
  // Why the transfer was ended, or empty.
  std::string reason() {
    std::lock_guard lk(mu_);
    return reason_;
  }

 private:
  void run() {
    while (!done_) {
      gax_base::Clock::MonotonicTime deadline;
      {
        std::lock_guard lk(mu_);
        const auto window = started_ ? idle_ : first_;
        deadline = last_ + window;
        if (clock_->monotonic_now() >= deadline) {
          reason_ = started_ ? "no data for " + std::to_string(idle_.count()) + " ms"
                             : "no reply within " + std::to_string(first_.count()) + " ms";
          source_.request_stop();
          return;
        }
      }
      if (stop_ && stop_()) {
        std::lock_guard lk(mu_);
        reason_ = "interrupted";
        source_.request_stop();
        return;
      }
      // Looks again at the deadline (progress moves it), at the caller's stop and at the end of
      // the transfer every 20 ms at most.
      const auto wake = std::min(deadline, clock_->monotonic_now() + milliseconds(20));
      (void)clock_->sleep_until(wake, [this] { return done_.load(); });
    }
  }

  std::shared_ptr<gax_base::Clock> clock_;
  milliseconds first_, idle_;
  std::function<bool()> stop_;
  std::mutex mu_;
  gax_base::Clock::MonotonicTime last_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  std::string reason_;
  std::stop_source source_;
  std::thread thread_;
};

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); }
  std::string hex() {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    return gax_base::hex_lower(std::span<const std::uint8_t>(md.data(), len));
  }
};

std::string http_failure(const gax_http::Error& e, const std::string& watchdog_reason) {
  if (e.kind == gax_http::ErrorKind::aborted && !watchdog_reason.empty()) return watchdog_reason;
  return e.message;
}

}  // namespace

bool safe_repo_path(std::string_view file) {
  if (file.empty() || file.front() == '/') return false;
  std::size_t start = 0;
  while (start <= file.size()) {
    const auto end = std::min(file.find('/', start), file.size());
    if (!safe_component(file.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

HubClient::HubClient(hf_cache::HubSettings settings, std::shared_ptr<gax_http::Client> http, HubLimits limits,
                     std::function<bool()> stop, std::shared_ptr<gax_base::FileEnv> files,
                     std::shared_ptr<gax_base::Clock> clock)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      limits_(limits),
      stop_(std::move(stop)),
      files_(files ? std::move(files) : gax_base::FileEnv::real()),
      clock_(clock ? std::move(clock) : gax_base::system_clock()) {}

std::string HubClient::endpoint() const {
  std::string e = settings_.endpoint.value_or(std::string(kDefaultHubEndpoint));
  e.resize(gax_base::trim_trailing_slashes(e).size());
  return e;
}

std::optional<fs::path> HubClient::cached(std::string_view repo, std::string_view file) const {
  if (!safe_repo_path(file)) return std::nullopt;
  const auto dir = hf_cache::repo_dir_in(settings_.cache, repo);
  auto rev = hub_read_text(dir / "refs" / "main");
  if (!rev) return std::nullopt;
  const auto r = gax_base::trim_white_space(*rev);
  if (!safe_component(r)) return std::nullopt;
  auto path = dir / "snapshots" / std::string(r) / std::string(file);
  if (!cache_file_usable(path)) return std::nullopt;
  return path;
}

gax_async::Task<std::expected<fs::path, LocalError>> HubClient::get(std::string repo, std::string file) {
  auto result = co_await fetch_on_pool(*this, std::move(repo), std::move(file), false);
  co_return result;
}

gax_async::Task<std::expected<fs::path, LocalError>> HubClient::download(std::string repo, std::string file) {
  auto result = co_await fetch_on_pool(*this, std::move(repo), std::move(file), true);
  co_return result;
}

gax_async::Task<std::expected<fs::path, LocalError>> HubClient::fetch_on_pool(HubClient client, std::string repo,
                                                                              std::string file, bool force) {
  // The job owns a copy of the client (its settings, its HTTP client and file environment shared),
  // whose stop also answers to a cancelled wait: the lock wait and the transfer's watchdog look at
  // it, so the download ends at its next check and the wait ends with it.
  auto job = [client = std::move(client), repo = std::move(repo), file = std::move(file),
              force](std::stop_token cancelled) mutable {
    client.stop_ = [outer = std::move(client.stop_), cancelled] {
      return cancelled.stop_requested() || (outer && outer());
    };
    return client.get_blocking(repo, file, force);
  };
  auto result = co_await gax_async::spawn_blocking(std::move(job));
  co_return result;
}

std::expected<fs::path, LocalError> HubClient::get_blocking(const std::string& repo, const std::string& file,
                                                            bool force) {
  if (!safe_repo_path(file)) return std::unexpected(LocalError::bad_path(file));
  if (!force)
    if (auto hit = cached(repo, file)) return *hit;
  const auto dir = hf_cache::repo_dir_in(settings_.cache, repo);
  const auto locks = settings_.cache / ".locks" / dir.filename();
  std::error_code ec;
  fs::create_directories(locks, ec);
  if (ec) return std::unexpected(LocalError::io("create " + locks.string() + ": " + ec.message()));
  const auto lock_path = locks / (gax_base::sha256_hex(file) + ".lock");
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return std::unexpected(LocalError::io("open " + lock_path.string() + ": " + errno_text(errno)));
  auto locked = gax_base::lock_file(lock_fd, LOCK_EX, gax_base::LockWait{limits_.lock_wait, stop_}, file);
  if (!locked) {
    ::close(lock_fd);
    return std::unexpected(LocalError::lock(locked.error().message()));
  }
  std::expected<fs::path, LocalError> result;
  // Another process may have fetched it while this one waited.
  if (auto hit = force ? std::nullopt : cached(repo, file))
    result = *hit;
  else
    result = fetch_locked(repo, file);
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return result;
}

std::expected<fs::path, LocalError> HubClient::fetch_locked(const std::string& repo, const std::string& file) {
  const std::string url =
      endpoint() + "/" + gax_base::percent_encode_path(repo) + "/resolve/main/" + gax_base::percent_encode_path(file);
  std::vector<gax_http::Header> headers;
  if (settings_.token) headers.push_back({"Authorization", "Bearer " + *settings_.token, true});

  // What the hub says of the file before any redirect to where its bytes are.
  gax_http::Request head;
  head.method = "HEAD";
  head.url = url;
  head.headers = headers;
  head.timeout = limits_.connect + limits_.idle;
  head.on_redirect = [](const gax_http::Url&, const gax_http::Url&) { return gax_http::RedirectVerdict::stop; };
  auto meta = http_->perform(head);
  if (!meta) return std::unexpected(LocalError::transfer(meta.error().message));
  if (meta->status >= 400 || meta->status < 200)
    return std::unexpected(LocalError::status(gax_http::status_text(meta->status)));
  const auto commit_header = meta->header("x-repo-commit");
  const std::string commit = commit_header ? std::string(gax_base::trim_ascii(*commit_header)) : std::string();
  if (!safe_component(commit)) return std::unexpected(LocalError::revision(file));
  std::string etag;
  if (auto e = meta->header("x-linked-etag"))
    etag = clean_etag(*e);
  else if (auto e2 = meta->header("etag"))
    etag = clean_etag(*e2);
  const std::optional<std::string> expected_sha =
      hub_is_hex64(etag) ? std::optional(gax_base::ascii_lower(etag)) : std::nullopt;
  std::optional<std::uint64_t> expected_size = size_header(meta->header("x-linked-size"));
  if (!expected_size && meta->status < 300) expected_size = size_header(meta->header("content-length"));

  const auto dir = hf_cache::repo_dir_in(settings_.cache, repo);
  const auto blobs = dir / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return std::unexpected(LocalError::io("create " + blobs.string() + ": " + ec.message()));
  // The download fills a fresh temporary named after the repository file (the temporaries of a
  // killed fetch are swept) and is published under its digest.
  auto pending = files_->begin_replace(blobs / (gax_base::sha256_hex(file) + ".incomplete"));
  if (!pending) return std::unexpected(LocalError::io("open " + blobs.string() + ": " + pending.error().message()));
  const fs::path tmp = pending->temp_path();
  auto fail = [&](LocalError e) -> std::expected<fs::path, LocalError> {
    pending->abandon();
    return std::unexpected(std::move(e));
  };

  Sha256 sha;
  std::uint64_t received = 0;
  std::optional<gax_base::OsError> write_error;
  std::expected<gax_http::Response, gax_http::Error> reply;
  std::string watchdog_reason;
  {
    Watchdog dog(clock_, limits_.connect, limits_.idle, stop_);
    gax_http::Request get;
    get.url = url;
    get.headers = headers;
    get.timeout = milliseconds(std::chrono::hours(24 * 365));  // no overall limit: connect and idle bound it
    get.stop = dog.token();
    get.on_body = [&](std::string_view chunk) {
      dog.progress();
      if (auto w = pending->write(chunk); !w) {
        write_error = w.error();
        return false;
      }
      sha.update(chunk);
      received += chunk.size();
      return true;
    };
    reply = http_->perform(get);
    watchdog_reason = dog.reason();
  }
  if (write_error) return fail(LocalError::io("write " + tmp.string() + ": " + write_error->message()));
  if (!reply) return fail(LocalError::transfer(http_failure(reply.error(), watchdog_reason)));
  if (reply->status < 200 || reply->status >= 300)
    return fail(LocalError::status(gax_http::status_text(reply->status)));
  if (expected_size && *expected_size != received)
    return fail(LocalError::integrity("size mismatch: expected " + std::to_string(*expected_size) +
                                      " bytes, received " + std::to_string(received)));
  const std::string digest = sha.hex();
  if (expected_sha && *expected_sha != digest)
    return fail(LocalError::integrity("hash mismatch: expected sha256 " + *expected_sha + ", received " + digest));
  const auto blob = blobs / digest;
  if (auto c = pending->commit(blob); !c)
    return std::unexpected(LocalError::io("publish " + blob.string() + ": " + c.error().message()));

  // The snapshot entry: a relative link, so the cache can move as a whole.
  const auto snapshot_file = dir / "snapshots" / commit / file;
  fs::create_directories(snapshot_file.parent_path(), ec);
  if (ec)
    return std::unexpected(LocalError::io("create " + snapshot_file.parent_path().string() + ": " + ec.message()));
  std::string target;
  const auto depth = std::count(file.begin(), file.end(), '/') + 2;  // the file's folders, the revision, "snapshots"
  for (long i = 0; i < depth; ++i) target += "../";
  target += "blobs/" + digest;
  if (auto l = files_->replace_symlink(snapshot_file, target); !l)
    return std::unexpected(LocalError::io("link " + snapshot_file.string() + ": " + l.error().message()));
  fs::create_directories(dir / "refs", ec);
  const auto current = hub_read_text(dir / "refs" / "main");
  if (!current || gax_base::trim_white_space(*current) != commit)
    if (auto w = files_->replace(dir / "refs" / "main", commit, gax_base::kSharedFile); !w)
      return std::unexpected(LocalError::io("write " + (dir / "refs" / "main").string() + ": " + w.error().message()));
  return snapshot_file;
}

}  // namespace gax_local
