#include "gax_base/id.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "gax_base/hash.hpp"
#include "gax_base/random.hpp"

namespace gax_base {
namespace {

// Ids are drawn from a per-thread buffer filled by OpenSSL in batches: one generator call per id
// costs more than everything else a run does for an id. A forked child must never hand out the
// ids its parent will also hand out, so a fork invalidates every buffer the child inherited.
std::atomic<std::uint64_t> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

class IdRandomBuffer {
 public:
  IdRandomBuffer() {
    static const bool registered = [] {
      if (pthread_atfork(nullptr, nullptr, &note_fork_in_child) != 0) std::abort();
      return true;
    }();
    (void)registered;
  }
  ~IdRandomBuffer() { std::memset(bytes_.data(), 0, bytes_.size()); }
  IdRandomBuffer(const IdRandomBuffer&) = delete;
  IdRandomBuffer& operator=(const IdRandomBuffer&) = delete;

  void take(std::span<std::uint8_t> out) {
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_ || bytes_.size() - used_ < out.size()) {
      fill_random(bytes_);
      used_ = 0;
      generation_ = generation;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    // Bytes handed out are not kept around.
    std::memset(bytes_.data() + used_, 0, out.size());
    used_ += out.size();
  }

 private:
  std::array<std::uint8_t, 2048> bytes_{};
  std::size_t used_ = bytes_.size();
  std::uint64_t generation_ = 0;
};

}  // namespace

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  thread_local IdRandomBuffer buffer;
  std::array<std::uint8_t, 16> b;
  buffer.take(b);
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
