// gax_json/json.hpp on its own: reading, writing and to_value need no other header of the library.
#include "gax_json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_json {
namespace {

TEST(JsonHeader, ReadWriteAndValueWithOnlyThisHeader) {
  using Table = std::map<std::string, std::vector<std::optional<double>>>;
  auto t = from_str<Table>(R"({"b":[1.5,null],"a":[]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(to_string(*t), R"({"a":[],"b":[1.5,null]})");
  (*t)["c"] = {std::numeric_limits<double>::quiet_NaN()};
  const Value v = to_value(*t);
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(std::isnan(v.at("c").at(0).as_double()));
  EXPECT_EQ(v.at("b").at(0).as_double(), 1.5);
  EXPECT_EQ(from_str<int>(" ").error().message(), "EOF while parsing a value at line 1 column 1");
}

// The room escaped_size makes is exactly what write_escaped writes: plain runs longer than a word,
// every escape, characters past ASCII, malformed UTF-8 (written as U+FFFD), at every alignment.
TEST(JsonHeader, EscapedSizeIsTheSizeWritten) {
  const std::string_view cases[] = {
      "",
      "plain",
      "a plain text longer than one word",
      "quote \" and backslash \\",
      "\n\r\t\b\f",
      std::string_view("\x00\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff\xfe and cut \xe2\x82",
      "\xc0\xaf overlong, \xed\xa0\x80 surrogate",
  };
  for (std::string_view text : cases) {
    for (std::size_t lead = 0; lead < 9; ++lead) {
      const std::string s = std::string(lead, 'x') + std::string(text) + std::string(lead, 'y');
      std::string out;
      Writer::write_escaped(out, s);
      EXPECT_EQ(Writer::escaped_size(s), out.size()) << out;
    }
  }
}

TEST(JsonHeader, PrettyLaysOutCompactText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":"x,:{}[]\"y"})", "{\n  \"a\": \"x,:{}[]\\\"y\"\n}"},
      {R"({"a":[],"b":{},"c":[1,{"d":null}]})",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}"},
      {R"(["a\\",":"])", "[\n  \"a\\\\\",\n  \":\"\n]"},
      {"[]", "[]"},
      {"7", "7"},
      {"", ""},
  };
  for (const auto& [compact, want] : cases) EXPECT_EQ(pretty(compact), want) << compact;
  // What to_string writes comes back the same from the pretty text.
  using Table = std::map<std::string, std::vector<int>>;
  const Table table = {{"k", {1, 2}}, {"e", {}}};
  EXPECT_EQ(from_str<Table>(pretty(to_string(table))), table);
}

}  // namespace
}  // namespace gax_json
