#include "gax_daemon_client/internal/ws_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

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
  for (Case c : {Case{0, 6}, Case{1, 6}, Case{125, 6}, Case{126, 8}, Case{65535, 8}, Case{65536, 14},
                 Case{70001, 14}}) {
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

}  // namespace
}  // namespace gax_daemon_client
