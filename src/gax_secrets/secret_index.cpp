#include "gax_secrets/secret_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "gax_base/file_lock.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/random.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_secrets/internal/read_file.hpp"

GAX_JSON_RECORD(gax_secrets::IndexEntry, "IndexEntry", gax_json::field("service", &gax_secrets::IndexEntry::service),
                gax_json::field("key", &gax_secrets::IndexEntry::key))
GAX_JSON_RECORD(gax_secrets::SecretIndex, "SecretIndex",
                gax_json::field("entries", &gax_secrets::SecretIndex::entries).defaulted())

namespace gax_secrets {
namespace {

std::string hex(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return out;
}

std::string quoted(const std::string& s) { return gax_json::write(boost::json::value(s)); }

enum class Read { missing, ok, malformed };

Read read_index(const std::filesystem::path& path, SecretIndex& out) {
  auto text = internal::read_whole_file(path);
  if (!text) return Read::missing;
  auto parsed = parse_index(*text);
  if (!parsed) return Read::malformed;
  out = std::move(*parsed);
  return Read::ok;
}

// Holds the index's lock file for the scope; when it could not be taken, `error` says why.
class IndexLock {
 public:
  IndexLock(const std::filesystem::path& index, const StopCheck& stop) {
    // The folder is made owner-private when missing (the umask may leave a new one group
    // writable) and must already be when it exists: the index and its lock are never put where
    // another user could replace them.
    const auto folder = index.parent_path().empty() ? std::filesystem::path(".") : index.parent_path();
    if (auto dir = gax_base::unix_walk_directory(folder, /*create=*/true, /*harden=*/folder != "."); !dir) {
      error_ = folder.string() + ": " + dir.error().message();
      return;
    }
    auto lock_path = index;
    lock_path += ".lock";
    file_ = gax_base::File(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_.is_open()) {
      error_ = "opening " + lock_path.string() + ": " + gax_base::OsError::last().message();
      return;
    }
    gax_base::LockWait wait;
    wait.stop = stop;
    if (auto locked = gax_base::lock_file(file_.fd(), LOCK_EX, wait, "the secret index"); !locked) {
      error_ = locked.error().message();
      file_.close();
    }
  }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  bool held() const { return file_.is_open(); }
  const std::string& error() const { return error_; }

 private:
  gax_base::File file_;  // the lock is held while it is open
  std::string error_;
};

IndexChange save(const std::filesystem::path& path, const SecretIndex& index) {
  auto written = gax_base::write_private_file_atomically(path, render_index(index));
  if (!written) return std::unexpected("writing " + path.string() + ": " + written.error().message());
  return true;
}

}  // namespace

std::string render_index(const SecretIndex& index) {
  if (index.entries.empty()) return "{\n  \"entries\": []\n}";
  std::string out = "{\n  \"entries\": [\n";
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    out += "    {\n      \"service\": " + quoted(e.service) + ",\n      \"key\": " + quoted(e.key) + "\n    }";
    out += i + 1 < index.entries.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

std::optional<SecretIndex> parse_index(std::string_view text) {
  auto parsed = gax_json::from_str<SecretIndex>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

SecretIndex load_index_at(const std::filesystem::path& path) {
  SecretIndex index;
  if (read_index(path, index) != Read::ok) return {};
  return index;
}

IndexChange index_remember_at(const std::filesystem::path& path, const IndexEntry& entry, const StopCheck& stop) {
  IndexLock lock(path, stop);
  if (!lock.held()) return std::unexpected(lock.error());
  SecretIndex index;
  switch (read_index(path, index)) {
    case Read::ok:
    case Read::missing: break;
    case Read::malformed: {
      // Keep what the file held: another program may have written it, and it may list secrets
      // that this index would otherwise forget.
      auto aside = path;
      aside += ".unreadable-" + hex(gax_base::random_u64());
      std::error_code ec;
      std::filesystem::rename(path, aside, ec);
      if (ec) return std::unexpected("moving the unreadable " + path.string() + " aside: " + ec.message());
      index = {};
      break;
    }
  }
  for (const IndexEntry& e : index.entries) {
    if (e == entry) return false;
  }
  index.entries.push_back(entry);
  return save(path, index);
}

IndexChange index_forget_at(const std::filesystem::path& path, const IndexEntry& entry, const StopCheck& stop) {
  IndexLock lock(path, stop);
  if (!lock.held()) return std::unexpected(lock.error());
  SecretIndex index;
  if (read_index(path, index) != Read::ok) return false;
  auto before = index.entries.size();
  std::erase(index.entries, entry);
  if (index.entries.size() == before) return false;
  return save(path, index);
}

}  // namespace gax_secrets
