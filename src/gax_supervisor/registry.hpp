// The file-based heartbeat registry of self-registered agents: one JSON file per agent name in
// one directory, refreshed by heartbeats, reaped when quiet. Nothing is held between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_base/os_error.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"

namespace gax_supervisor {

enum class RegistryStatus : std::uint8_t { running, idle, errored, stopping };

struct AgentEntry {
  std::string name;
  std::string dashboard_url;
  RegistryStatus status = RegistryStatus::idle;
  std::optional<std::string> display_name;
  std::optional<std::string> capability;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::uint64_t registered_at = 0;
  std::uint64_t last_heartbeat_at = 0;
};

struct RegistryError {
  enum class Kind : std::uint8_t { invalid_name, home_unresolved, io, json };
  Kind kind = Kind::io;
  std::string text;  // display text
  const std::string& message() const { return text; }
  static RegistryError invalid_name(std::string_view name);
  static RegistryError home_unresolved();
  static RegistryError io(std::string_view os_text);
  static RegistryError json(std::string_view reader_text);
};

// Non-empty; ASCII letters, digits, '-', '_', '.'; not "." or "..".
bool valid_registry_name(std::string_view name);

class AgentRegistry {
 public:
  // Registration and heartbeat times are the whole seconds of `clock`'s wall time.
  AgentRegistry(std::filesystem::path dir, std::shared_ptr<gax_base::Clock> clock);
  // registry/ under the product home `env` names (made, 0700, by the first write).
  static std::expected<AgentRegistry, RegistryError> user_default(const gax_home::Env& env,
                                                                  std::shared_ptr<gax_base::Clock> clock);
  // `dir` (made, 0700, by the first write; an existing one is never re-moded).
  static std::expected<AgentRegistry, RegistryError> open(const std::filesystem::path& dir,
                                                          std::shared_ptr<gax_base::Clock> clock);

  const std::filesystem::path& dir() const { return dir_; }
  std::expected<std::filesystem::path, RegistryError> entry_path(std::string_view name) const;
  std::expected<void, RegistryError> register_entry(const AgentEntry& entry) const;
  std::expected<bool, RegistryError> heartbeat(std::string_view name) const;
  std::expected<std::vector<AgentEntry>, RegistryError> list() const;
  std::expected<void, RegistryError> unregister(std::string_view name) const;
  std::expected<std::vector<std::string>, RegistryError> reap_stale(std::uint64_t max_age_secs) const;

 private:
  std::expected<void, RegistryError> write(const std::filesystem::path& path, const AgentEntry& e) const;
  std::uint64_t now_seconds() const;
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::Clock> clock_;
};

std::expected<AgentEntry, gax_json::Error> agent_entry_from_json(std::string_view text);
std::string to_json(const AgentEntry& e);
std::string to_json(const std::vector<AgentEntry>& list);

// The cadence of a declarative agent.
enum class AgentCadenceTrigger : std::uint8_t { cron, interval, manual };
struct AgentCadence {
  AgentCadenceTrigger trigger = AgentCadenceTrigger::manual;
  std::string schedule;
  std::optional<std::string> timezone;  // written as null when absent
  std::string phrase;
};
std::string to_json(const AgentCadence& c);

}  // namespace gax_supervisor

GAX_JSON_DECLARE(gax_supervisor::RegistryStatus)
GAX_JSON_DECLARE(gax_supervisor::AgentEntry)
GAX_JSON_DECLARE(gax_supervisor::AgentCadenceTrigger)
GAX_JSON_DECLARE(gax_supervisor::AgentCadence)
