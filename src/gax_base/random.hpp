// Cryptographically strong randomness from OpenSSL.
#pragma once

#include <cstdint>
#include <span>

namespace gax_base {

// Fills the buffer with random bytes. Aborts the process if the generator fails: running on
// without randomness would hand out predictable ids and tokens.
void fill_random(std::span<std::uint8_t> out);

std::uint64_t random_u64();

}  // namespace gax_base
