// The records through which the runtime knows the external coding agents installed on the machine:
// the fixed facts of the four supported agents, one detected agent, one health check, and their
// compact JSON forms.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_external_agents {

namespace types {

enum class AdapterId { claude_code, codex, gemini, mini_swe_agent };

// Exact, case-sensitive: "claude-code", "codex", "gemini", "mini-swe-agent".
std::optional<AdapterId> adapter_from_wire(std::string_view id);
std::string_view wire_id(AdapterId id);
std::string_view display_name(AdapterId id);

enum class AuthKind { subscription, api_key, unknown, unauthenticated };
std::string_view auth_kind_text(AuthKind k);

struct Capabilities {
  bool tool_use = false, mcp = false, hooks = false, sessions = false, streaming = false, images = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
Capabilities capabilities_of(AdapterId id);

// Whether a detected agent can run: runnable, or unusable with why and when that was found.
struct ExecutableStatus {
  bool runnable = true;
  std::string reason{};
  std::uint64_t checked_at = 0;
};

}  // namespace types

namespace health {

enum class HealthStatus { ready, not_configured, expired, network_error, unknown, not_executable };
std::string_view status_text(HealthStatus s);

struct ExternalAgentHealth {
  std::string id;
  HealthStatus status = HealthStatus::unknown;
  boost::json::value details = boost::json::object();
  std::optional<std::string> reason{};
  std::uint64_t checked_at = 0;
};

}  // namespace health

namespace types {

struct ExternalAgentSpec {
  std::string id;
  std::string display_name;
  std::string binary_path;  // as found (bytes of the path, not canonicalised)
  std::optional<std::string> version{};
  AuthKind auth_kind = AuthKind::unknown;
  Capabilities capabilities{};
  std::uint64_t detected_at = 0;
  std::optional<health::ExternalAgentHealth> health{};
  ExecutableStatus execution{};
};

// Unusable execution, or an attached health record saying not_executable.
bool is_not_executable(const ExternalAgentSpec& spec);

// Compact JSON. A binary path that is not UTF-8 cannot be written: "path contains invalid UTF-8
// characters".
std::string to_json(const health::ExternalAgentHealth& h);
std::string to_json(const std::vector<health::ExternalAgentHealth>& list);
std::expected<std::string, std::string> to_json(const ExternalAgentSpec& spec);
std::expected<std::string, std::string> to_json(const std::vector<ExternalAgentSpec>& list);

}  // namespace types

}  // namespace gax_external_agents

GAX_JSON_DECLARE(gax_external_agents::types::Capabilities)
GAX_JSON_DECLARE(gax_external_agents::health::HealthStatus)
GAX_JSON_DECLARE(gax_external_agents::health::ExternalAgentHealth)
