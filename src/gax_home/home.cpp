#include "gax_home/home.hpp"

#include "gax_base/unicode.hpp"

namespace gax_home {
namespace {

// A home directory must be an absolute path; an empty or relative one would silently put the
// product home under whatever directory the process happens to run in.
bool usable_home(const std::optional<std::string>& home) { return home && !home->empty() && home->front() == '/'; }

}  // namespace

bool is_blank(std::string_view value) { return gax_base::is_blank(value); }

std::optional<std::filesystem::path> from_env_value(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

namespace {

// GAX_HOME is held to the rule of HOME: a relative value would put the
// product home (tokens, journals, secrets) under whatever directory the
// process runs in, so it is ignored like a blank one.
std::optional<std::filesystem::path> usable_override(const std::optional<std::string>& value) {
  auto p = from_env_value(value);
  if (!p || !p->is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> override_root(const Env& env) { return usable_override(env.get("GAX_HOME")); }

std::optional<std::filesystem::path> resolve(const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& home) {
  if (auto p = usable_override(override_value)) return p;
  if (usable_home(home)) return std::filesystem::path(*home) / ".gax";
  return std::nullopt;
}

std::optional<std::filesystem::path> root(const Env& env) {
  std::optional<std::string> home = env.get("HOME");
  if (!usable_home(home)) home = env.get("USERPROFILE");
  return resolve(env.get("GAX_HOME"), home);
}

std::filesystem::path root_or_relative(const Env& env) {
  if (auto p = root(env)) return *p;
  return std::filesystem::path(".gax");
}

}  // namespace gax_home
