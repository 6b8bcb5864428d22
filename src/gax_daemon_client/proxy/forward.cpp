#include "gax_daemon_client/proxy/forward.hpp"

#include "gax_async/runtime.hpp"

namespace gax_daemon_client::proxy {

GAX_FORWARD_PROXIES(GAX_PROXY_DEFINE_BUILT)

}  // namespace gax_daemon_client::proxy
