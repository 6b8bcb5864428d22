// Proxies of the daemon's host registry, agent messaging and supervision methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

// The host writes: the caller's JSON text through call_json.
#define GAX_HOST_JSON_PROXIES(X)                    \
  X(host_notify, "host.notify")                     \
  X(host_set_status, "host.set_status")             \
  X(host_register_agent, "host.register_agent")     \
  X(host_unregister_agent, "host.unregister_agent") \
  X(host_register_device, "host.register_device")   \
  X(host_update_device, "host.update_device")       \
  X(host_request_approval, "host.request_approval") \
  X(host_resolve_approval, "host.resolve_approval")

// The daemon serves the operator's queue of held peer messages to the host
// alone, so those two rows carry host-management authority.
#define GAX_AGENTS_PASS_PROXIES(X)                                                                                   \
  X(agents_message, "agents.message", call, "invalid agents.message request: {}",                                    \
    "serialize agents.message result: {}")                                                                           \
  X(agents_message_approve, "agents.message.approve", host_management, "invalid agents.message.approve request: {}", \
    "serialize agents.message.approve result: {}")                                                                   \
  X(supervision_subscribe, "supervision.subscribe", call, "invalid supervision.subscribe request: {}",               \
    "serialize supervision.subscribe result: {}")                                                                    \
  X(supervision_unsubscribe, "supervision.unsubscribe", call, "invalid supervision.unsubscribe request: {}",         \
    "serialize supervision.unsubscribe result: {}")                                                                  \
  X(supervision_pending, "supervision.pending", call, "invalid supervision.pending request: {}",                     \
    "serialize supervision.pending result: {}")                                                                      \
  X(supervision_decide, "supervision.decide", call, "invalid supervision.decide request: {}",                        \
    "serialize supervision.decide result: {}")

// Listings: a request of white space alone asks with the empty object.
#define GAX_AGENTS_BLANK_PROXIES(X)                                                                                  \
  X(agents_peers, "agents.peers", call, "invalid agents.peers request: {}", "serialize agents.peers result: {}")     \
  X(agents_message_pending, "agents.message.pending", host_management, "invalid agents.message.pending request: {}", \
    "serialize agents.message.pending result: {}")

namespace gax_daemon_client::proxy {

GAX_HOST_JSON_PROXIES(GAX_PROXY_DECLARE_JSON)
GAX_AGENTS_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_AGENTS_BLANK_PROXIES(GAX_PROXY_DECLARE_PASS)

// Host registry snapshots, through proxy_host_call with the empty object.
Proxy<std::string> proxy_host_agents(Client client);
Proxy<std::string> proxy_host_devices(Client client);
Proxy<std::string> proxy_host_approvals(Client client);
// The host event feed; {"limit": n} only when a limit is given.
Proxy<std::string> proxy_host_events(Client client, std::optional<std::uint64_t> limit);

}  // namespace gax_daemon_client::proxy
