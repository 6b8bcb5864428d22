// Where the per-user product home is: GAX_HOME when it is an absolute path, else "<HOME>/.gax".
// A blank or relative GAX_HOME is ignored, as an empty or relative HOME is.
// The environment is read and the links on the way to the home resolved; nothing is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gax_home/env.hpp"

namespace gax_home {

// True when the value is valid UTF-8 made only of Unicode white space (the empty value
// included). Text that is not valid UTF-8 is never blank.
bool is_blank(std::string_view value);

// The path made of the value, unchanged (not trimmed), or none when it is absent or blank.
std::optional<std::filesystem::path> from_env_value(const std::optional<std::string>& value);

// The configured root with the symbolic links on its way resolved, once: the longest part of it
// that exists is replaced by its real path and the rest kept as written. The product's own files
// below the root are walked without following links, so a home reached through a link (GAX_HOME
// naming one, or a folder on its path such as a linked /home) must be resolved here, where the
// user configured it. A relative path is returned unchanged.
std::filesystem::path resolve_links(const std::filesystem::path& configured);

// GAX_HOME when set to an absolute path, links resolved. HOME plays no part.
std::optional<std::filesystem::path> override_root(const Env& env = process_env());

// The product home from an override value and a home directory value: the override when it is
// an absolute path, else the home directory joined with ".gax". A home directory that is empty or not
// absolute is ignored (never resolved against the working directory): the result is then none.
std::optional<std::filesystem::path> resolve(const std::optional<std::string>& override_value,
                                             const std::optional<std::string>& home);

// The product home from the environment: GAX_HOME, else HOME, else USERPROFILE (consulted when
// HOME is unset, empty or relative; it must be absolute too), links resolved (resolve_links).
// None when nothing usable is set.
std::optional<std::filesystem::path> root(const Env& env = process_env());

// root(), or the relative path ".gax" when root() gives none.
std::filesystem::path root_or_relative(const Env& env = process_env());

}  // namespace gax_home
