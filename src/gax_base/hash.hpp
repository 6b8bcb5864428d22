// SHA-256, HMAC-SHA-256 and lower-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gax_base {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::string_view data);
Digest256 sha256(std::span<const std::uint8_t> data);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  void update(std::span<const std::uint8_t> data);
  // Finishes the digest; the object must not be updated afterwards until reset().
  Digest256 finish();
  // Starts a new digest on the same context (cheaper than a new object for many short messages).
  void reset();

 private:
  void* ctx_;  // SHA256_CTX, kept out of this header
};

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Digest256 hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace gax_base
