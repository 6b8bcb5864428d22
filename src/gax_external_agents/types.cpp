#include "gax_external_agents/types.hpp"

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

using gax_external_agents::health::ExternalAgentHealth;
using gax_external_agents::health::HealthStatus;
using gax_external_agents::types::Capabilities;
using gax_json::field;

GAX_JSON_RECORD(Capabilities, "Capabilities", field("tool_use", &Capabilities::tool_use),
                field("mcp", &Capabilities::mcp), field("hooks", &Capabilities::hooks),
                field("sessions", &Capabilities::sessions), field("streaming", &Capabilities::streaming),
                field("images", &Capabilities::images))
// The names of health::status_text.
GAX_JSON_ENUM(HealthStatus, "HealthStatus", (HealthStatus::ready, "ready"),
              (HealthStatus::not_configured, "not_configured"), (HealthStatus::expired, "expired"),
              (HealthStatus::network_error, "network_error"), (HealthStatus::unknown, "unknown"),
              (HealthStatus::not_executable, "not_executable"))
// The details are written with their object members in byte order of their keys.
GAX_JSON_RECORD(ExternalAgentHealth, "ExternalAgentHealth", field("id", &ExternalAgentHealth::id),
                field("status", &ExternalAgentHealth::status), field("details", &ExternalAgentHealth::details),
                field("reason", &ExternalAgentHealth::reason), field("checked_at", &ExternalAgentHealth::checked_at))

namespace gax_external_agents {

namespace types {

std::optional<AdapterId> adapter_from_wire(std::string_view id) {
  if (id == "claude-code") return AdapterId::claude_code;
  if (id == "codex") return AdapterId::codex;
  if (id == "gemini") return AdapterId::gemini;
  if (id == "mini-swe-agent") return AdapterId::mini_swe_agent;
  return std::nullopt;
}

std::string_view wire_id(AdapterId id) {
  switch (id) {
    case AdapterId::claude_code: return "claude-code";
    case AdapterId::codex: return "codex";
    case AdapterId::gemini: return "gemini";
    case AdapterId::mini_swe_agent: return "mini-swe-agent";
  }
  return "";
}

std::string_view display_name(AdapterId id) {
  switch (id) {
    case AdapterId::claude_code: return "Claude Code";
    case AdapterId::codex: return "Codex CLI";
    case AdapterId::gemini: return "Gemini CLI";
    case AdapterId::mini_swe_agent: return "mini-swe-agent (baseline)";
  }
  return "";
}

std::string_view auth_kind_text(AuthKind k) {
  switch (k) {
    case AuthKind::subscription: return "subscription";
    case AuthKind::api_key: return "api_key";
    case AuthKind::unknown: return "unknown";
    case AuthKind::unauthenticated: return "unauthenticated";
  }
  return "unknown";
}

Capabilities capabilities_of(AdapterId id) {
  switch (id) {
    case AdapterId::claude_code: return {true, true, true, true, true, true};
    case AdapterId::codex:
    case AdapterId::gemini: return {true, false, false, true, true, true};
    case AdapterId::mini_swe_agent: return {true, false, false, false, false, false};
  }
  return {};
}

bool is_not_executable(const ExternalAgentSpec& spec) {
  if (!spec.execution.runnable) return true;
  return spec.health && spec.health->status == health::HealthStatus::not_executable;
}

namespace {

std::expected<void, std::string> write_spec(gax_json::Writer& w, const ExternalAgentSpec& s) {
  if (!gax_base::is_valid_utf8(s.binary_path)) return std::unexpected("path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("display_name");
  w.string(s.display_name);
  w.key("binary_path");
  w.string(s.binary_path);
  if (s.version) {
    w.key("version");
    w.string(*s.version);
  }
  w.key("auth_kind");
  w.string(auth_kind_text(s.auth_kind));
  w.key("capabilities");
  gax_json::Codec<Capabilities>::write(w, s.capabilities);
  w.key("detected_at");
  w.u64(s.detected_at);
  if (s.health) {
    w.key("health");
    gax_json::Codec<ExternalAgentHealth>::write(w, *s.health);
  }
  w.key("execution");
  w.begin_object();
  w.key("state");
  if (s.execution.runnable) {
    w.string("runnable");
  } else {
    w.string("unusable");
    w.key("reason");
    w.string(s.execution.reason);
    w.key("checked_at");
    w.u64(s.execution.checked_at);
  }
  w.end_object();
  w.end_object();
  return {};
}

}  // namespace

std::string to_json(const health::ExternalAgentHealth& h) { return gax_json::to_string(h); }

std::string to_json(const std::vector<health::ExternalAgentHealth>& list) { return gax_json::to_string(list); }

std::expected<std::string, std::string> to_json(const ExternalAgentSpec& spec) {
  std::string out;
  gax_json::Writer w(out);
  if (auto r = write_spec(w, spec); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, std::string> to_json(const std::vector<ExternalAgentSpec>& list) {
  std::string out;
  gax_json::Writer w(out);
  w.begin_array();
  for (const auto& s : list) {
    if (auto r = write_spec(w, s); !r) return std::unexpected(r.error());
  }
  w.end_array();
  return out;
}

}  // namespace types

namespace health {

std::string_view status_text(HealthStatus s) {
  switch (s) {
    case HealthStatus::ready: return "ready";
    case HealthStatus::not_configured: return "not_configured";
    case HealthStatus::expired: return "expired";
    case HealthStatus::network_error: return "network_error";
    case HealthStatus::unknown: return "unknown";
    case HealthStatus::not_executable: return "not_executable";
  }
  return "unknown";
}

}  // namespace health

}  // namespace gax_external_agents
