// Random identifiers: version-4 UUIDs and the short ids derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace gax_base {

// 16 random bytes with the version (4) and variant (10xx) bits set.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// Lower-case hyphenated form: 8-4-4-4-12 hexadecimal digits.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

// A fresh version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

// The first 12 of the 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string short_id();

}  // namespace gax_base
