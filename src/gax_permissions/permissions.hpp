// Whether the operating system lets the platform use a privacy-sensitive resource, and what the
// user can do about a refusal. Nothing is ever prompted or changed: a request reports the status
// exactly as a status query does.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_json/json.hpp"

namespace gax_permissions {

enum class Domain {
  browser,
  contacts,
  calendar,
  mail,
  accessibility,
  screen_capture,
  automation,
  camera,
  microphone,
  health_read
};

enum class PermissionStatus {
  granted,
  denied,
  not_determined,
  restricted,
  not_applicable,
  restart_required,
  signature_changed
};

std::string_view to_string(Domain domain);
std::optional<Domain> domain_from_str(std::string_view text);
std::string_view to_string(PermissionStatus status);

struct PermissionExplanation {
  Domain domain = Domain::browser;
  PermissionStatus state = PermissionStatus::not_applicable;
  std::string message;
  std::optional<std::string> fix;
};

enum class PermissionErrorKind { unavailable, backend };

struct PermissionError {
  PermissionErrorKind kind = PermissionErrorKind::backend;
  std::string text;
  // "permission subsystem unavailable: {text}" or "backend error: {text}".
  std::string message() const;
};

// The ten domains in their fixed order.
std::vector<Domain> domains();

// The probes read the environment variables they need (PATH, DISPLAY, WAYLAND_DISPLAY) from `env`.
// The target bundle id is ignored on Linux.
std::expected<PermissionStatus, PermissionError> status_with(Domain domain, const gax_home::Env& env,
                                                             std::optional<std::string_view> target_bundle_id = {});
// Identical to status_with; never prompts.
std::expected<PermissionStatus, PermissionError> request_with(Domain domain, const gax_home::Env& env,
                                                              std::optional<std::string_view> target_bundle_id = {});
std::expected<PermissionExplanation, PermissionError> explain_with(
    Domain domain, const gax_home::Env& env, std::optional<std::string_view> target_bundle_id = {});

// The explanation of a known state (what explain_with adds to the status).
PermissionExplanation explanation_for(Domain domain, PermissionStatus state);

}  // namespace gax_permissions

GAX_JSON_DECLARE(gax_permissions::Domain)
GAX_JSON_DECLARE(gax_permissions::PermissionStatus)
GAX_JSON_DECLARE(gax_permissions::PermissionExplanation)
