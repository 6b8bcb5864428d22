#include "gax_daemon_client/proxy/forward.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_FORWARD_PROXIES(GAX_PROXY_DEFINE_BUILT)

}  // namespace gax_daemon_client::proxy
