#include "gax_local/safeguards.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "gax_async/runtime.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/unicode.hpp"
#include "gax_local/readers.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

namespace gax_local {

namespace fs = std::filesystem;

namespace {

// Lives for the process; its lock is taken before a fork, so a forked child's is free.
struct LockMap {
  gax_base::ForkSafeMutex& mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::map<std::string, std::shared_ptr<gax_async::Mutex>, std::less<>> locks;
};

LockMap& lock_map() {
  static LockMap* m = new LockMap;  // outlives every guard, even at exit
  return *m;
}

bool blob_name_is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> sha256_file_hex(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, 32> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  return gax_base::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

// A resolved path that is a blob of some repository inside the hub cache:
// hub/models--x/blobs/<name>.
bool inside_hub_blobs(const fs::path& resolved, const fs::path& hub) {
  std::error_code ec;
  const auto canon_hub = fs::canonical(hub, ec);
  if (ec) return false;
  const auto blobs = resolved.parent_path();
  return blobs.filename() == "blobs" && blobs.parent_path().parent_path() == canon_hub &&
         blobs.parent_path().filename().string().starts_with("models--");
}

void purge_walk(const fs::path& dir, const fs::path& hub, std::uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  for (const auto& e : entries) {
    std::error_code tec;
    const auto type = e.symlink_status(tec).type();
    if (!tec && type == fs::file_type::directory) {
      purge_walk(e.path(), hub, count);
      continue;
    }
    if (verify_cache_file(e.path()) != CacheFileCheck::Corrupt) continue;
    if (!tec && type == fs::file_type::symlink) {
      std::error_code rec;
      const auto target = fs::canonical(e.path(), rec);
      // Only a blob of the hub cache goes with its link: a link pointing anywhere else never
      // makes us delete what it points to.
      if (!rec && inside_hub_blobs(target, hub)) fs::remove(target, rec);
    }
    std::error_code dec;
    if (fs::remove(e.path(), dec) && !dec) ++count;
  }
}

}  // namespace

gax_async::Task<gax_async::Mutex::Guard> acquire_model_lock(std::string key) {
  std::shared_ptr<gax_async::Mutex> m;
  {
    auto& map = lock_map();
    std::lock_guard lk(map.mu);
    auto& slot = map.locks[key];
    if (!slot) slot = std::make_shared<gax_async::Mutex>();
    m = slot;
  }
  auto guard = co_await m->lock();
  co_return guard;
}

gax_async::Task<std::optional<std::string>> check_disk_space(gax_services::ProcessSpawner& processes, fs::path dir,
                                                             std::uint64_t needed_mb) {
  if (needed_mb == 0) co_return std::nullopt;
  fs::path probe = dir;
  for (;;) {
    std::error_code ec;
    if (fs::exists(probe, ec)) break;
    if (!probe.has_parent_path() || probe.parent_path() == probe) co_return std::nullopt;
    probe = probe.parent_path();
  }
  gax_process::Spec spec;
  spec.argv = {"df", "-Pk", probe.string()};
  spec.output_limit = 64 * 1024;
  auto out = co_await processes.run(std::move(spec), std::chrono::seconds(30), std::chrono::seconds(1));
  if (!out || !out->status.success()) co_return std::nullopt;
  co_return disk_space_refusal(dir, needed_mb, out->out);
}

CacheFileCheck verify_cache_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return CacheFileCheck::Corrupt;
  if (fs::file_size(path, ec) == 0 || ec) return CacheFileCheck::Corrupt;
  const auto resolved = fs::canonical(path, ec);
  if (ec) return CacheFileCheck::Unverifiable;
  const auto name = resolved.filename().string();
  if (resolved.parent_path().filename() == "blobs" && blob_name_is_hex64(name)) {
    auto digest = sha256_file_hex(resolved);
    if (!digest) return CacheFileCheck::Corrupt;
    return gax_base::ascii_iequals(*digest, name) ? CacheFileCheck::Verified : CacheFileCheck::Corrupt;
  }
  return CacheFileCheck::Unverifiable;
}

std::uint64_t purge_corrupt_cache_files(const fs::path& dir, const fs::path& hub) {
  std::uint64_t count = 0;
  purge_walk(dir, hub, count);
  return count;
}

}  // namespace gax_local
