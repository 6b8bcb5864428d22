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

bool fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes `text` to `path` through a temporary file beside it and a rename.
bool write_replace(const fs::path& path, std::string_view text) {
  const auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok && fsync_dir(path.parent_path());
}

// Ends a transfer when its first byte does not come within `first`, when bytes stop for longer
// than `idle`, or when the caller asks to stop.
class Watchdog {
 public:
  Watchdog(milliseconds first, milliseconds idle, std::function<bool()> stop)
      : first_(first), idle_(idle), stop_(std::move(stop)), last_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::stop_token token() { return source_.get_token(); }
  void progress() {
    std::lock_guard lk(mu_);
    last_ = std::chrono::steady_clock::now();
    started_ = true;
  }
  // Why the transfer was ended, or empty.
  std::string reason() {
    std::lock_guard lk(mu_);
    return reason_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!done_) {
      const auto window = started_ ? idle_ : first_;
      const auto deadline = last_ + window;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        reason_ = started_ ? "no data for " + std::to_string(idle_.count()) + " ms"
                           : "no reply within " + std::to_string(first_.count()) + " ms";
        source_.request_stop();
        return;
      }
      if (stop_) {
        lk.unlock();
        const bool stopped = stop_();
        lk.lock();
        if (stopped) {
          reason_ = "interrupted";
          source_.request_stop();
          return;
        }
      }
      cv_.wait_until(lk, std::min(deadline, now + milliseconds(20)));
    }
  }

  milliseconds first_, idle_;
  std::function<bool()> stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  bool done_ = false;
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
                     std::function<bool()> stop)
    : settings_(std::move(settings)), http_(std::move(http)), limits_(limits), stop_(std::move(stop)) {}

std::string HubClient::endpoint() const {
  std::string e = settings_.endpoint.value_or(std::string(kDefaultHubEndpoint));
  while (!e.empty() && e.back() == '/') e.pop_back();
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

gax_async::Task<std::expected<fs::path, std::string>> HubClient::get(std::string repo, std::string file) {
  auto job = [this, repo = std::move(repo), file = std::move(file)] { return get_blocking(repo, file, false); };
  auto result = co_await gax_async::spawn_blocking(std::move(job));
  co_return result;
}

gax_async::Task<std::expected<fs::path, std::string>> HubClient::download(std::string repo, std::string file) {
  auto job = [this, repo = std::move(repo), file = std::move(file)] { return get_blocking(repo, file, true); };
  auto result = co_await gax_async::spawn_blocking(std::move(job));
  co_return result;
}

std::expected<fs::path, std::string> HubClient::get_blocking(const std::string& repo, const std::string& file,
                                                             bool force) {
  if (!safe_repo_path(file)) return std::unexpected("invalid file path in repository: " + file);
  if (!force)
    if (auto hit = cached(repo, file)) return *hit;
  const auto dir = hf_cache::repo_dir_in(settings_.cache, repo);
  const auto locks = settings_.cache / ".locks" / dir.filename();
  std::error_code ec;
  fs::create_directories(locks, ec);
  if (ec) return std::unexpected("create " + locks.string() + ": " + ec.message());
  const auto lock_path = locks / (gax_base::sha256_hex(file) + ".lock");
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return std::unexpected("open " + lock_path.string() + ": " + errno_text(errno));
  auto locked = gax_base::lock_file(lock_fd, LOCK_EX, gax_base::LockWait{limits_.lock_wait, stop_}, file);
  if (!locked) {
    ::close(lock_fd);
    return std::unexpected(locked.error().message());
  }
  std::expected<fs::path, std::string> result;
  // Another process may have fetched it while this one waited.
  if (auto hit = force ? std::nullopt : cached(repo, file))
    result = *hit;
  else
    result = fetch_locked(repo, file);
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return result;
}

std::expected<fs::path, std::string> HubClient::fetch_locked(const std::string& repo, const std::string& file) {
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
  if (!meta) return std::unexpected(meta.error().message);
  if (meta->status >= 400 || meta->status < 200) return std::unexpected(gax_http::status_text(meta->status));
  const auto commit_header = meta->header("x-repo-commit");
  const std::string commit = commit_header ? std::string(gax_base::trim_ascii(*commit_header)) : std::string();
  if (!safe_component(commit)) return std::unexpected("the hub named no usable revision for " + file);
  std::string etag;
  if (auto e = meta->header("x-linked-etag"))
    etag = clean_etag(*e);
  else if (auto e2 = meta->header("etag"))
    etag = clean_etag(*e2);
  const std::optional<std::string> expected_sha = hub_is_hex64(etag) ? std::optional(gax_base::ascii_lower(etag)) : std::nullopt;
  std::optional<std::uint64_t> expected_size = size_header(meta->header("x-linked-size"));
  if (!expected_size && meta->status < 300) expected_size = size_header(meta->header("content-length"));

  const auto dir = hf_cache::repo_dir_in(settings_.cache, repo);
  const auto blobs = dir / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return std::unexpected("create " + blobs.string() + ": " + ec.message());
  // One name per repository file: under the file's lock a fetch interrupted before simply starts over.
  const auto tmp = blobs / (gax_base::sha256_hex(file) + ".incomplete");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("open " + tmp.string() + ": " + errno_text(errno));
  auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };

  Sha256 sha;
  std::uint64_t received = 0;
  int write_errno = 0;
  std::expected<gax_http::Response, gax_http::Error> reply;
  std::string watchdog_reason;
  {
    Watchdog dog(limits_.connect, limits_.idle, stop_);
    gax_http::Request get;
    get.url = url;
    get.headers = headers;
    get.timeout = milliseconds(std::chrono::hours(24 * 365));  // no overall limit: connect and idle bound it
    get.stop = dog.token();
    get.on_body = [&](std::string_view chunk) {
      dog.progress();
      std::size_t off = 0;
      while (off < chunk.size()) {
        const auto n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          write_errno = errno;
          return false;
        }
        off += static_cast<std::size_t>(n);
      }
      sha.update(chunk);
      received += chunk.size();
      return true;
    };
    reply = http_->perform(get);
    watchdog_reason = dog.reason();
  }
  if (write_errno != 0) return fail("write " + tmp.string() + ": " + errno_text(write_errno));
  if (!reply) return fail(http_failure(reply.error(), watchdog_reason));
  if (reply->status < 200 || reply->status >= 300) return fail(gax_http::status_text(reply->status));
  if (expected_size && *expected_size != received)
    return fail("size mismatch: expected " + std::to_string(*expected_size) + " bytes, received " +
                std::to_string(received));
  const std::string digest = sha.hex();
  if (expected_sha && *expected_sha != digest)
    return fail("hash mismatch: expected sha256 " + *expected_sha + ", received " + digest);
  if (::fsync(fd) != 0) return fail("sync " + tmp.string() + ": " + errno_text(errno));
  ::close(fd);
  const auto blob = blobs / digest;
  if (::rename(tmp.c_str(), blob.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("publish " + blob.string() + ": " + errno_text(e));
  }
  fsync_dir(blobs);

  // The snapshot entry: a relative link, so the cache can move as a whole.
  const auto snapshot_file = dir / "snapshots" / commit / file;
  fs::create_directories(snapshot_file.parent_path(), ec);
  if (ec) return std::unexpected("create " + snapshot_file.parent_path().string() + ": " + ec.message());
  std::string target;
  const auto depth = std::count(file.begin(), file.end(), '/') + 2;  // the file's folders, the revision, "snapshots"
  for (long i = 0; i < depth; ++i) target += "../";
  target += "blobs/" + digest;
  const auto tmp_link = snapshot_file.parent_path() / ("." + snapshot_file.filename().string() + ".link" +
                                                       std::to_string(::getpid()));
  ::unlink(tmp_link.c_str());
  if (::symlink(target.c_str(), tmp_link.c_str()) != 0)
    return std::unexpected("link " + snapshot_file.string() + ": " + errno_text(errno));
  if (::rename(tmp_link.c_str(), snapshot_file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp_link.c_str());
    return std::unexpected("link " + snapshot_file.string() + ": " + errno_text(e));
  }
  fsync_dir(snapshot_file.parent_path());
  fs::create_directories(dir / "refs", ec);
  const auto current = hub_read_text(dir / "refs" / "main");
  if (!current || gax_base::trim_white_space(*current) != commit)
    if (!write_replace(dir / "refs" / "main", commit))
      return std::unexpected("write " + (dir / "refs" / "main").string() + ": " + errno_text(errno));
  return snapshot_file;
}

}  // namespace gax_local
