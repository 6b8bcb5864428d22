// A WebSocket message as a client sends it: one final text frame, masked.
// Built by us (not by the WebSocket stream) so that a caller on any thread can
// put a whole frame on the socket with one system call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gax_daemon_client/ws_frame_head.hpp"

namespace gax_daemon_client {

// A fresh masking key from a per-thread generator seeded from the system's
// random source.
std::array<std::uint8_t, 4> next_mask_key();

// Replaces `out` with the frame carrying `payload` as one final text frame
// masked with `key` (the header's length in its shortest form).
void build_client_text_frame(std::string& out, std::string_view payload, std::array<std::uint8_t, 4> key);
// The same frame appended to `out`.
void append_client_text_frame(std::string& out, std::string_view payload, std::array<std::uint8_t, 4> key);

}  // namespace gax_daemon_client
