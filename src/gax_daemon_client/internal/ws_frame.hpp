// A WebSocket message as a client sends it: one final text frame, masked.
// Built by us (not by the WebSocket stream) so that a caller on any thread can
// put a whole frame on the socket with one system call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gax_daemon_client {

// A fresh masking key from a per-thread generator seeded from the system's
// random source.
std::array<std::uint8_t, 4> next_mask_key();

// Replaces `out` with the frame carrying `payload` as one final text frame
// masked with `key` (the header's length in its shortest form).
void build_client_text_frame(std::string& out, std::string_view payload, std::array<std::uint8_t, 4> key);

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
