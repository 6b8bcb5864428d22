/*
 * Pins SHA-256 and HMAC-SHA-256 to fixed expected digests, and holds the incremental hasher
 * against the one-shot call on the same text. Hex encoding and the comparison are checked on small
 * inputs that reach their edge cases.
 */
#include "gax_base/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_base {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // The explicit length 3 keeps the zero byte and the b; built from the literal alone, the string
  // would stop at "a" and the inequality below would fail.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), hex_lower(sha256(std::string("a\0b", 3))));
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Sha256, IncrementalMatchesOneShot) {
  const std::string text(1000, 'q');
  Sha256 h;
  h.update(std::string_view(text).substr(0, 1));
  // An empty piece must leave the digest unchanged: the pieces are 1, 0 and 999 bytes.
  h.update(std::string_view(text).substr(1, 0));
  h.update(std::string_view(text).substr(1));
  EXPECT_EQ(h.finish(), sha256(text));
}

TEST(HmacSha256, Rfc4231Vectors) {
  // Test case 2 of RFC 4231.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 1: key of twenty 0x0b bytes.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // An empty key is legal and differs from no HMAC at all.
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HexLower, EncodesEveryByteWithTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower(std::string_view{}), "");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  // Equal lengths, so the bytes themselves decide; the next pair already differs in length, 5
  // against 6.
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
}

}  // namespace
}  // namespace gax_base
