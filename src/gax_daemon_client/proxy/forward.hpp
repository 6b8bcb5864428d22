// Proxies of the daemon methods that GaxRuntime forwards with params it
// builds itself: coder sessions and discussions, declarative agents,
// discovery, projects, meetings, the maker's service, messaging channels and
// the assistant identity. Each takes the built params object and answers the
// whole result as compact JSON text (keys sorted at every depth).
#pragma once

#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

//   built-params row: (name, "method")
//     proxy_<name>(client, params) -> JSON text
#define GAX_FORWARD_PROXIES(X)                                   \
  X(coder_start, "coder.start")                                  \
  X(coder_list, "coder.list")                                    \
  X(coder_get, "coder.get")                                      \
  X(coder_watch, "coder.watch")                                  \
  X(coder_unwatch, "coder.unwatch")                              \
  X(coder_cancel, "coder.cancel")                                \
  X(coder_respond, "coder.respond")                              \
  X(coder_approve_merge, "coder.approve_merge")                  \
  X(coder_refresh_review, "coder.refresh_review")                \
  X(coder_revise_contract, "coder.revise_contract")              \
  X(coder_confirm_contract, "coder.confirm_contract")            \
  X(coder_discuss_start, "coder.discuss.start")                  \
  X(coder_discuss_list, "coder.discuss.list")                    \
  X(coder_discuss_send, "coder.discuss.send")                    \
  X(coder_discuss_close, "coder.discuss.close")                  \
  X(coder_discuss_promote, "coder.discuss.promote")              \
  X(declagents_list, "declagents.list")                          \
  X(declagents_get, "declagents.get")                            \
  X(declagents_remove, "declagents.remove")                      \
  X(declagents_revert, "declagents.revert")                      \
  X(declagents_run_scenarios, "declagents.run_scenarios")        \
  X(declagents_set_enabled, "declagents.set_enabled")            \
  X(declagents_routing_stats, "declagents.routing_stats")        \
  X(declagents_route, "declagents.route")                        \
  X(declagents_invoke, "declagents.invoke")                      \
  X(declagents_route_split, "declagents.route_split")            \
  X(discovery_report, "discovery.report")                        \
  X(discovery_resolve, "discovery.resolve")                      \
  X(discovery_route_compose, "discovery.route_compose")          \
  X(projects_create, "coder.projects.create")                    \
  X(projects_get, "coder.projects.get")                          \
  X(projects_list, "coder.projects.list")                        \
  X(meeting_start, "meeting.start")                              \
  X(meeting_stop, "meeting.stop")                                \
  X(meeting_get, "meeting.get")                                  \
  X(meeting_list, "meeting.list")                                \
  X(tindlow_capabilities, "tindlow.capabilities")                \
  X(tindlow_generate_document, "tindlow.m365.generate_document") \
  X(messaging_status, "messaging.status")                        \
  X(messaging_test_send, "messaging.test_send")                  \
  X(messaging_config_get, "messaging.config.get")                \
  X(messaging_config_set, "messaging.config.set")                \
  X(messaging_pairing_start, "messaging.pairing.start")          \
  X(messaging_pairing_status, "messaging.pairing.status")        \
  X(assistant_identity_get, "assistant.identity.get")            \
  X(assistant_identity_set, "assistant.identity.set")

#define GAX_PROXY_DECLARE_BUILT(name, method)                                                            \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client, \
                                                              ::gax_daemon_client::Json params);
#define GAX_PROXY_DEFINE_BUILT(name, method)                                                                        \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client,            \
                                                              ::gax_daemon_client::Json params) {                   \
    static constexpr ::gax_daemon_client::proxy::Row row{method, ::gax_daemon_client::proxy::Path::call, {}, "{}"}; \
    return ::gax_daemon_client::proxy::with_params(std::move(client), row, std::move(params));                      \
  }

namespace gax_daemon_client::proxy {

GAX_FORWARD_PROXIES(GAX_PROXY_DECLARE_BUILT)

}  // namespace gax_daemon_client::proxy
