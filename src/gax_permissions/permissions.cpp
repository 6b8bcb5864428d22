#include "gax_permissions/permissions.hpp"

#include "gax_json/record.hpp"
#include "gax_permissions/backend/internal/linux.hpp"

namespace gax_permissions {
namespace {

constexpr std::string_view kDomainNames[] = {"browser",        "contacts",   "calendar", "mail",       "accessibility",
                                             "screen_capture", "automation", "camera",   "microphone", "health_read"};

}  // namespace

std::string_view to_string(Domain domain) { return kDomainNames[static_cast<int>(domain)]; }

std::optional<Domain> domain_from_str(std::string_view text) {
  for (int i = 0; i < 10; ++i) {
    if (kDomainNames[i] == text) return static_cast<Domain>(i);
  }
  return std::nullopt;
}

std::string_view to_string(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::not_determined: return "not_determined";
    case PermissionStatus::restricted: return "restricted";
    case PermissionStatus::not_applicable: return "not_applicable";
    case PermissionStatus::restart_required: return "restart_required";
    case PermissionStatus::signature_changed: return "signature_changed";
  }
  return "not_determined";
}

std::string PermissionError::message() const {
  return (kind == PermissionErrorKind::unavailable ? "permission subsystem unavailable: " : "backend error: ") + text;
}

std::vector<Domain> domains() {
  std::vector<Domain> out;
  for (int i = 0; i < 10; ++i) out.push_back(static_cast<Domain>(i));
  return out;
}

std::expected<PermissionStatus, PermissionError> status_with(Domain domain, const gax_home::Env& env,
                                                             std::optional<std::string_view>) {
  return backend::linux_backend::status_with(domain, backend::linux_backend::Probes::from(env));
}

std::expected<PermissionStatus, PermissionError> request_with(Domain domain, const gax_home::Env& env,
                                                              std::optional<std::string_view> target_bundle_id) {
  return status_with(domain, env, target_bundle_id);
}

PermissionExplanation explanation_for(Domain domain, PermissionStatus state) {
  PermissionExplanation e{domain, state, {}, std::nullopt};
  if (state == PermissionStatus::granted) {
    e.message = "Granted.";
  } else if (state == PermissionStatus::not_applicable) {
    e.message =
        "Not applicable on Linux \u2014 no OS-level permission registry for this domain. Access is governed by file "
        "perms, DE settings, or app-specific config.";
  } else if (domain == Domain::browser) {
    e.message = "No Chrome/Chromium binary found.";
    e.fix = "Install google-chrome, chromium, or chromium-browser via your package manager.";
  } else if (domain == Domain::screen_capture) {
    e.message = "Screen capture requires a graphical session.";
    e.fix = "Run under X11 or Wayland with xdg-desktop-portal available.";
  } else if (domain == Domain::camera) {
    e.message = "Camera device /dev/video0 is not readable by the current user.";
    e.fix = "Add your user to the 'video' group and re-login, or ensure a camera is connected.";
  } else if (domain == Domain::microphone) {
    e.message = "Audio device /dev/snd is not accessible.";
    e.fix = "Add your user to the 'audio' group and re-login, and check that PulseAudio/PipeWire is running.";
  } else {
    // The Linux back end reports these domains as not applicable; kept for other states.
    e.message =
        "Not applicable on Linux \u2014 no OS-level permission registry for this domain. Access is governed by file "
        "perms, DE settings, or app-specific config.";
  }
  return e;
}

std::expected<PermissionExplanation, PermissionError> explain_with(Domain domain, const gax_home::Env& env,
                                                                   std::optional<std::string_view> target_bundle_id) {
  auto status = status_with(domain, env, target_bundle_id);
  if (!status) return std::unexpected(std::move(status.error()));
  return explanation_for(domain, *status);
}

}  // namespace gax_permissions

using gax_json::field;
using gax_permissions::Domain;
using gax_permissions::PermissionExplanation;
using gax_permissions::PermissionStatus;

GAX_JSON_ENUM(gax_permissions::Domain, "Domain", (Domain::browser, "browser"), (Domain::contacts, "contacts"),
              (Domain::calendar, "calendar"), (Domain::mail, "mail"), (Domain::accessibility, "accessibility"),
              (Domain::screen_capture, "screen_capture"), (Domain::automation, "automation"),
              (Domain::camera, "camera"), (Domain::microphone, "microphone"), (Domain::health_read, "health_read"))
GAX_JSON_ENUM(gax_permissions::PermissionStatus, "PermissionStatus", (PermissionStatus::granted, "granted"),
              (PermissionStatus::denied, "denied"), (PermissionStatus::not_determined, "not_determined"),
              (PermissionStatus::restricted, "restricted"), (PermissionStatus::not_applicable, "not_applicable"),
              (PermissionStatus::restart_required, "restart_required"),
              (PermissionStatus::signature_changed, "signature_changed"))
GAX_JSON_RECORD(gax_permissions::PermissionExplanation, "PermissionExplanation",
                field("domain", &PermissionExplanation::domain), field("state", &PermissionExplanation::state),
                field("message", &PermissionExplanation::message),
                field("fix", &PermissionExplanation::fix).write_null())
