// Constants of the daemon wire protocol (JSON-RPC 2.0 over WebSocket text frames).
#pragma once

#include <cstdint>
#include <string_view>

namespace gax_proto::daemon {

// Spoken by this client and required of the daemon in `server.handshake`.
inline constexpr std::uint64_t kWireProtocolVersion = 3;
// This client's build, sent in `server.handshake` and compared with the daemon's.
inline constexpr std::string_view kClientVersion = "0.57.0-nightly.20261009";

// Request ids fixed per connection; ordinary requests take ids from kFirstRequestId.
inline constexpr std::uint64_t kAuthRequestId = 0;
inline constexpr std::uint64_t kAuthRetryRequestId = 1;
inline constexpr std::uint64_t kHandshakeRequestId = 2;
inline constexpr std::uint64_t kFirstRequestId = 3;

inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kMethodSessionAuth = "session.auth";
inline constexpr std::string_view kMethodHandshake = "server.handshake";
inline constexpr std::string_view kMethodProgress = "infer.progress";
inline constexpr std::string_view kMethodSecretGet = "secret.get";

// JSON-RPC error codes of replies to daemon requests.
inline constexpr std::int64_t kErrorHandlerFailed = -32000;
inline constexpr std::int64_t kErrorMethodNotFound = -32601;

// The daemon listens here unless GAX_DAEMON_URL says otherwise.
inline constexpr std::string_view kDefaultDaemonUrl = "ws://127.0.0.1:9100";
inline constexpr std::uint32_t kConnectDeadlineMs = 5000;
inline constexpr std::uint32_t kHandshakeDeadlineSecs = 10;

// Directory (under the runtime or config dir) where the daemon writes its tokens.
inline constexpr std::string_view kTokenDirName = "dev.gax.daemon";
inline constexpr std::string_view kClientTokenFile = "auth-token";
inline constexpr std::string_view kHostTokenFile = "host-token";

}  // namespace gax_proto::daemon
