#include "gax_base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_base {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(std::string_view(c.plain)), c.url);
    auto d = base64_decode(c.standard);
    ASSERT_TRUE(d) << c.standard << ": " << d.error();
    EXPECT_EQ(as_text(*d), c.plain);
    auto u = base64url_decode(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(as_text(*u), c.plain);
  }
}

TEST(Base64, AlphabetsDifferIn62And63) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(*base64_decode("+/+/"), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(*base64url_decode("-_-_"), std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    std::span<const std::uint8_t> s(all.data(), n);
    EXPECT_EQ(*base64_decode(base64_encode(s)), std::vector<std::uint8_t>(s.begin(), s.end()));
    EXPECT_EQ(*base64url_decode(base64url_encode(s)), std::vector<std::uint8_t>(s.begin(), s.end()));
  }
}

TEST(Base64, StandardDecodingRejectsMalformedTextWithTheFirstFaultNamed) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"YWJj=", "Invalid padding"},
      {"Y", "Invalid input length: 1"},
      {"Z===", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"YQ=a", "Invalid symbol 61, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Y Q==", "Invalid symbol 32, offset 1."},
      {"YW-j", "Invalid symbol 45, offset 2."},
      {"YW_j", "Invalid symbol 95, offset 2."},
      {"\xc3\xa9==", "Invalid symbol 195, offset 0."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, UrlDecodingRejectsPaddingStandardSymbolsAndStrayBits) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."}, {"Zm9v+A", "Invalid symbol 43, offset 4."},
      {"ab/c", "Invalid symbol 47, offset 2."}, {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},     {"Zh", "Invalid last symbol 104, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace gax_base
