// Sign-in and health of the external agents: the file-only sign-in probes that detection records,
// the fuller health checks (the agent's own status command, or its files and environment), and
// the process-wide cache that reuses a check for 29 seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_async/task.hpp"
#include "gax_external_agents/host.hpp"
#include "gax_external_agents/types.hpp"

namespace gax_external_agents {

namespace adapters {

// The sorted top-level key names of a JSON object file; none when unreadable or not an object.
std::optional<std::vector<std::string>> json_top_level_keys(const std::filesystem::path& p);

namespace claude_code {
types::AuthKind probe_auth(const std::filesystem::path& home);
}
namespace codex {
types::AuthKind probe_auth(const std::filesystem::path& home);
}
namespace gemini {
types::AuthKind probe_auth(const std::filesystem::path& home);
}
namespace mini_swe_agent {
std::filesystem::path global_env_file(const gax_home::Env& env, const std::filesystem::path& home);
std::vector<std::string> env_file_key_names(std::string_view text);
struct ProviderKeys {
  std::vector<std::string> from_environment;
  std::vector<std::string> in_env_file;
};
ProviderKeys resolvable_provider_keys(const gax_home::Env& env, const std::filesystem::path& home);
types::AuthKind probe_auth(const gax_home::Env& env, const std::filesystem::path& home);
}  // namespace mini_swe_agent

}  // namespace adapters

namespace health {

class HealthCache {
 public:
  gax_async::Mutex mutex;
  std::map<std::string, ExternalAgentHealth> entries;
};
std::shared_ptr<HealthCache> process_cache();

inline constexpr std::uint64_t kFreshSecs = 29;

ExternalAgentHealth base_health(const Host& host, types::AdapterId id);

struct StatusOutput {
  int exit_code = 0;  // -1 for a signal
  std::string out;
  std::string err;
};
// The binary with `args`, 5 seconds at most: its output, or "spawn failed: …", "timed out",
// "wait failed: …".
gax_async::Task<std::expected<StatusOutput, std::string>> run_status_probe(Host host, std::string binary,
                                                                           std::vector<std::string> args);

// The adapter's health check (never fails: problems are a status and a reason).
gax_async::Task<ExternalAgentHealth> health_check(Host host, types::AdapterId id, std::string binary);

// From the cache when fresh (unless forced), else a fresh check, stored.
gax_async::Task<ExternalAgentHealth> check_one_inner(Host host, types::AdapterId id, std::string binary, bool force);
gax_async::Task<std::vector<ExternalAgentHealth>> check_all(Host host, std::vector<types::ExternalAgentSpec> specs,
                                                            bool force);

}  // namespace health

}  // namespace gax_external_agents
