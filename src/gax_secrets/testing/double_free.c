// A library keychain_test preloads into a keychain helper it starts itself: as the helper starts it
// says so on stderr (the mark the test looks for first: a library that was never loaded proves
// nothing), then frees one 40-byte block FREES times (1 or 2), through the free every library's
// calls reach (the helper's own), as a fault in a library under the helper would. Freed twice, the
// C library's check must end the helper; freed once, the helper runs on.
#include <stdlib.h>
#include <unistd.h>

#define STRINGIFY(x) #x
#define TEXT(x) STRINGIFY(x)

__attribute__((constructor)) static void free_one_block(void) {
  static const char mark[] = "gax_keychain_free loaded: frees a block " TEXT(FREES) " times\n";
  // Unbuffered, so that the mark is out before a second free ends the process.
  if (write(2, mark, sizeof mark - 1) < 0) return;
  // Read through a volatile: the compiler does not see the second free as the first one's block.
  void* volatile block = malloc(40);
  for (int i = 0; i < FREES; ++i) free(block);
}
