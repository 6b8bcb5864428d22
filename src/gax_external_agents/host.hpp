// What the external-agent subsystem takes from the process: environment lookup, the clock, process
// spawning, the system's temporary directory, and the process-wide health cache. The module builds
// it from its services; tests build it from a map of variables, a manual clock and a temporary
// directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace gax_home {
class Env;
}
namespace gax_base {
class Clock;
}
namespace gax_services {
class ProcessSpawner;
struct Services;
}  // namespace gax_services

namespace gax_external_agents {

namespace health {
class HealthCache;
}

struct Host {
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<gax_services::ProcessSpawner> processes;
  std::filesystem::path temp_dir;
  std::shared_ptr<health::HealthCache> health_cache;

  // Whole seconds of the wall clock since the Unix epoch; 0 before it.
  std::uint64_t now_secs() const;
  // HOME when set (even empty), else USERPROFILE when set.
  std::optional<std::filesystem::path> home_dir() const;
};

// From the module's services, with the system temporary directory and the process-wide cache.
Host host_from(const gax_services::Services& services);

// The environment of every agent child and probe: the variables of an allow-list (the basics of a
// login session, locale, proxies and certificates, the chain guard's, and the agents' own
// configuration and provider keys) taken from the host environment; nothing else of the host's,
// so the host's other secrets stay out of the agents.
std::map<std::string, std::string> child_environment(const gax_home::Env& env);

}  // namespace gax_external_agents
