#include "gax_base/random.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gax_base/fork.hpp"

namespace gax_base {

namespace {
// The runtime's worker threads may still hash while the process exits (a run winding down after
// Ctrl-C): OpenSSL's own exit-time cleanup would free its state under them. Initialised first,
// at load, without that cleanup; the process's exit reclaims the memory anyway.
[[maybe_unused]] const bool g_crypto_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

[[noreturn]] void generator_failed() {
  std::fputs("gax_base: the random number generator failed\n", stderr);
  std::abort();
}

// Straight from the kernel's generator: setting up OpenSSL's (its providers, its configuration
// file) costs milliseconds on a process's first id.
void kernel_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      generator_failed();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Small draws (ids, nonces) come from a per-thread batch of kernel bytes, one system call per
// batch. Bytes are handed out once and wiped as they go. A forked child must never hand out the
// bytes its parent has too: a batch of an older fork generation is dropped.

struct Batch {
  static constexpr std::size_t kSize = 512;
  std::uint8_t bytes[kSize];
  std::size_t used = kSize;  // empty
  std::uint64_t generation = 0;
  ~Batch() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > Batch::kSize / 4) {
    kernel_random(out.data(), out.size());
    return;
  }
  thread_local Batch batch;
  const std::uint64_t gen = fork_generation();
  if (batch.generation != gen || Batch::kSize - batch.used < out.size()) {
    kernel_random(batch.bytes, Batch::kSize);
    batch.used = 0;
    batch.generation = gen;
  }
  std::memcpy(out.data(), batch.bytes + batch.used, out.size());
  OPENSSL_cleanse(batch.bytes + batch.used, out.size());
  batch.used += out.size();
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_random(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace gax_base
