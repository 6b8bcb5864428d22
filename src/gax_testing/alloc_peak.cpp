#include "gax_testing/alloc_peak.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::ptrdiff_t> g_live{0};
std::atomic<std::ptrdiff_t> g_peak{0};
constexpr std::size_t kHeader = 16;  // the block's counted size, kept in front of it
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  const bool tracking = g_tracking.load(std::memory_order_relaxed);
  *reinterpret_cast<std::size_t*>(p) = tracking ? n : 0;
  if (tracking) {
    const auto now = g_live.fetch_add(static_cast<std::ptrdiff_t>(n)) + static_cast<std::ptrdiff_t>(n);
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p + kHeader;
}
void operator delete(void* q) noexcept {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - kHeader;
  g_live.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(p)));
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }
#pragma GCC diagnostic pop

namespace gax_testing {

std::size_t peak_bytes_of(const std::function<void()>& fn) {
  g_live = 0;
  g_peak = 0;
  g_tracking = true;
  fn();
  g_tracking = false;
  return static_cast<std::size_t>(g_peak.load());
}

}  // namespace gax_testing
