// A library keychain_test preloads into a keychain helper it starts itself, to make a request's
// calls go deep: it stands in front of libsecret's search by attributes, which the helper calls on
// its main thread with each request's names, copies the request's key into a frame DEPTH bytes
// below its own, says so on stderr (the mark the test looks for first: a library that was never
// loaded, or did not go deep, proves nothing), and then calls the real search.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// GLib's and libsecret's types, as far as this needs them (the helper has both loaded).
typedef struct GHashTable GHashTable;
void* g_hash_table_lookup(GHashTable* table, const void* key);
typedef int (*Search)(void* service, const void* schema, GHashTable* attributes, void* cancellable, char*** unlocked,
                      char*** locked, void** error);

enum { kFrame = 64 << 10 };

// Frames of kFrame bytes each, `left` more of them; the deepest holds the key at its lowest bytes.
// Returns how far below `top` it lay. The frame's last byte (1) is read after the call, which keeps
// the call from becoming a jump.
__attribute__((noinline)) static size_t go_deep(const char* key, size_t left, const char* top) {
  volatile char frame[kFrame];
  frame[kFrame - 1] = 1;
  size_t depth;
  if (left == 0) {
    const size_t n = strnlen(key, 256);
    for (size_t i = 0; i < n; ++i) frame[i] = key[i];
    depth = (size_t)(top - (const char*)frame);
  } else {
    depth = go_deep(key, left - 1, top);
  }
  return depth + frame[kFrame - 1] - 1;
}

int secret_service_search_for_dbus_paths_sync(void* service, const void* schema, GHashTable* attributes,
                                              void* cancellable, char*** unlocked, char*** locked, void** error) {
  const Search real = (Search)dlsym(RTLD_NEXT, "secret_service_search_for_dbus_paths_sync");
  const char* key = attributes != NULL ? g_hash_table_lookup(attributes, "username") : NULL;
  if (key != NULL) {
    char top;
    const size_t depth = go_deep(key, DEPTH / kFrame, &top);
    char mark[96];
    const int n = snprintf(mark, sizeof mark, "gax_keychain_deep: a key copied %zu bytes deep\n", depth);
    // Unbuffered: the mark is out whatever happens next.
    const ssize_t written = n > 0 ? write(2, mark, (size_t)n) : 0;
    (void)written;
  }
  return real != NULL ? real(service, schema, attributes, cancellable, unlocked, locked, error) : 0;
}
