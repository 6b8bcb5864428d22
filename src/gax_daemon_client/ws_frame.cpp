#include "gax_daemon_client/internal/ws_frame.hpp"

#include <cstring>
#include <random>

namespace gax_daemon_client {

std::array<std::uint8_t, 4> next_mask_key() {
  // splitmix64: keys that a page script could not predict are what masking
  // asks for; a generator seeded per thread from the system gives them cheaply.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return {static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(z >> 8), static_cast<std::uint8_t>(z >> 16),
          static_cast<std::uint8_t>(z >> 24)};
}

void build_client_text_frame(std::string& out, std::string_view payload, std::array<std::uint8_t, 4> key) {
  out.clear();
  append_client_text_frame(out, payload, key);
}

void append_client_text_frame(std::string& out, std::string_view payload, std::array<std::uint8_t, 4> key) {
  const std::uint64_t n = payload.size();
  std::size_t head = 2;
  if (n >= 65536)
    head += 8;
  else if (n >= 126)
    head += 2;
  const std::size_t at = out.size();
  out.resize(at + head + 4 + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  p[0] = 0x81;  // final, text
  if (n < 126) {
    p[1] = static_cast<unsigned char>(0x80 | n);
  } else if (n < 65536) {
    p[1] = 0x80 | 126;
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
  } else {
    p[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  }
  std::memcpy(p + head, key.data(), 4);
  unsigned char* dst = p + head + 4;
  const auto* src = reinterpret_cast<const unsigned char*>(payload.data());
  std::uint64_t k8;
  unsigned char rep[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::memcpy(&k8, rep, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

std::optional<FrameHead> read_frame_head(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  FrameHead h;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = (p[0] >> 4) & 0x7;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  const unsigned len7 = p[1] & 0x7F;
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.head_size = 2 + extra + (h.masked ? 4 : 0);
  if (in.size() < h.head_size) return std::nullopt;
  if (extra == 0) {
    h.payload_size = len7;
  } else {
    for (std::size_t i = 0; i < extra; ++i) h.payload_size = (h.payload_size << 8) | p[2 + i];
  }
  return h;
}

}  // namespace gax_daemon_client
