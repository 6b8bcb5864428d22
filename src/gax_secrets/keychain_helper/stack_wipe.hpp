// The wipe of the stack a thread's calls used below a frame of its own, for the keychain helper's
// threads (its main thread between requests, GDBus's worker from its loop once a request is
// answered): the frames of calls that returned keep what they held (a name as D-Bus serialised
// it, a value being decoded) until a deeper call happens to overwrite it.
//
// Every byte below the frame, down to the end of the thread's stack, whatever depth the calls
// reached, and without reading any of it: the few pages just below the frame, where every request's
// calls run, are overwritten with zeros, and every page below those is given back to the kernel
// (madvise's MADV_DONTNEED), which hands the thread a page of zeros where it next touches one. A
// deep call's bytes are gone with its pages, and the memory they took is given back too.
//
// The end of the stack is the thread's own, learnt on that thread at the wipe's first call (a
// thread's stack is the size its creator gave it, not the limit's: GLib's threads get the C
// library's default). Below it lies the thread's guard page and then other mappings, which the wipe
// never touches: it gives back only pages of the stack's own mapping (stack_wipe.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gax_secrets::keychain_helper {

class StackWipe;

// The wipe's two steps, each of the stack below its own frame, both called from the same frame
// (below). First the pages below the shallow part are given back, by a call that makes only the
// kernel's (mincore, madvise) and returns where the shallow part ends; then the shallow part is
// overwritten, from that end up to the second call's own few saved registers, by a call that calls
// nothing: that covers the first call's frame too, and whatever of the calls before it left in
// the slots of that frame it did not write.
[[gnu::noinline]] std::uintptr_t give_back_below_the_shallow_part(StackWipe& wipe);
[[gnu::noinline]] void overwrite_down_to(std::uintptr_t edge);

class StackWipe {
 public:
  // `shallow`: the bytes just below the frame that are overwritten rather than given back (a
  // multiple of 4096), as deep as ordinary calls reach, so that they fault in no page.
  explicit StackWipe(std::size_t shallow) : shallow_(shallow) {}

  // Call it from the frame whose callees' stack is wiped, always on the same thread.
  [[gnu::always_inline]] inline void operator()() {
    if (!learnt_) learn_this_thread();
    overwrite_down_to(give_back_below_the_shallow_part(*this));
  }

 private:
  friend std::uintptr_t give_back_below_the_shallow_part(StackWipe& wipe);
  // The mincore calls' vector, for kWalkPages pages at a time.
  static constexpr std::size_t kWalkPages = 64;

  // The end of the calling thread's stack (for the main thread the C library reads the process's
  // mappings, so its first wipe is made before any request).
  [[gnu::noinline]] void learn_this_thread();

  std::size_t shallow_;
  bool learnt_ = false;
  // The lowest address of the thread's stack, its guard excluded; nothing below it is given back.
  std::uintptr_t bound_ = 0;
  // The lowest address known to be of the stack's mapping, above `bound_`: the mapping of the main
  // thread's stack grows as its calls go deeper.
  std::uintptr_t mapped_low_ = 0;
  unsigned char pages_[kWalkPages] = {};
};

}  // namespace gax_secrets::keychain_helper
