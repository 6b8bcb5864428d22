#include "gax_daemon_client/proxy/agents.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_HOST_JSON_PROXIES(GAX_PROXY_DEFINE_JSON)
GAX_AGENTS_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_AGENTS_BLANK_PROXIES(GAX_PROXY_DEFINE_PASS_BLANK)

Proxy<std::string> proxy_host_agents(Client client) {
  return proxy_host_call(std::move(client), "host.agents", boost::json::object());
}
Proxy<std::string> proxy_host_devices(Client client) {
  return proxy_host_call(std::move(client), "host.devices", boost::json::object());
}
Proxy<std::string> proxy_host_approvals(Client client) {
  return proxy_host_call(std::move(client), "host.approvals", boost::json::object());
}
Proxy<std::string> proxy_host_events(Client client, std::optional<std::uint64_t> limit) {
  boost::json::object params;
  if (limit) params["limit"] = *limit;
  return proxy_host_call(std::move(client), "host.events", std::move(params));
}

}  // namespace gax_daemon_client::proxy
