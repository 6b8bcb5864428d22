#pragma once
#include <string_view>

namespace gax_runtime {
// The client package version, also sent in the daemon handshake.
inline constexpr std::string_view kVersion = "0.57.0-nightly.20261009";
// The JSON-RPC wire protocol spoken to the daemon.
inline constexpr int kProtocolVersion = 3;
}  // namespace gax_runtime
