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
#define GAX_FORWARD_PROXIES(X)                        \
  X(coder_start, "coder.start")                       \
  X(coder_list, "coder.list")                         \
  X(coder_get, "coder.get")                           \
  X(coder_watch, "coder.watch")                       \
  X(coder_unwatch, "coder.unwatch")                   \
  X(coder_cancel, "coder.cancel")                     \
  X(coder_respond, "coder.respond")                   \
  X(coder_approve_merge, "coder.approve_merge")       \
  X(coder_refresh_review, "coder.refresh_review")     \
  X(coder_revise_contract, "coder.revise_contract")   \
  X(coder_confirm_contract, "coder.confirm_contract")

#define GAX_PROXY_DECLARE_BUILT(name, method)                                                            \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client, \
                                                              ::gax_daemon_client::Json params);
#define GAX_PROXY_DEFINE_BUILT(name, method)                                                                         \
  ::gax_daemon_client::proxy::Proxy<std::string> proxy_##name(::gax_daemon_client::proxy::Client client,             \
                                                              ::gax_daemon_client::Json params) {             \
    static constexpr ::gax_daemon_client::proxy::Row row{method, ::gax_daemon_client::proxy::Path::call, {}, "{}"}; \
    return ::gax_daemon_client::proxy::with_params(std::move(client), row, std::move(params));                      \
  }

namespace gax_daemon_client::proxy {

GAX_FORWARD_PROXIES(GAX_PROXY_DECLARE_BUILT)

}  // namespace gax_daemon_client::proxy
