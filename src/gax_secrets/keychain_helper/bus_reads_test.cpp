// The framing of a GDBus worker's reads (bus_reads.hpp), read by read as GDBus makes them: where
// each whole message lies, so that it can be wiped there, and none where the reads do not follow
// the framing.
#include "gax_secrets/keychain_helper/bus_reads.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace gax_secrets::keychain_helper {
namespace {

// A D-Bus message's bytes: its fixed header (byte order, a header fields' length, a body length),
// then the fields padded to 8 and the body, each byte of them `fill`.
std::vector<unsigned char> bus_message(char order, std::size_t fields, std::size_t body, unsigned char fill = 'x') {
  std::vector<unsigned char> m(16, 0);
  m[0] = static_cast<unsigned char>(order);
  m[1] = 2;  // a method's return
  m[3] = 1;
  auto put = [&](std::size_t at, std::size_t v) {
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(v >> (8 * i));
      m[order == 'l' ? at + i : at + 3 - i] = byte;
    }
  };
  put(4, body);
  put(8, 7);  // serial
  put(12, fields);
  m.resize(16 + ((fields + 7) & ~std::size_t{7}) + body, fill);
  return m;
}

// Reads `message` into `buffer` as GDBus does: the header in the given pieces, then the rest in
// the given pieces, each asking for all that is still missing of its part.
void read_as_gdbus(BusReads& s, const std::vector<unsigned char>& message, unsigned char* header_buffer,
                   unsigned char* body_buffer, std::vector<std::size_t> header_pieces,
                   std::vector<std::size_t> body_pieces) {
  std::size_t at = 0;
  for (std::size_t piece : header_pieces) {
    std::memcpy(header_buffer + at, message.data() + at, piece);
    note_bus_read(s, header_buffer + at, 16 - at, piece);
    at += piece;
  }
  // A buffer grown for the body takes the header with it.
  if (body_buffer != header_buffer) std::memcpy(body_buffer, header_buffer, 16);
  for (std::size_t piece : body_pieces) {
    std::memcpy(body_buffer + at, message.data() + at, piece);
    note_bus_read(s, body_buffer + at, message.size() - at, piece);
    at += piece;
  }
}

TEST(BusReads, EachWholeMessageIsFoundWhereItWasReadHoweverTheReadsCame) {
  struct Case {
    const char* what;
    char order;
    std::size_t fields, body;
    std::vector<std::size_t> header_pieces, body_pieces;
    bool grown;  // the buffer grown between the header and the body
  };
  const Case cases[] = {
      {"a small reply", 'l', 53, 40, {16}, {56 + 40}, false},
      {"big-endian", 'B', 53, 40, {16}, {56 + 40}, false},
      {"fields already a multiple of 8", 'l', 64, 3, {16}, {64 + 3}, false},
      {"no body", 'l', 20, 0, {16}, {24}, false},
      {"the header in three reads", 'l', 53, 40, {5, 10, 1}, {56 + 40}, false},
      {"the body in pieces", 'l', 53, 4000, {16}, {1, 999, 3000, 56}, false},
      {"a buffer grown for the body", 'l', 53, 100000, {16}, {60000, 40056}, true},
  };
  for (const Case& c : cases) {
    const auto message = bus_message(c.order, c.fields, c.body);
    ASSERT_EQ(bus_message_length(message.data()), message.size()) << c.what;
    std::vector<unsigned char> first(message.size()), grown(message.size());
    BusReads s;
    read_as_gdbus(s, message, first.data(), c.grown ? grown.data() : first.data(), c.header_pieces, c.body_pieces);
    std::size_t length = 0;
    unsigned char* whole = take_bus_message(s, length);
    EXPECT_EQ(whole, c.grown ? grown.data() : first.data()) << c.what;
    EXPECT_EQ(length, message.size()) << c.what;
    // Taken once.
    EXPECT_EQ(take_bus_message(s, length), nullptr) << c.what;
  }
}

TEST(BusReads, MessagesOneAfterAnotherEachStartTheBufferAgain) {
  std::vector<unsigned char> buffer(4096);
  BusReads s;
  for (std::size_t body : {10u, 300u, 0u, 2000u}) {
    const auto message = bus_message('l', 30, body, static_cast<unsigned char>('a' + body % 26));
    read_as_gdbus(s, message, buffer.data(), buffer.data(), {16}, {message.size() - 16});
    std::size_t length = 0;
    EXPECT_EQ(take_bus_message(s, length), buffer.data()) << body;
    EXPECT_EQ(length, message.size()) << body;
  }
}

TEST(BusReads, ReadsOutsideTheFramingFindNoMessageUntilAHeaderIsAskedForAgain) {
  const auto message = bus_message('l', 40, 64);
  std::vector<unsigned char> buffer(message.size());
  // A message of another connection, 5,056 bytes long.
  const auto earlier = bus_message('l', 40, 5000);
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::size_t>> before;  // (asked, got) of reads before
  };
  const Case cases[] = {
      // Another reader's read of a whole chunk at once.
      {"a read past a message's end", {{4096, 200}}},
      // A connection that closed with a message half read, whose socket's number comes back.
      {"a message left half read", {{16, 16}, {5040, 30}}},
      {"a header left half read", {{16, 9}}},
  };
  for (const Case& c : cases) {
    BusReads s;
    std::vector<unsigned char> other(earlier);
    std::size_t at = 0;
    for (auto [asked, got] : c.before) {
      note_bus_read(s, other.data() + at, asked, got);
      at += got;
    }
    std::size_t length = 0;
    EXPECT_EQ(take_bus_message(s, length), nullptr) << c.what;
    read_as_gdbus(s, message, buffer.data(), buffer.data(), {16}, {message.size() - 16});
    EXPECT_EQ(take_bus_message(s, length), buffer.data()) << c.what;
    EXPECT_EQ(length, message.size()) << c.what;
  }
}

TEST(BusReads, BytesThatAreNoHeaderOrAPlaceRewrittenSinceFindNoMessage) {
  std::vector<unsigned char> buffer(256);
  BusReads s;
  // No byte order a message has.
  auto junk = bus_message('l', 8, 8);
  junk[0] = 'X';
  read_as_gdbus(s, junk, buffer.data(), buffer.data(), {16}, {});
  std::size_t length = 0;
  EXPECT_EQ(take_bus_message(s, length), nullptr);
  // The framing goes on at the next header.
  const auto message = bus_message('l', 8, 8);
  read_as_gdbus(s, message, buffer.data(), buffer.data(), {16}, {16});
  ASSERT_EQ(take_bus_message(s, length), buffer.data());
  // A message whose place holds other bytes by the time it is taken (the buffer used again) is
  // not taken for it.
  read_as_gdbus(s, message, buffer.data(), buffer.data(), {16}, {16});
  buffer[3] ^= 1;
  EXPECT_EQ(take_bus_message(s, length), nullptr);
}

}  // namespace
}  // namespace gax_secrets::keychain_helper
