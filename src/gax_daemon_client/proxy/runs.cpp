#include "gax_daemon_client/proxy/runs.hpp"

#include <boost/asio/awaitable.hpp>

namespace gax_daemon_client::proxy {

GAX_RUNS_JSON_PROXIES(GAX_PROXY_DEFINE_JSON)
GAX_RUNS_PASS_PROXIES(GAX_PROXY_DEFINE_PASS)
GAX_RUNS_FIXED_PROXIES(GAX_PROXY_DEFINE_FIXED)

}  // namespace gax_daemon_client::proxy
