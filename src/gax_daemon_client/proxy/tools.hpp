// Proxies of the daemon's tool, verification and server methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_TOOLS_JSON_PROXIES(X) X(verify, "verify")

namespace gax_daemon_client::proxy {

GAX_TOOLS_JSON_PROXIES(GAX_PROXY_DECLARE_JSON)

// The reply's `tools` as JSON text; "[]" when the reply has none.
Proxy<std::string> proxy_tools_list(Client client);
// No value for a null reply (an unknown or fully consumed handle).
Proxy<std::optional<std::string>> proxy_tools_poll(Client client, std::string handle);
// The reply's boolean `cancelled`.
Proxy<bool> proxy_tools_cancel(Client client, std::string handle);
// Registers a tool by name alone; the params are a one-element array.
Proxy<void> proxy_tools_register(Client client, std::string name);
// Registers a tool by its full schema (any JSON value), wrapped the same way.
Proxy<void> proxy_tools_register_schema(Client client, std::string schema_json);
// The reply's `removed`, whole; 0 when absent or not a non-negative integer.
Proxy<std::uint64_t> proxy_tools_unregister(Client client, std::string name);
Proxy<std::string> proxy_server_schema(Client client);
Proxy<void> proxy_register_agent_basics(Client client);

}  // namespace gax_daemon_client::proxy
