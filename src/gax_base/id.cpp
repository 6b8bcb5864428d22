#include "gax_base/id.hpp"

#include <span>

#include "gax_base/hash.hpp"
#include "gax_base/random.hpp"

namespace gax_base {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  // From the per-thread batch of kernel bytes (random.cpp): one system call per batch, bytes wiped
  // as they are handed out, and a forked child never hands out its parent's.
  std::array<std::uint8_t, 16> b;
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphen already there
    out[at++] = kDigits[bytes[i] >> 4];
    out[at++] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4() { return format_uuid(uuid_v4_bytes()); }

std::string short_id() {
  const auto b = uuid_v4_bytes();
  return hex_lower(std::span<const std::uint8_t>(b.data(), 6));
}

}  // namespace gax_base
