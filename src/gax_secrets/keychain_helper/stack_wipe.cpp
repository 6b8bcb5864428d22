// The stack wipe (stack_wipe.hpp): which pages are given back, and the stores over the rest.
#include "gax_secrets/keychain_helper/stack_wipe.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace gax_secrets::keychain_helper {

namespace {

constexpr std::uintptr_t kPage = 4096;

std::uintptr_t page_floor(std::uintptr_t at) { return at & ~(kPage - 1); }
std::uintptr_t page_ceil(std::uintptr_t at) { return (at + kPage - 1) & ~(kPage - 1); }

// Whether the `pages` pages below `low` are all mapped (mincore fails on any that is not); what it
// writes to `vector` (which pages are in memory) is not looked at.
bool mapped_below(std::uintptr_t low, std::size_t pages, unsigned char* vector) {
  return ::mincore(reinterpret_cast<void*>(low - pages * kPage), pages * kPage, vector) == 0;
}

}  // namespace

void StackWipe::learn_this_thread() {
  learnt_ = true;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  mapped_low_ = page_floor(here);
  // Until the end is learnt, nothing below the shallow part is given back.
  bound_ = mapped_low_;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    void* low = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
      const std::uintptr_t learnt = page_ceil(reinterpret_cast<std::uintptr_t>(low));
      if (learnt < mapped_low_) bound_ = learnt;
    }
    ::pthread_attr_destroy(&attr);
  } else if (::getpid() == ::gettid()) {
    // The main thread's, where the C library could not read the process's mappings (no /proc):
    // the end of the stack's own mapping (below) bounds it alone.
    bound_ = kPage;
  }
}

std::uintptr_t give_back_below_the_shallow_part(StackWipe& wipe) {
  const int saved_errno = errno;
  const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Below this, given back; above it, overwritten. The calls below (mincore's, madvise's) have
  // their small frames above it, and the stores then overwrite them.
  const std::uintptr_t edge = page_floor(top - wipe.shallow_);

  // How far the stack's mapping reaches now, never below the thread's bound. A thread's stack is a
  // mapping of the C library's, all of it there from the start. The main thread's grows down as its
  // calls go deeper, to at most the bound (the limit, or with no limit the mapping below): the run
  // of mapped pages that ends at its top is that mapping alone, for the kernel places no mapping of
  // its own (the heap's growth, a library, a thread's stack) within its stack guard gap (a
  // megabyte) of the stack's lowest page, nor lets the stack grow within that gap of another. So
  // what is given back is only ever the stack's: never the heap, which with no limit grows up
  // toward it, inside the range the C library reports as the main thread's stack.
  std::uintptr_t low = wipe.mapped_low_;
  while (low > wipe.bound_ && mapped_below(low, 1, wipe.pages_)) {
    const std::size_t room = (low - wipe.bound_) / kPage;
    const std::size_t step = room < StackWipe::kWalkPages ? room : StackWipe::kWalkPages;
    if (mapped_below(low, step, wipe.pages_)) {
      low -= step * kPage;
      continue;
    }
    // The run ends within the step: where, by halves (the page just below is mapped).
    std::size_t mapped = 1, not_all = step;
    while (not_all - mapped > 1) {
      const std::size_t half = (mapped + not_all) / 2;
      if (mapped_below(low, half, wipe.pages_)) {
        mapped = half;
      } else {
        not_all = half;
      }
    }
    low -= mapped * kPage;
    break;
  }
  wipe.mapped_low_ = low;
  if (edge > low) ::madvise(reinterpret_cast<void*>(low), edge - low, MADV_DONTNEED);
  errno = saved_errno;
  return edge;
}

void overwrite_down_to(std::uintptr_t edge) {
  // Over a block of this frame's own, so that every byte written is at or above the stack pointer.
  // The block reaches a few bytes below the edge, into a page given back, which is left untouched.
  const auto top = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t size = top - edge;
  auto* block = static_cast<unsigned char*>(__builtin_alloca(size));
  asm volatile("" : "+r"(block)::"memory");
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = start < edge ? edge : start;
  std::size_t count = (start + size - from) / sizeof(std::uintptr_t);
#if defined(__x86_64__)
  // The processor's string store: an instruction, not a call, at several words a cycle.
  auto* at = reinterpret_cast<std::uintptr_t*>(from);
  asm volatile("rep stosq" : "+D"(at), "+c"(count) : "a"(std::uintptr_t{0}) : "memory");
#else
  // Stores of a volatile, which the compiler neither drops nor turns into a call.
  volatile auto* const words = reinterpret_cast<std::uintptr_t*>(from);
  for (std::size_t i = 0; i < count; ++i) words[i] = 0;
#endif
  asm volatile("" : : "r"(block) : "memory");
}

}  // namespace gax_secrets::keychain_helper
