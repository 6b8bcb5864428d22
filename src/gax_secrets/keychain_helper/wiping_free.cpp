// The keychain helper's allocator: every block freed in the process is wiped before the C library
// gets it back, whoever frees it, and the C library's own check of a block freed twice still ends
// the process.
//
// The libraries under the helper (libsecret, GLib, GDBus) copy names and values into blocks of
// their own (a D-Bus message, a hash table of attributes, a property's variant) and let them go
// inside GLib, past any wipe of ours: so the program's free wipes them. The C library's own filling
// of freed blocks (M_PERTURB) skips the blocks its per-thread cache takes, which are most small
// ones, so it is done here. A block realloc moves is wiped as it is given up; GLib's small blocks
// (GSlice) are set to come from malloc and go back to free (below). A sanitizer's runtime owns the
// allocator in its builds, and its own free is left alone there.
#include <glib.h>
#include <malloc.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "gax_secrets/keychain_helper/sanitized_build.hpp"

#if !GAX_KEYCHAIN_SANITIZED
extern "C" {
// The C library's own entries, which the definitions below stand in front of.
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
}

namespace {

// The C library catches a block freed twice by what its per-thread cache writes in a block it takes
// (its first two words: a link and a key of the process), which it looks for when the block is
// freed again: wiped on that second free, the block would lose the key and be handed to two later
// mallocs. So the block's own third word tells ours which blocks those are: our free stores a mark
// of the process there (after the wipe), and every block handed out through the entries below has
// that word cleared. A block whose third word is the mark was freed by us and not handed out
// since: it is being freed again, and goes to the C library as it is, for its check to end the
// process. Every other block is wiped whole. The C library's cache writes only the first two words;
// its other lists write there too, and in blocks past a kilobyte a third and fourth, over the mark,
// where its check of a second free reads the headers of the block's neighbours, not the block. A
// block the C library hands out past these entries (its own reallocarray, say) keeps a mark it
// had, which costs only the wipe of its first 16 bytes when it is freed, never a false end: the C
// library's check finds such a block in no list of its own. A caller's own bytes equal the mark by
// a chance of one in 2^64.
constexpr std::size_t kMarkAt = 2 * sizeof(void*);
constexpr std::size_t kMarked = kMarkAt + sizeof(std::uint64_t);
// Random, set before any library runs (below); 0 while unknown, which no block is taken for.
std::uint64_t g_mark = 0;
// Whether every block the C library hands out has room for the mark, whatever size was asked (its
// own allocator's do): learnt with the mark. Under a memory checker a block's usable size is the
// size asked for, and a small block is asked its size.
bool g_always_room = false;

std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

void choose_the_mark_and_learn_the_room() {
  std::uint64_t mark = 0;
  if (::getrandom(&mark, sizeof mark, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof mark)) {
    // No randomness yet (or no such call): where the loader put this process's stack, this program
    // and the libraries, which it chose at random, and the process's number. A mark a caller could
    // guess loses only the wipe of the first 16 bytes of a block whose third word the caller set to it.
    int here = 0;
    mark = mixed(reinterpret_cast<std::uintptr_t>(&here) ^ mixed(reinterpret_cast<std::uintptr_t>(&g_mark)) ^
                 mixed(reinterpret_cast<std::uintptr_t>(&::getrandom)) ^ static_cast<std::uint64_t>(::getpid()));
  }
  g_mark = mark != 0 ? mark : 0x9e3779b97f4a7c15u;
  if (void* smallest = __libc_malloc(1)) {
    g_always_room = ::malloc_usable_size(smallest) >= kMarked;
    __libc_free(smallest);
  }
}

// A block handed out: its third word cleared, where it has one (nothing past its usable size is
// written).
void* handed_out(void* block, std::size_t asked) {
  if (block != nullptr && (asked >= kMarked || g_always_room || ::malloc_usable_size(block) >= kMarked)) {
    *reinterpret_cast<volatile std::uint64_t*>(static_cast<char*>(block) + kMarkAt) = 0;
  }
  return block;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept { return handed_out(__libc_malloc(size), size); }

void free(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t size = ::malloc_usable_size(block);
  auto* const bytes = static_cast<char*>(block);
  if (size >= kMarked) {
    auto* const third = reinterpret_cast<volatile std::uint64_t*>(bytes + kMarkAt);
    if (g_mark != 0 && *third == g_mark) {
      // Freed twice: the C library's check is to see the block as its cache left it.
      __libc_free(block);
      return;
    }
    ::explicit_bzero(bytes, size);
    *third = g_mark;
  } else {
    ::explicit_bzero(bytes, size);
  }
  __libc_free(block);
}

// Grows by a new block (the old one wiped as it is freed), never in place behind our back; a block
// that shrinks to less than half its size is moved too, so that it does not stay large.
void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t have = ::malloc_usable_size(block);
  if (size <= have && size >= have / 2) return block;
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  ::memcpy(moved, block, size < have ? size : have);
  free(block);
  return moved;
}

// The aligned entries, whose blocks the C library takes from its lists without its malloc.
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return handed_out(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return handed_out(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* block = handed_out(__libc_memalign(alignment, size), size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept { return handed_out(__libc_valloc(size), size); }

void* pvalloc(std::size_t size) noexcept { return handed_out(__libc_pvalloc(size), size); }
}  // extern "C"
#endif

namespace {

// Runs before any library's constructor (from .preinit_array), so before anything is allocated but
// by the C library itself: the mark is chosen (above), and GLib's small blocks (GSlice) are
// set to come from malloc and go back to free, where they are wiped, not into chunks of its own that
// it reuses unwiped (GLib reads that setting when its constructor first allocates).
void before_the_libraries(int, char**, char**) {
#if !GAX_KEYCHAIN_SANITIZED
  choose_the_mark_and_learn_the_room();
#endif
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_before_the_libraries)(int, char**,
                                                                                   char**) = before_the_libraries;

}  // namespace
