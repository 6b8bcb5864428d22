#include "gax_daemon_client/proxy/sync.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_SYNC_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)

}  // namespace gax_daemon_client::proxy
