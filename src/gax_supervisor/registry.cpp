#include "gax_supervisor/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_json/record.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/internal/private_files.hpp"
#include "gax_supervisor/records.hpp"

using gax_json::field;
using gax_supervisor::AgentCadence;
using gax_supervisor::AgentCadenceTrigger;
using gax_supervisor::AgentEntry;
using gax_supervisor::RegistryStatus;

GAX_JSON_ENUM(RegistryStatus, "AgentStatus", (RegistryStatus::running, "running"), (RegistryStatus::idle, "idle"),
              (RegistryStatus::errored, "errored"), (RegistryStatus::stopping, "stopping"))
GAX_JSON_RECORD(AgentEntry, "AgentEntry", field("name", &AgentEntry::name),
                field("dashboard_url", &AgentEntry::dashboard_url), field("status", &AgentEntry::status).defaulted(),
                field("display_name", &AgentEntry::display_name).write_null(),
                field("capability", &AgentEntry::capability).write_null(),
                field("port", &AgentEntry::port).write_null(), field("pid", &AgentEntry::pid).write_null(),
                field("registered_at", &AgentEntry::registered_at).defaulted(),
                field("last_heartbeat_at", &AgentEntry::last_heartbeat_at).defaulted())
GAX_JSON_ENUM(AgentCadenceTrigger, "AgentCadenceTrigger", (AgentCadenceTrigger::cron, "cron"),
              (AgentCadenceTrigger::interval, "interval"), (AgentCadenceTrigger::manual, "manual"))
GAX_JSON_RECORD(AgentCadence, "AgentCadence", field("trigger", &AgentCadence::trigger),
                field("schedule", &AgentCadence::schedule), field("timezone", &AgentCadence::timezone).write_null(),
                field("phrase", &AgentCadence::phrase))

namespace gax_supervisor {
namespace fs = std::filesystem;

namespace {
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

RegistryError RegistryError::invalid_name(std::string_view name) {
  return {Kind::invalid_name, "invalid agent name (must be non-empty, alphanumeric + `-_.`): " +
                                  gax_base::debug_quoted(gax_base::excerpt(name))};
}
RegistryError RegistryError::home_unresolved() { return {Kind::home_unresolved, "could not resolve home directory"}; }
RegistryError RegistryError::io(std::string_view os_text) {
  return {Kind::io, "registry I/O error: " + std::string(os_text)};
}
RegistryError RegistryError::json(std::string_view t) { return {Kind::json, "registry JSON error: " + std::string(t)}; }

bool valid_registry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

AgentRegistry::AgentRegistry(fs::path dir, std::shared_ptr<gax_base::Clock> clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::uint64_t AgentRegistry::now_seconds() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::expected<AgentRegistry, RegistryError> AgentRegistry::open(const fs::path& dir,
                                                                std::shared_ptr<gax_base::Clock> clock) {
  // Nothing is made here: a read changes nothing, and a write makes the missing folders (0700).
  return AgentRegistry(dir, std::move(clock));
}

std::expected<AgentRegistry, RegistryError> AgentRegistry::user_default(const gax_home::Env& env,
                                                                        std::shared_ptr<gax_base::Clock> clock) {
  auto home = gax_home::root(env);
  if (!home) return std::unexpected(RegistryError::home_unresolved());
  return open(*home / "registry", std::move(clock));
}

std::expected<fs::path, RegistryError> AgentRegistry::entry_path(std::string_view name) const {
  if (!valid_registry_name(name)) return std::unexpected(RegistryError::invalid_name(name));
  return dir_ / (std::string(name) + ".json");
}

std::expected<void, RegistryError> AgentRegistry::write(const fs::path& path, const AgentEntry& e) const {
  // A fresh owner-private temporary file (exclusive create, no link followed) per write, synced
  // and renamed over the entry: overlapping writers never share a temporary file.
  if (auto w = write_private_document(path, gax_json::pretty(gax_json::to_string(e))); !w)
    return std::unexpected(RegistryError::io(w.error().message()));
  return {};
}

std::expected<void, RegistryError> AgentRegistry::register_entry(const AgentEntry& entry) const {
  auto path = entry_path(entry.name);
  if (!path) return std::unexpected(path.error());
  AgentEntry e = entry;
  if (e.registered_at == 0) e.registered_at = now_seconds();
  if (e.last_heartbeat_at == 0) e.last_heartbeat_at = e.registered_at;
  return write(*path, e);
}

std::expected<bool, RegistryError> AgentRegistry::heartbeat(std::string_view name) const {
  const std::uint64_t now = now_seconds();
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  if (!metadata_readable(*path)) return false;
  auto text = read_file(*path);
  if (!text) return std::unexpected(RegistryError::io(gax_base::OsError::last().message()));
  auto e = agent_entry_from_json(*text);
  if (!e) return std::unexpected(RegistryError::json(e.error().message()));
  e->last_heartbeat_at = now;
  if (auto w = write(*path, *e); !w) return std::unexpected(w.error());
  return true;
}

std::expected<std::vector<AgentEntry>, RegistryError> AgentRegistry::list() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<AgentEntry>{};
  if (ec) return std::unexpected(RegistryError::io(gax_base::OsError::from_errno(ec.value()).message()));
  std::vector<AgentEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(RegistryError::io(gax_base::OsError::from_errno(ec.value()).message()));
    const fs::path p = it->path();
    if (p.extension() != ".json") continue;
    auto text = read_file(p);
    if (!text) continue;
    auto e = agent_entry_from_json(*text);
    if (!e) continue;
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentEntry& a, const AgentEntry& b) { return a.name < b.name; });
  return out;
}

std::expected<void, RegistryError> AgentRegistry::unregister(std::string_view name) const {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  if (!metadata_readable(*path)) return {};
  if (::unlink(path->c_str()) != 0) return std::unexpected(RegistryError::io(gax_base::OsError::last().message()));
  return {};
}

std::expected<std::vector<std::string>, RegistryError> AgentRegistry::reap_stale(std::uint64_t max_age_secs) const {
  const std::uint64_t now = now_seconds();
  const std::uint64_t cutoff = now < max_age_secs ? 0 : now - max_age_secs;
  auto entries = list();
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> removed;
  for (const auto& e : *entries) {
    if (e.last_heartbeat_at >= cutoff) continue;
    auto path = entry_path(e.name);
    if (!path) continue;
    auto text = read_file(*path);
    if (!text) continue;
    auto fresh = agent_entry_from_json(*text);
    if (fresh && fresh->last_heartbeat_at >= cutoff) continue;  // a heartbeat came in between
    if (::unlink(path->c_str()) != 0) {
      if (errno != ENOENT)
        gax_base::logger(gax_base::log_target::registry)
            ->warn("gax-registry: failed to reap stale entry agent={} path={} error={}", e.name, path->string(),
                   gax_base::OsError::last().message());
      continue;
    }
    removed.push_back(e.name);
  }
  return removed;
}

std::expected<AgentEntry, gax_json::Error> agent_entry_from_json(std::string_view text) {
  return gax_json::from_str<AgentEntry>(text);
}
std::string to_json(const AgentEntry& e) { return gax_json::to_string(e); }
std::string to_json(const std::vector<AgentEntry>& list) { return gax_json::to_string(list); }
std::string to_json(const AgentCadence& c) { return gax_json::to_string(c); }

}  // namespace gax_supervisor
