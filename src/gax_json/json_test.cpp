// gax_json/json.hpp on its own: reading, writing and to_value need no other header of the library.
#include "gax_json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace gax_json
