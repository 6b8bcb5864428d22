// The framing of the D-Bus messages a GDBus worker reads from one socket, followed read by read,
// so that each message's bytes can be wiped where they were read once the message is whole and
// parsed (keychain_calls.cpp): where the last whole message lies in the buffer it was read into.
//
// GDBus reads a message as its fixed header of 16 bytes into the start of its buffer, then asks
// for exactly the rest, right after those 16 bytes (the buffer grown first where it is too small,
// the header moved with it): each read asks for what the framing expects, and a message lies whole
// from 16 bytes before its body's first read. A read that asks for anything else loses the framing
// until one asks for a header again, and the message it belonged to is not found: the caller then
// lets the connection go, with its buffer. A socket's number used again after a connection closed
// mid-message starts again at its first header the same way. Plain data: reading it takes no lock
// and no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace gax_secrets::keychain_helper {

struct BusReads {
  // The message being read: its fixed header (which gives its length), its length once known (16
  // while only a header can come), how many of its bytes came, where its header and its body's
  // first bytes were read to.
  unsigned char head[16] = {};
  std::size_t length = 16, got = 0;
  unsigned char* header_at = nullptr;
  unsigned char* body_at = nullptr;
  // The last whole message: where it lies and its length, its header as read; none once taken or
  // when the framing was lost.
  unsigned char* whole = nullptr;
  std::size_t whole_length = 0;
};

// The length a D-Bus message's fixed header gives (the fixed part, the header fields padded to 8,
// the body); 0 for bytes that are not a message's header.
inline std::size_t bus_message_length(const unsigned char* h) {
  const bool little = h[0] == 'l';
  if (!little && h[0] != 'B') return 0;
  auto u32 = [&](int at) -> std::size_t {
    const std::uint32_t b0 = h[at], b1 = h[at + 1], b2 = h[at + 2], b3 = h[at + 3];
    return little ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b3 | b2 << 8 | b1 << 16 | b0 << 24;
  };
  return 16 + ((u32(12) + 7) & ~std::size_t{7}) + u32(4);
}

// Notes a read of `n` bytes (at most `asked`) into `into`, which asked for `asked`.
inline void note_bus_read(BusReads& s, unsigned char* into, std::size_t asked, std::size_t n) {
  if (n == 0 || n > asked) return;
  const std::size_t expected = s.got < 16 ? 16 - s.got : s.length - s.got;
  if (asked != expected) {
    s.got = 0;
    s.length = 16;
    s.whole = nullptr;
    // Not the framing's read, unless it asks for a header: lost until one does.
    if (asked != 16) return;
  }
  if (s.got == 0) {
    s.header_at = into;
    s.body_at = nullptr;
  }
  if (s.got < 16) {
    std::memcpy(s.head + s.got, into, n);
    if (s.got + n == 16) {
      s.length = bus_message_length(s.head);
      if (s.length == 0) {
        s.got = 0;
        s.length = 16;
        s.whole = nullptr;
        return;
      }
    }
  } else if (s.got == 16) {
    s.body_at = into;
  }
  s.got += n;
  if (s.got < 16 || s.got < s.length) return;
  s.whole = s.body_at != nullptr ? s.body_at - 16 : s.header_at;
  s.whole_length = s.length;
  s.got = 0;
  s.length = 16;
}

// Where the last whole message lies, once: its first byte, and its length in `length`; null when
// there is none, or when what lies there is not its header as read.
inline unsigned char* take_bus_message(BusReads& s, std::size_t& length) {
  unsigned char* whole = s.whole;
  length = s.whole_length;
  s.whole = nullptr;
  s.whole_length = 0;
  if (whole == nullptr || std::memcmp(whole, s.head, sizeof s.head) != 0) return nullptr;
  return whole;
}

}  // namespace gax_secrets::keychain_helper
