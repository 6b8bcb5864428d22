// Module functions of the heartbeat registry of self-registered agents (GIL held; every failure a
// RuntimeError).
#include <optional>
#include <string>

#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_supervisor/registry.hpp"

namespace gax_runtime {

namespace b = binding;
namespace sv = gax_supervisor;

namespace {
sv::AgentRegistry open_registry(const std::optional<std::string>& path) {
  auto reg = path ? sv::AgentRegistry::open(*path, services().clock)
                  : sv::AgentRegistry::user_default(*services().env, services().clock);
  if (!reg) throw b::runtime_error(reg.error().message());
  return std::move(*reg);
}
template <class T>
T registry_or_raise(std::expected<T, sv::RegistryError> r) {
  if (!r) throw b::runtime_error(r.error().message());
  return std::move(*r);
}
}  // namespace

PyObject* py_register_agent(b::Call& c) {
  auto entry = sv::agent_entry_from_json(c.text(0));
  if (!entry) throw b::runtime_error(gax_json::invalid_json("AgentEntry", entry.error()));
  auto reg = open_registry(c.opt_text(1));
  if (auto r = reg.register_entry(*entry); !r) throw b::runtime_error(r.error().message());
  return b::str("null");
}

PyObject* py_agent_heartbeat(b::Call& c) {
  auto reg = open_registry(c.opt_text(1));
  const bool refreshed = registry_or_raise(reg.heartbeat(c.text(0)));
  return b::str(refreshed ? R"({"refreshed":true})" : R"({"refreshed":false})");
}

PyObject* py_unregister_agent(b::Call& c) {
  auto reg = open_registry(c.opt_text(1));
  if (auto r = reg.unregister(c.text(0)); !r) throw b::runtime_error(r.error().message());
  return b::str("null");
}

PyObject* py_list_agents(b::Call& c) {
  auto reg = open_registry(c.opt_text(0));
  return b::str(sv::to_json(registry_or_raise(reg.list())));
}

PyObject* py_reap_stale_agents(b::Call& c) {
  auto reg = open_registry(c.opt_text(1));
  return b::str(gax_json::to_string(registry_or_raise(reg.reap_stale(c.u64(0)))));
}

}  // namespace gax_runtime
