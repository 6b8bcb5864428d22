// Linux has no permission registry: the back end probes the machine (executables on the search
// path, a graphical session, device files) and reports the other domains as not applicable.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "gax_permissions/permissions.hpp"

namespace gax_permissions::backend::linux_backend {

// What the probes read, replaceable in tests.
struct Probes {
  // An environment variable, or nothing when unset (or not valid UTF-8).
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::string video_device = "/dev/video0";
  std::string audio_device = "/dev/snd";

  // Variables read from `env`, which must outlive the probes; the real devices.
  static Probes from(const gax_home::Env& env);
};

// Never fails: every probe failure is "denied".
PermissionStatus status_with(Domain domain, const Probes& probes);

}  // namespace gax_permissions::backend::linux_backend

// Under GNU dialects "linux" is a predefined macro; the alias exists only where it is not.
#ifndef linux
namespace gax_permissions::backend {
namespace linux = linux_backend;
}
#endif
