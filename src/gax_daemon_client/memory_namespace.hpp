// The process-wide memory namespace announced in `session.auth`.
#pragma once

#include <optional>
#include <string>

#include "gax_home/env.hpp"

namespace gax_daemon_client {

// The override when set, else GAX_MEMORY_NAMESPACE trimmed (none when blank).
std::optional<std::string> memory_namespace(const gax_home::Env& env);

// Sets (trimmed) or clears (none or blank) the override; returns the effective namespace.
std::optional<std::string> set_memory_namespace(const std::optional<std::string>& value, const gax_home::Env& env);

}  // namespace gax_daemon_client
