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
