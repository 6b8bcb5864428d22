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

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GAX_KEYCHAIN_WIPING_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define GAX_KEYCHAIN_WIPING_FREE 0
#endif
#endif
#ifndef GAX_KEYCHAIN_WIPING_FREE
#define GAX_KEYCHAIN_WIPING_FREE 1
#endif

#if GAX_KEYCHAIN_WIPING_FREE
extern "C" {
// The C library's own entries, which the definitions below stand in front of.
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

// The C library catches a block freed twice by what its per-thread cache leaves in a block it
// holds: the second word of the block is then the cache's key (a random word of the process), and
// a block whose second word is the key is looked for in the cache before it is taken again. Wiped
// first, a block freed twice would lose the key and be handed to two later mallocs. So a block
// whose second word is the key keeps its first two words (the cache's link and key: no caller's
// bytes in a block the cache holds, and in any other only by a chance of one in 2^64) for the C
// library to read; every other block is wiped whole. The key is learnt once, before any other code
// runs (below), from a block of our own let go to the cache; 0 while unknown, which no block is
// taken for.
std::uintptr_t g_cache_key = 0;

void learn_cache_key() {
  void* blocks[2] = {__libc_malloc(24), __libc_malloc(24)};
  if (blocks[0] == nullptr || blocks[1] == nullptr) {
    __libc_free(blocks[0]);
    __libc_free(blocks[1]);
    return;
  }
  __libc_free(blocks[0]);
  __libc_free(blocks[1]);
  // Both are in the cache now, which marks each with the same key; anything else (a C library that
  // keeps its cache otherwise) leaves the key unknown.
  std::uintptr_t keys[2];
  ::memcpy(&keys[0], static_cast<char*>(blocks[0]) + sizeof(void*), sizeof keys[0]);
  ::memcpy(&keys[1], static_cast<char*>(blocks[1]) + sizeof(void*), sizeof keys[1]);
  if (keys[0] == keys[1] && keys[0] != 0) g_cache_key = keys[0];
}

}  // namespace

extern "C" {
void free(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t size = ::malloc_usable_size(block);
  std::size_t kept = 0;
  if (g_cache_key != 0 && size >= 2 * sizeof(void*)) {
    std::uintptr_t second;
    ::memcpy(&second, static_cast<char*>(block) + sizeof(void*), sizeof second);
    if (second == g_cache_key) kept = 2 * sizeof(void*);
  }
  ::explicit_bzero(static_cast<char*>(block) + kept, size - kept);
  __libc_free(block);
}

// Grows by a new block (the old one wiped as it is freed), never in place behind our back; a block
// that shrinks to less than half its size is moved too, so that it does not stay large.
void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t have = ::malloc_usable_size(block);
  if (size <= have && size >= have / 2) return block;
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  ::memcpy(moved, block, size < have ? size : have);
  free(block);
  return moved;
}
}  // extern "C"
#endif

namespace {

// Runs before any library's constructor (from .preinit_array), so before anything is allocated but
// by the C library itself: the cache's key is learnt (above), and GLib's small blocks (GSlice) are
// set to come from malloc and go back to free, where they are wiped, not into chunks of its own that
// it reuses unwiped (GLib reads that setting when its constructor first allocates).
void before_the_libraries(int, char**, char**) {
#if GAX_KEYCHAIN_WIPING_FREE
  learn_cache_key();
#endif
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const g_before_the_libraries)(int, char**,
                                                                                   char**) = before_the_libraries;

}  // namespace
