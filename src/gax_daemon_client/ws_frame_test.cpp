#include "gax_daemon_client/internal/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace gax_daemon_client {
namespace {

// Reads a client frame back: its header fields and the unmasked payload.
struct Read {
  unsigned first = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::size_t header = 0;
  std::string payload;
};

Read read_back(const std::string& f) {
  Read r;
  const auto* p = reinterpret_cast<const unsigned char*>(f.data());
  r.first = p[0];
  r.masked = (p[1] & 0x80) != 0;
  std::uint64_t n = p[1] & 0x7F;
  std::size_t at = 2;
  if (n == 126) {
    n = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
    at = 10;
  }
  r.length = n;
  const unsigned char* key = p + at;
  at += 4;
  r.header = at;
  for (std::size_t i = at; i < f.size(); ++i) r.payload += static_cast<char>(p[i] ^ key[(i - at) & 3]);
  return r;
}

TEST(ClientTextFrame, LengthTakesItsShortestFormAndThePayloadUnmasksWhole) {
  struct Case {
    std::size_t size;
    std::size_t header;  // bytes before the payload, mask key included
  };
  for (Case c :
       {Case{0, 6}, Case{1, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14}, Case{70001, 14}}) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 23);
    std::string frame = "stale bytes of an earlier frame, longer than some";
    build_client_text_frame(frame, payload, {0x12, 0x34, 0x56, 0x78});
    auto r = read_back(frame);
    EXPECT_EQ(r.first, 0x81u);  // final text frame
    EXPECT_TRUE(r.masked);
    EXPECT_EQ(r.length, c.size);
    EXPECT_EQ(r.header, c.header);
    EXPECT_EQ(frame.size(), c.header + c.size);
    EXPECT_EQ(r.payload, payload);
  }
}

TEST(ClientTextFrame, MaskingHidesThePayloadAndKeysChange) {
  std::string payload(40, 'x');
  std::string frame;
  build_client_text_frame(frame, payload, {1, 2, 3, 4});
  EXPECT_EQ(frame.find("xxxx"), std::string::npos);
  std::set<std::uint32_t> keys;
  for (int i = 0; i < 64; ++i) {
    auto k = next_mask_key();
    keys.insert(std::uint32_t{k[0]} | std::uint32_t{k[1]} << 8 | std::uint32_t{k[2]} << 16 | std::uint32_t{k[3]} << 24);
  }
  EXPECT_GT(keys.size(), 60u);
}

TEST(FrameHead, IsReadOnceEveryByteOfItIsThere) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t head;
    std::uint64_t payload;
    unsigned opcode;
    bool fin, masked;
    unsigned rsv;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a short text", "\x81\x05hello"s, 2, 5, 1, true, false, 0},
      {"a first fragment", "\x01\x02he"s, 2, 2, 1, false, false, 0},
      {"a 16-bit length", "\x82\x7e\x01\x00"s, 4, 256, 2, true, false, 0},
      {"a 64-bit length", "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s, 10, 65536, 1, true, false, 0},
      {"a masked ping", "\x89\x80\x01\x02\x03\x04"s, 6, 0, 9, true, true, 0},
      {"reserved bits", "\xc1\x00"s, 2, 0, 1, true, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t k = 0; k < c.head; ++k) EXPECT_FALSE(read_frame_head(std::string_view(c.bytes).substr(0, k)));
    auto h = read_frame_head(c.bytes);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->head_size, c.head);
    EXPECT_EQ(h->payload_size, c.payload);
    EXPECT_EQ(h->opcode, c.opcode);
    EXPECT_EQ(h->fin, c.fin);
    EXPECT_EQ(h->masked, c.masked);
    EXPECT_EQ(h->rsv, c.rsv);
    EXPECT_EQ(h->frame_size(), c.head + c.payload);
  }
  // A length no frame could have saturates instead of wrapping.
  auto huge = read_frame_head("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff"s);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->frame_size(), UINT64_MAX);
}

}  // namespace
}  // namespace gax_daemon_client
