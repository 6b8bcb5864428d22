// Proxies of the daemon's state, event log, policy, permission-tier and
// replanning methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_STATE_PASS_PROXIES(X) \
  X(events_query, "events.query", call, "invalid events.query JSON: {}", "serialize events.query result: {}")

#define GAX_STATE_FIXED_PROXIES(X)                                                                      \
  X(events_chain_verify, "events.chain.verify", call, null, "serialize events.chain.verify result: {}") \
  X(events_cost_by_agent, "events.cost_by_agent", call, null, "serialize events.cost_by_agent result: {}")

namespace gax_daemon_client::proxy {

GAX_STATE_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_STATE_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)

// A state key's value as JSON text ("null" for a missing key).
Proxy<std::string> proxy_state_get(Client client, std::string key, std::optional<std::string> tenant);
Proxy<void> proxy_state_set(Client client, std::string key, std::string value_json, std::optional<std::string> tenant);
Proxy<Texts> proxy_state_keys(Client client, std::optional<std::string> tenant);
// The daemon's boolean answer; any other reply fails.
Proxy<bool> proxy_state_exists(Client client, std::string key, std::optional<std::string> tenant);
Proxy<std::string> proxy_state_snapshot(Client client, std::optional<std::string> tenant);
// The number of events, whole (never wrapped to 32 bits).
Proxy<std::uint64_t> proxy_events_count(Client client);
// With no policy the params are null; else {"policy": <policy>}.
Proxy<std::string> proxy_events_retention(Client client, std::optional<std::string> policy_json);
Proxy<void> proxy_events_chain_enable(Client client);
Proxy<void> proxy_policy_register(Client client, std::string params_json);
// The reply's `policies` as JSON text; "[]" when the reply has none.
Proxy<std::string> proxy_policy_list(Client client);
// The reply's `removed`, whole; 0 when absent or not a non-negative integer.
Proxy<std::uint64_t> proxy_policy_unregister(Client client, std::string name);
Proxy<std::string> proxy_permission_get_tier(Client client);
Proxy<std::string> proxy_permission_set_tier(Client client, std::string tier);
Proxy<void> proxy_replan_set_config(Client client, std::uint32_t max_replans, std::uint64_t delay_ms,
                                    bool verify_before_execute, bool replan_on_rejected);

}  // namespace gax_daemon_client::proxy
