#include "gax_testing/alloc_peak.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// Every form of the global operator new and delete is replaced, not only the plain ones: the
// forms left out (nothrow, array, aligned) would come from the C++ runtime, or from a sanitizer's
// runtime, which neither writes the header nor expects it, and a block of one family freed
// through the other is freed at the wrong address. The header sits right in front of the block;
// an aligned block keeps its alignment by giving the header a whole alignment unit.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<std::ptrdiff_t> g_live{0};
std::atomic<std::ptrdiff_t> g_peak{0};
constexpr std::size_t kHeader = 16;  // the block's counted size, kept in front of it
static_assert(kHeader >= alignof(std::max_align_t) && kHeader >= sizeof(std::size_t));

std::size_t header_for(std::size_t align) { return align > kHeader ? align : kHeader; }

// The block of `n` bytes at `align` (at least kHeader), or nullptr when there is no memory.
void* take(std::size_t n, std::size_t align) noexcept {
  const std::size_t header = header_for(align);
  if (n > static_cast<std::size_t>(PTRDIFF_MAX) - header - align) return nullptr;
  char* p = nullptr;
  if (align <= kHeader) {
    p = static_cast<char*>(std::malloc(n + header));
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t total = (n + header + align - 1) / align * align;
    p = static_cast<char*>(std::aligned_alloc(align, total));
  }
  if (p == nullptr) return nullptr;
  char* block = p + header;
  const bool tracking = g_tracking.load(std::memory_order_relaxed);
  *reinterpret_cast<std::size_t*>(block - sizeof(std::size_t)) = tracking ? n : 0;
  if (tracking) {
    const auto now = g_live.fetch_add(static_cast<std::ptrdiff_t>(n)) + static_cast<std::ptrdiff_t>(n);
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

// What operator new does when there is no memory: the new-handler, then again, or bad_alloc.
void* take_or_throw(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = take(n, align)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* take_or_null(std::size_t n, std::size_t align) noexcept {
  try {
    return take_or_throw(n, align);
  } catch (...) {
    return nullptr;
  }
}

void give_back(void* q, std::size_t align) noexcept {
  if (q == nullptr) return;
  char* block = static_cast<char*>(q);
  g_live.fetch_sub(static_cast<std::ptrdiff_t>(*reinterpret_cast<std::size_t*>(block - sizeof(std::size_t))));
  std::free(block - header_for(align));
}

std::size_t plain() { return kHeader; }
std::size_t aligned(std::align_val_t a) { return static_cast<std::size_t>(a); }
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return take_or_throw(n, plain()); }
void* operator new[](std::size_t n) { return take_or_throw(n, plain()); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, plain()); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, plain()); }
void* operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, aligned(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, aligned(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(n, aligned(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take_or_null(n, aligned(a));
}

void operator delete(void* q) noexcept { give_back(q, plain()); }
void operator delete[](void* q) noexcept { give_back(q, plain()); }
void operator delete(void* q, std::size_t) noexcept { give_back(q, plain()); }
void operator delete[](void* q, std::size_t) noexcept { give_back(q, plain()); }
void operator delete(void* q, const std::nothrow_t&) noexcept { give_back(q, plain()); }
void operator delete[](void* q, const std::nothrow_t&) noexcept { give_back(q, plain()); }
void operator delete(void* q, std::align_val_t a) noexcept { give_back(q, aligned(a)); }
void operator delete[](void* q, std::align_val_t a) noexcept { give_back(q, aligned(a)); }
void operator delete(void* q, std::size_t, std::align_val_t a) noexcept { give_back(q, aligned(a)); }
void operator delete[](void* q, std::size_t, std::align_val_t a) noexcept { give_back(q, aligned(a)); }
void operator delete(void* q, std::align_val_t a, const std::nothrow_t&) noexcept { give_back(q, aligned(a)); }
void operator delete[](void* q, std::align_val_t a, const std::nothrow_t&) noexcept { give_back(q, aligned(a)); }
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
