// The failures of a daemon call and of a daemon-to-client request handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace gax_daemon_client {

// An error reply of the daemon. Displayed as "<code> <message>".
struct DaemonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<boost::json::value> data;

  std::string display() const;
  // The data as compact JSON text, as Python's DaemonRpcError carries it; none when absent or null.
  std::optional<std::string> data_json() const;
};

// The failure of one call: the daemon's error reply, or any other failure as
// text (refusals, connection and authentication failures, lost connection,
// idle timeout).
class DaemonCallError {
 public:
  static DaemonCallError rpc(DaemonRpcError e) { return DaemonCallError(std::move(e)); }
  static DaemonCallError transport(std::string text) { return DaemonCallError(std::move(text)); }

  bool is_rpc() const { return std::holds_alternative<DaemonRpcError>(v_); }
  bool is_transport() const { return !is_rpc(); }
  const DaemonRpcError& rpc_error() const { return std::get<DaemonRpcError>(v_); }
  const std::string& transport_text() const { return std::get<std::string>(v_); }
  // Rpc: "<code> <message>"; Transport: the text unchanged.
  std::string display() const;

 private:
  explicit DaemonCallError(DaemonRpcError e) : v_(std::move(e)) {}
  explicit DaemonCallError(std::string t) : v_(std::move(t)) {}
  std::variant<DaemonRpcError, std::string> v_;
};

// How a daemon-to-client request handler fails; a terminal failure must not
// be retried by the daemon.
struct ServerRequestFailure {
  std::string message;
  bool terminal = false;
};

}  // namespace gax_daemon_client
