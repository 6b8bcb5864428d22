#include "gax_base/id.hpp"

#include "gax_base/hash.hpp"
#include "gax_base/random.hpp"

namespace gax_base {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b;
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  const std::string hex = hex_lower(bytes);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string uuid_v4() { return format_uuid(uuid_v4_bytes()); }

std::string short_id() {
  const auto b = uuid_v4_bytes();
  return hex_lower(std::span<const std::uint8_t>(b.data(), 6));
}

}  // namespace gax_base
