// Proxies of the daemon's memory methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_MEMORY_PASS_PROXIES(X)                                                                                    \
  X(memory_admission_table, "memory.admission_table", call, "invalid memory.admission_table request: {}",             \
    "serialize memory.admission_table result: {}")                                                                    \
  X(memory_set_admission_table, "memory.set_admission_table", call, "invalid memory.set_admission_table request: {}", \
    "serialize memory.set_admission_table result: {}")

// Three of these name the method without its "memory." prefix.
#define GAX_MEMORY_FIXED_PROXIES(X)                                                           \
  X(memory_consolidate, "memory.consolidate", call, null, "serialize consolidate result: {}") \
  X(memory_utility_get, "memory.utility_get", call, null, "serialize utility_get result: {}")

#define GAX_MEMORY_JSON_PROXIES(X)                  \
  X(memory_delete, "memory.delete")                 \
  X(memory_evaluate, "memory.evaluate")             \
  X(memory_maintain, "memory.maintain")             \
  X(memory_intervene, "memory.intervene")           \
  X(memory_update_status, "memory.update_status")   \
  X(memory_save_knowledge, "memory.save_knowledge") \
  X(memory_save_procedural, "memory.save_procedural")

namespace gax_daemon_client::proxy {

GAX_MEMORY_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_MEMORY_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)
GAX_MEMORY_JSON_PROXIES(GAX_PROXY_DECLARE_JSON)

// The new fact's id, the full unsigned 64-bit value.
Proxy<std::uint64_t> proxy_memory_add_fact(Client client, std::string subject, std::string body,
                                           std::optional<std::string> kind, std::optional<double> confidence,
                                           std::optional<std::string> fact_id, std::optional<Texts> tags,
                                           std::optional<std::string> source);
// Counts come back whole (up to 2^64-1) or fail; they never wrap.
Proxy<std::uint64_t> proxy_memory_fact_count(Client client);
Proxy<std::uint64_t> proxy_memory_load(Client client, std::string path);
Proxy<std::uint64_t> proxy_memory_persist(Client client, std::string path);
Proxy<std::string> proxy_memory_query(Client client, std::string query, std::optional<std::uint32_t> k);
// The context text; any reply that is not a string gives the empty text.
Proxy<std::string> proxy_memory_build_context(Client client, std::string query);
Proxy<std::string> proxy_memory_build_context_fast(Client client, std::string query,
                                                   std::optional<std::uint32_t> model_context_window);
Proxy<std::string> proxy_memory_utility_set(Client client, double utility_weight,
                                            std::optional<double> utility_exploration);

}  // namespace gax_daemon_client::proxy
