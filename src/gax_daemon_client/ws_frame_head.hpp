// The head of a WebSocket frame, read from the bytes of a stream: how a
// daemon connection finds where each frame it has read ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gax_daemon_client {

// The head of a frame as read off the wire (RFC 6455 section 5.2).
struct FrameHead {
  bool fin = false;
  unsigned rsv = 0;  // the three reserved bits
  unsigned opcode = 0;
  bool masked = false;
  std::size_t head_size = 0;  // length fields and masking key included
  std::uint64_t payload_size = 0;

  // Head and payload; saturates instead of wrapping for absurd lengths.
  std::uint64_t frame_size() const {
    return payload_size > UINT64_MAX - head_size ? UINT64_MAX : head_size + payload_size;
  }
};

// The head of the frame `in` starts with; nothing while `in` holds only part of it.
std::optional<FrameHead> read_frame_head(std::string_view in);

}  // namespace gax_daemon_client
