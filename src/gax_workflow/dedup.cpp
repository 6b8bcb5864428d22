#include "gax_workflow/dedup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <boost/json.hpp>
#include "gax_base/log_format.hpp"

#include "gax_base/hash.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_json/record.hpp"

namespace gax_workflow {

namespace {

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void canon_into(std::string& out, const gax_json::Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      canon_into(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    std::vector<std::pair<std::string_view, const gax_json::Value*>> members;
    for (const auto& m : v.get_object()) members.emplace_back(m.key(), &m.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, val] : members) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      canon_into(out, *val);
    }
    out += '}';
  } else if (v.is_string()) {
    append_string(out, v.get_string());
  } else {
    out += gax_json::to_string(v);
  }
}

// Holds the advisory lock of one store for its lifetime.
class LockGuard {
 public:
  explicit LockGuard(int fd) : fd_(fd) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

std::expected<int, std::string> take_lock(const std::filesystem::path& seen_path) {
  const std::string lock_path = seen_path.string() + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(gax_base::OsError::last().message());
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return fd;
    if (errno == EINTR) continue;
    auto e = gax_base::OsError::last().message();
    ::close(fd);
    return std::unexpected(e);
  }
}

}  // namespace

std::string canonicalize(const gax_json::Value& v) {
  std::string out;
  canon_into(out, v);
  return out;
}

std::string content_hash(const gax_json::Value& item, const std::vector<std::string>& hash_fields) {
  if (hash_fields.empty()) return gax_base::sha256_hex(canonicalize(item));
  boost::json::object proj;
  for (const auto& f : hash_fields) {
    const gax_json::Value* found = nullptr;
    if (item.is_object())
      if (auto it = item.get_object().find(f); it != item.get_object().end()) found = &it->value();
    proj[f] = found ? *found : gax_json::Value(nullptr);
  }
  return gax_base::sha256_hex(canonicalize(gax_json::Value(std::move(proj))));
}

std::string sanitize(std::string_view name) {
  if (name.empty()) return "_empty";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool prune_in_place(SeenSet& set, gax_base::Timestamp cutoff) {
  bool changed = false;
  for (auto it = set.hashes.begin(); it != set.hashes.end();) {
    auto t = gax_base::parse_rfc3339(it->second);
    if (t && *t < cutoff) {
      it = set.hashes.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

std::string render_seen_set(const SeenSet& set) {
  if (set.hashes.empty()) return "{\n  \"hashes\": {}\n}";
  std::string out = "{\n  \"hashes\": {";
  bool first = true;
  for (const auto& [k, v] : set.hashes) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_string(out, k);
    out += ": ";
    append_string(out, v);
  }
  out += "\n  }\n}";
  return out;
}

std::expected<DedupStore, std::string> DedupStore::open(const std::filesystem::path& directory, std::string_view name,
                                                        std::shared_ptr<gax_base::FileEnv> env) {
  auto dir = gax_base::unix_walk_directory(directory, true, false);
  if (!dir) return std::unexpected(dir.error().message());
  return DedupStore(directory / (sanitize(name) + ".json"), std::move(env));
}

std::expected<SeenSet, std::string> DedupStore::read() const {
  auto text = env_->read_private_file(path_);
  if (!text) return std::unexpected(text.error().message());
  if (!*text) return SeenSet{};
  auto set = gax_json::from_str<SeenSet>(**text);
  if (!set) return std::unexpected(set.error().message());
  return std::move(*set);
}

std::expected<void, std::string> DedupStore::write(const SeenSet& set) const {
  auto r = env_->write_atomically(path_, render_seen_set(set));
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<std::vector<gax_json::Value>, std::string> DedupStore::filter_unseen(
    const std::vector<gax_json::Value>& items, const std::vector<std::string>& hash_fields,
    std::optional<std::chrono::milliseconds> ttl, gax_base::Timestamp now, SeenRecord* recorded) {
  auto fd = take_lock(path_);
  if (!fd) return std::unexpected(fd.error());
  LockGuard guard(*fd);
  auto set = read();
  if (!set) return std::unexpected(set.error());
  bool changed = false;
  if (ttl) changed = prune_in_place(*set, now - std::chrono::duration_cast<gax_base::TimestampDuration>(*ttl));
  const std::string time_text = gax_base::format_rfc3339_offset(now);
  std::set<std::string> met;
  std::vector<gax_json::Value> out;
  std::vector<std::string> digests;
  for (const auto& item : items) {
    auto d = content_hash(item, hash_fields);
    if (set->hashes.contains(d) || met.contains(d)) continue;
    met.insert(d);
    set->hashes.emplace(d, time_text);
    digests.push_back(d);
    out.push_back(item);
  }
  if (changed || !out.empty()) {
    auto w = write(*set);
    if (!w) return std::unexpected(w.error());
  }
  if (recorded) *recorded = SeenRecord{path_, std::move(digests), time_text};
  return out;
}

std::expected<void, std::string> DedupStore::unrecord(const SeenRecord& record) {
  if (record.digests.empty()) return {};
  auto fd = take_lock(path_);
  if (!fd) return std::unexpected(fd.error());
  LockGuard guard(*fd);
  auto set = read();
  if (!set) return std::unexpected(set.error());
  bool changed = false;
  for (const auto& d : record.digests) {
    auto it = set->hashes.find(d);
    // Only what this record added: a later run may have seen the item again.
    if (it != set->hashes.end() && it->second == record.time_text) {
      set->hashes.erase(it);
      changed = true;
    }
  }
  if (changed) return write(*set);
  return {};
}

void PendingSeen::forget() noexcept {
  auto records = std::exchange(records_, {});
  for (const auto& rec : records) {
    try {
      auto undone = DedupStore::at(rec.file).unrecord(rec);
      if (!undone)
        gax_base::logger(gax_base::log_target::workflow_engine)
            ->warn("could not forget dedup items of a failed run file={} error={}", rec.file.string(), undone.error());
    } catch (const std::exception& e) {
      gax_base::logger(gax_base::log_target::workflow_engine)
          ->warn("could not forget dedup items of a failed run file={} error={}", rec.file.string(), e.what());
    }
  }
}

}  // namespace gax_workflow

namespace {
using gax_workflow::SeenSet;
}
GAX_JSON_RECORD(gax_workflow::SeenSet, "SeenSet", gax_json::field("hashes", &SeenSet::hashes).defaulted())
