// Where the hub cache is, how a repository's directory in it is named, and how the hub client and
// child processes are pointed at it. An environment variable set to the empty text counts as unset.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gax_home/env.hpp"

namespace gax_local::hf_cache {

// HOME when set, else the user database's home; only an absolute path.
std::optional<std::filesystem::path> home_dir(const gax_home::Env& env);
// Leading "~" or "~/" against `home`, then $NAME and ${NAME} references to non-empty variables.
std::filesystem::path expand(std::string_view text, const std::optional<std::filesystem::path>& home,
                             const gax_home::Env& env);
// Lexically absolute against the working directory; empty and absolute paths unchanged.
std::filesystem::path absolute(const std::filesystem::path& path);
std::filesystem::path resolve_home(const std::optional<std::filesystem::path>& home, const gax_home::Env& env);
std::filesystem::path hub_dir(const gax_home::Env& env);
// hub / "models--" + repo with every "/" replaced by "--".
std::filesystem::path repo_dir_in(const std::filesystem::path& hub, std::string_view repo);
std::filesystem::path repo_dir(const gax_home::Env& env, std::string_view repo);

// How the hub client is configured: cache, token (a secret: handed to the client only, never
// logged) and endpoint.
struct HubSettings {
  std::filesystem::path cache;
  std::optional<std::string> token;
  std::optional<std::string> endpoint;  // none: the public hub
};
HubSettings api(const gax_home::Env& env);

// The variable a child needs to use the same cache: ("HF_HUB_CACHE", hub_dir()).
std::pair<std::string, std::string> child_cache_variable(const gax_home::Env& env);

}  // namespace gax_local::hf_cache
