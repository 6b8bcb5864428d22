/*
 * Renders call failures as text: a daemon error as code and message, so code 7 with "busy" reads
 * "7 busy", others unchanged.
 */
#include "gax_daemon_client/errors.hpp"

#include "gax_json/value.hpp"

namespace gax_daemon_client {

std::string DaemonRpcError::display() const { return std::to_string(code) + " " + message; }

std::optional<std::string> DaemonRpcError::data_json() const {
  if (!data || data->is_null()) return std::nullopt;
  return gax_json::write(*data);
}

std::string DaemonCallError::display() const { return is_rpc() ? rpc_error().display() : transport_text(); }

}  // namespace gax_daemon_client
