#include "gax_base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace gax_base {

namespace {
// The runtime's worker threads may still hash or draw random bytes while the
// process exits (a run winding down after Ctrl-C): OpenSSL's own exit-time
// cleanup would free its state under them. Initialised first, at load,
// without that cleanup; the process's exit reclaims the memory anyway.
[[maybe_unused]] const bool g_crypto_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = out.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : out.size();
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      std::fputs("gax_base: the random number generator failed\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_random(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace gax_base
