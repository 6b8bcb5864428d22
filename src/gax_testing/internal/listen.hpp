// The listening socket of the loopback test servers: 127.0.0.1, a free port the kernel picks.
#pragma once

#include <cstdint>
#include <string>

namespace gax_testing::internal {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Throws std::runtime_error("<who>: ...") when no socket can be bound.
Listener listen_on_loopback(const std::string& who);

}  // namespace gax_testing::internal
