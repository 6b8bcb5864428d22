#include "gax_workflow/dedup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <set>

#include <boost/json.hpp>
#include "gax_base/log_format.hpp"

#include "gax_base/hash.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/random.hpp"
#include "gax_json/record.hpp"
#include "gax_workflow/owner.hpp"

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

// The advisory lock of one store, held while the file is open.
std::expected<gax_base::File, std::string> take_lock(const std::filesystem::path& seen_path,
                                                     const gax_base::LockWait& wait) {
  const std::string lock_path = seen_path.string() + ".lock";
  gax_base::File file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.is_open()) return std::unexpected(gax_base::OsError::last().message());
  if (auto l = gax_base::lock_file(file.fd(), LOCK_EX, wait, "the dedup store " + seen_path.filename().string()); !l)
    return std::unexpected(l.error().message());
  return file;
}

std::string new_run_token() {
  std::array<std::uint8_t, 8> bytes{};
  gax_base::fill_random(bytes);
  return gax_base::hex_lower(bytes);
}

// Pending items of runs whose process is gone: those runs never finished, so
// the items count as unseen.
bool drop_abandoned(SeenSet& set) {
  bool changed = false;
  std::map<std::string, bool> alive;
  for (auto it = set.pending.begin(); it != set.pending.end();) {
    auto [known, inserted] = alive.try_emplace(it->second.owner, false);
    if (inserted) known->second = detail::owner_text_alive(it->second.owner);
    if (!known->second) {
      it = set.pending.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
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
  std::string out;
  if (set.hashes.empty()) {
    out = "{\n  \"hashes\": {}";
  } else {
    out = "{\n  \"hashes\": {";
    bool first = true;
    for (const auto& [k, v] : set.hashes) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_string(out, k);
      out += ": ";
      append_string(out, v);
    }
    out += "\n  }";
  }
  if (!set.pending.empty()) {
    out += ",\n  \"pending\": {";
    bool first = true;
    for (const auto& [k, p] : set.pending) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_string(out, k);
      out += ": {\"at\": ";
      append_string(out, p.at);
      out += ", \"owner\": ";
      append_string(out, p.owner);
      out += ", \"run\": ";
      append_string(out, p.run);
      out += "}";
    }
    out += "\n  }";
  }
  out += "\n}";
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
  auto lock = take_lock(path_, wait_);  // held to the end of the scope
  if (!lock) return std::unexpected(lock.error());
  auto set = read();
  if (!set) return std::unexpected(set.error());
  bool changed = drop_abandoned(*set);
  if (ttl) changed |= prune_in_place(*set, now - std::chrono::duration_cast<gax_base::TimestampDuration>(*ttl));
  const std::string time_text = gax_base::format_rfc3339_offset(now);
  const std::string run = new_run_token();
  const std::string owner = detail::current_owner().text();
  std::set<std::string> met;
  std::vector<gax_json::Value> out;
  std::vector<std::string> digests;
  for (const auto& item : items) {
    auto d = content_hash(item, hash_fields);
    if (set->hashes.contains(d) || set->pending.contains(d) || met.contains(d)) continue;
    met.insert(d);
    set->pending.emplace(d, PendingItem{time_text, owner, run});
    digests.push_back(d);
    out.push_back(item);
  }
  if (changed || !out.empty()) {
    auto w = write(*set);
    if (!w) return std::unexpected(w.error());
  }
  if (recorded) *recorded = SeenRecord{path_, std::move(digests), time_text, run};
  return out;
}

std::expected<void, std::string> DedupStore::settle_own_pending(
    const SeenRecord& record, const std::function<void(SeenSet&, const std::string&, const PendingItem&)>& settle) {
  if (record.digests.empty()) return {};
  auto lock = take_lock(path_, wait_);  // held to the end of the scope
  if (!lock) return std::unexpected(lock.error());
  auto set = read();
  if (!set) return std::unexpected(set.error());
  bool changed = false;
  for (const auto& d : record.digests) {
    auto it = set->pending.find(d);
    // Only what this record added: another run may hold the item now.
    if (it == set->pending.end() || it->second.run != record.run) continue;
    const PendingItem item = it->second;
    set->pending.erase(it);
    settle(*set, d, item);
    changed = true;
  }
  if (changed) return write(*set);
  return {};
}

std::expected<void, std::string> DedupStore::unrecord(const SeenRecord& record) {
  return settle_own_pending(record, [](SeenSet&, const std::string&, const PendingItem&) {});
}

std::expected<void, std::string> DedupStore::confirm(const SeenRecord& record) {
  return settle_own_pending(
      record, [](SeenSet& set, const std::string& digest, const PendingItem& item) { set.hashes[digest] = item.at; });
}

namespace {
// Settles each record with `settle` (confirm or unrecord). A record that cannot be settled is
// logged, not thrown: this runs when a run ends, often from a destructor.
template <class Settle>
void settle_pending(std::vector<SeenRecord> records, Settle settle, std::string_view what) noexcept {
  for (const auto& rec : records) {
    std::string error;
    try {
      auto done = settle(DedupStore::at(rec.file), rec);
      if (done) continue;
      error = done.error();
    } catch (const std::exception& e) {
      error = e.what();
    }
    gax_base::logger(gax_base::log_target::workflow_engine)
        ->warn("could not {} file={} error={}", what, rec.file.string(), error);
  }
}
}  // namespace

void PendingSeen::confirm() noexcept {
  settle_pending(
      std::exchange(records_, {}), [](DedupStore store, const SeenRecord& rec) { return store.confirm(rec); },
      "confirm dedup items of a finished run");
}

void PendingSeen::forget() noexcept {
  settle_pending(
      std::exchange(records_, {}), [](DedupStore store, const SeenRecord& rec) { return store.unrecord(rec); },
      "forget dedup items of a failed run");
}

}  // namespace gax_workflow

namespace {
using gax_workflow::PendingItem;
using gax_workflow::SeenSet;
bool no_pending(const std::map<std::string, PendingItem>& m) { return m.empty(); }
}  // namespace
GAX_JSON_RECORD(gax_workflow::PendingItem, "PendingItem", gax_json::field("at", &PendingItem::at),
                gax_json::field("owner", &PendingItem::owner), gax_json::field("run", &PendingItem::run))
GAX_JSON_RECORD(gax_workflow::SeenSet, "SeenSet", gax_json::field("hashes", &SeenSet::hashes).defaulted(),
                gax_json::field("pending", &SeenSet::pending).defaulted().skip_if(&no_pending))
