#include "gax_daemon_client/errors.hpp"

namespace gax_daemon_client {

std::string DaemonRpcError::display() const { return std::to_string(code) + " " + message; }

std::string DaemonCallError::display() const { return is_rpc() ? rpc_error().display() : transport_text(); }

}  // namespace gax_daemon_client
