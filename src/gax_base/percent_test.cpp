#include "gax_base/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_base {
namespace {

// Every byte value through one variant: the kept ones stand as themselves, the rest as %XX.
std::string every_byte() {
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
  return all;
}

std::string expected_for(std::string_view kept, bool plus) {
  std::string out;
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool alnum = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z') || (i >= '0' && i <= '9');
    if (alnum || kept.find(c) != std::string_view::npos) {
      out += c;
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[i >> 4];
      out += hex[i & 15];
    }
  }
  return out;
}

TEST(PercentEncoding, EachVariantKeepsExactlyItsSetAndEscapesEveryOtherByte) {
  const std::string all = every_byte();
  EXPECT_EQ(percent_encode(all), expected_for("-._~", false));
  EXPECT_EQ(percent_encode_segment(all), expected_for("-._~", false));
  EXPECT_EQ(percent_encode_path(all), expected_for("-._~/", false));
  EXPECT_EQ(form_encode(all), expected_for("-._~", true));
  EXPECT_EQ(html_form_encode(all), expected_for("*-._", true));
}

TEST(PercentEncoding, NamesCannotLeaveTheirPlaceInAnAddress) {
  struct Case {
    std::string_view in;
    std::string_view segment;
  } cases[] = {
      {"e1/../../messages/m1", "e1%2F..%2F..%2Fmessages%2Fm1"},
      {"a?b=c#d", "a%3Fb%3Dc%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"a b+c%", "a%20b%2Bc%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("\0x", 2), "%00x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_segment(c.in), c.segment) << c.in;
  // Only the segment variant turns a lone dot step into a name; the others keep dots as they are.
  EXPECT_EQ(percent_encode(".."), "..");
  EXPECT_EQ(percent_encode_path("org/../x"), "org/../x");
}

TEST(PercentEncoding, FormFieldsWriteSpacesAsPlusAndEscapeAPlus) {
  EXPECT_EQ(form_encode("offline_access Mail.Read"), "offline_access+Mail.Read");
  EXPECT_EQ(form_encode("a+b&c=d~"), "a%2Bb%26c%3Dd~");
  EXPECT_EQ(html_form_encode("a b&c=d~*"), "a+b%26c%3Dd%7E*");
  EXPECT_EQ(percent_encode("a b"), "a%20b");
}

}  // namespace
}  // namespace gax_base
