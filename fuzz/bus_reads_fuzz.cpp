// The framing of a GDBus worker's reads (the keychain helper's bus_reads.hpp) over a bus peer's
// arbitrary bytes, read as GDBus reads them: a 16-byte header into the start of its buffer, in
// pieces of any size, then exactly the rest of the message after it, the buffer replaced by a
// larger one (the header copied, the old one freed) when the message does not fit. Each message
// whose header is sound must be found whole, where it was read, and once; bytes that are no header
// (where GDBus would close the connection) give none. The sizes of the pieces come from the input
// too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gax_secrets/keychain_helper/bus_reads.hpp"

namespace {

// The length the D-Bus rules give a message from its fixed header, written out apart from the
// reader's; 0 for bytes that are no header.
std::size_t length_of(const unsigned char* h) {
  std::uint64_t body = 0, fields = 0;
  if (h[0] == 'l') {
    for (int i = 3; i >= 0; --i) {
      body = body * 256 + h[4 + i];
      fields = fields * 256 + h[12 + i];
    }
  } else if (h[0] == 'B') {
    for (int i = 0; i < 4; ++i) {
      body = body * 256 + h[4 + i];
      fields = fields * 256 + h[12 + i];
    }
  } else {
    return 0;
  }
  return static_cast<std::size_t>(16 + (fields + 7) / 8 * 8 + body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using gax_secrets::keychain_helper::BusReads;
  if (size < 2) return 0;
  // The first bytes set the pieces' sizes, the rest is what the peer sent.
  const std::size_t most_piece = std::size_t{data[0]} + 1;
  const std::uint8_t seed = data[1];
  const std::uint8_t* stream = data + 2;
  const std::size_t stream_size = size - 2;
  std::size_t at = 0, turn = seed;
  auto piece = [&](std::size_t wanted) {
    const std::size_t p = 1 + (turn++ * 131 + seed) % most_piece;
    const std::size_t left = stream_size - at;
    return p < wanted ? (p < left ? p : left) : (wanted < left ? wanted : left);
  };
  BusReads s;
  auto* buffer = static_cast<unsigned char*>(std::malloc(4096));
  std::size_t capacity = 4096;
  for (;;) {
    // The header, into the buffer's start.
    std::size_t got = 0;
    while (got < 16) {
      const std::size_t n = piece(16 - got);
      if (n == 0) break;
      std::memcpy(buffer + got, stream + at, n);
      gax_secrets::keychain_helper::note_bus_read(s, buffer + got, 16 - got, n);
      at += n;
      got += n;
    }
    std::size_t length = 0;
    if (got < 16) {
      // The peer's bytes ended inside a header: no message was whole.
      if (gax_secrets::keychain_helper::take_bus_message(s, length) != nullptr) std::abort();
      break;
    }
    const std::size_t expected = length_of(buffer);
    // No header, or a length GDBus refuses (over 128 MiB): the connection would close here.
    if (expected == 0 || expected > (std::size_t{128} << 20)) {
      if (gax_secrets::keychain_helper::take_bus_message(s, length) != nullptr) std::abort();
      break;
    }
    if (expected > capacity) {
      auto* grown = static_cast<unsigned char*>(std::malloc(expected));
      std::memcpy(grown, buffer, 16);
      std::free(buffer);
      buffer = grown;
      capacity = expected;
    }
    while (got < expected) {
      const std::size_t n = piece(expected - got);
      if (n == 0) break;
      std::memcpy(buffer + got, stream + at, n);
      gax_secrets::keychain_helper::note_bus_read(s, buffer + got, expected - got, n);
      at += n;
      got += n;
    }
    unsigned char* whole = gax_secrets::keychain_helper::take_bus_message(s, length);
    if (got < expected) {
      // The peer's bytes ended inside a message.
      if (whole != nullptr) std::abort();
      break;
    }
    if (whole != buffer || length != expected) std::abort();
    if (std::memcmp(whole, stream + at - expected, expected) != 0) std::abort();
    // Found once.
    if (gax_secrets::keychain_helper::take_bus_message(s, length) != nullptr) std::abort();
  }
  std::free(buffer);
  return 0;
}
