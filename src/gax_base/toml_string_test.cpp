#include "gax_base/toml_string.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <string>

namespace gax_base {
namespace {

TEST(TomlString, EscapesQuotesBackslashesControlsAndDelete) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
      {"\x7f", R"("\u007F")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
  std::string out = "k = ";
  append_toml_string(out, "v");
  EXPECT_EQ(out, R"(k = "v")");
}

// What a TOML reader reads back is the text written, for every ASCII character and some UTF-8.
TEST(TomlString, ReadsBackAsTheSameTextForEveryAsciiCharacter) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  auto parsed = toml::parse("k = " + toml_string(text) + "\n");
  EXPECT_EQ(parsed["k"].value<std::string>().value_or("<not read>"), text);
}

}  // namespace
}  // namespace gax_base
