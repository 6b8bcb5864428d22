#include "gax_home/home.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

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

std::filesystem::path resolve_links(const std::filesystem::path& configured) {
  if (!configured.is_absolute()) return configured;
  // The longest part of the path that exists is resolved by the kernel; the rest (folders the
  // product will make) is kept as written.
  std::vector<std::filesystem::path> parts(configured.begin(), configured.end());
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    std::filesystem::path prefix;
    for (std::size_t i = 0; i < keep; ++i) prefix /= parts[i];
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (!real) continue;
    std::filesystem::path out(real.get());
    for (std::size_t i = keep; i < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == ".") continue;
      out /= parts[i];
    }
    return out;
  }
  return configured;
}

std::optional<std::filesystem::path> override_root(const Env& env) {
  auto p = usable_override(env.get("GAX_HOME"));
  if (!p) return std::nullopt;
  return resolve_links(*p);
}

std::optional<std::filesystem::path> resolve(const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& home) {
  if (auto p = usable_override(override_value)) return p;
  if (usable_home(home)) return std::filesystem::path(*home) / ".gax";
  return std::nullopt;
}

std::optional<std::filesystem::path> root(const Env& env) {
  std::optional<std::string> home = env.get("HOME");
  if (!usable_home(home)) home = env.get("USERPROFILE");
  auto p = resolve(env.get("GAX_HOME"), home);
  if (!p) return std::nullopt;
  return resolve_links(*p);
}

std::filesystem::path root_or_relative(const Env& env) {
  if (auto p = root(env)) return *p;
  return std::filesystem::path(".gax");
}

}  // namespace gax_home
