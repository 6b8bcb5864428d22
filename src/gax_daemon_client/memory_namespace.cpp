#include "gax_daemon_client/memory_namespace.hpp"

#include <mutex>

#include "gax_base/fork.hpp"
#include "gax_daemon_client/text.hpp"

namespace gax_daemon_client {
namespace {

gax_base::ForkSafeMutex& g_mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::optional<std::string>& g_override = *new std::optional<std::string>();

std::optional<std::string> trimmed_non_empty(const std::string& v) {
  if (!text::valid_utf8(v)) return std::nullopt;
  auto t = text::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> memory_namespace(const gax_home::Env& env) {
  {
    std::lock_guard lk(g_mu);
    if (g_override) return g_override;
  }
  auto raw = env.get("GAX_MEMORY_NAMESPACE");
  return raw ? trimmed_non_empty(*raw) : std::nullopt;
}

std::optional<std::string> set_memory_namespace(const std::optional<std::string>& value, const gax_home::Env& env) {
  auto next = value ? trimmed_non_empty(*value) : std::nullopt;
  {
    std::lock_guard lk(g_mu);
    g_override = std::move(next);
  }
  return memory_namespace(env);
}

}  // namespace gax_daemon_client
