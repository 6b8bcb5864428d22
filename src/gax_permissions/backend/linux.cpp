#include "gax_permissions/backend/internal/linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "gax_base/unicode.hpp"

namespace gax_permissions::backend::linux_backend {
namespace {

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

PermissionStatus device_status(const std::string& path) {
  if (!exists_following_links(path)) return PermissionStatus::denied;
  // O_NONBLOCK: a device that would block on open must not hang the query.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PermissionStatus::denied;
  ::close(fd);
  return PermissionStatus::granted;
}

PermissionStatus browser_status(const Probes& probes) {
  const auto path = probes.getenv ? probes.getenv("PATH") : std::nullopt;
  if (!path) return PermissionStatus::denied;
  static constexpr std::string_view kBrowsers[] = {"google-chrome", "chromium", "chromium-browser", "microsoft-edge"};
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    for (std::string_view name : kBrowsers) {
      // An empty entry stands for the current directory.
      std::string candidate = entry.empty() ? std::string(name) : std::string(entry) + "/" + std::string(name);
      if (exists_following_links(candidate)) return PermissionStatus::granted;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return PermissionStatus::denied;
}

}  // namespace

Probes Probes::from(const gax_home::Env& env) {
  Probes p;
  p.getenv = [&env](const char* name) -> std::optional<std::string> {
    auto v = env.get(name);
    if (!v || !gax_base::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  return p;
}

PermissionStatus status_with(Domain domain, const Probes& probes) {
  switch (domain) {
    case Domain::browser: return browser_status(probes);
    case Domain::screen_capture: {
      if (probes.getenv && (probes.getenv("WAYLAND_DISPLAY") || probes.getenv("DISPLAY"))) {
        return PermissionStatus::granted;
      }
      return PermissionStatus::denied;
    }
    case Domain::camera: return device_status(probes.video_device);
    case Domain::microphone: return device_status(probes.audio_device);
    case Domain::contacts:
    case Domain::calendar:
    case Domain::mail:
    case Domain::accessibility:
    case Domain::automation:
    case Domain::health_read: return PermissionStatus::not_applicable;
  }
  return PermissionStatus::not_applicable;
}

}  // namespace gax_permissions::backend::linux_backend
