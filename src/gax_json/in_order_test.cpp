// Reading JSON text in written order: Boost.JSON's structure and errors, numbers to the nearest double.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "gax_json/value.hpp"

namespace gax_json {
namespace {

double nearest_double(std::string_view digits) {
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return d;
}

TEST(JsonParseInOrder, NumbersReadToTheNearestDouble) {
  // Each of these Boost.JSON's parser alone reads a unit in the last place off.
  const char* texts[] = {"-9.757019231092371E4", "-2.1495213815883046E-1", "1.3376322418061201E4",
                         "1.9999999999992E50"};
  for (const char* t : texts) {
    boost::system::error_code ec;
    const Value v = parse_in_order(t, ec);
    ASSERT_FALSE(ec) << t;
    ASSERT_TRUE(v.is_double()) << t;
    EXPECT_EQ(v.get_double(), nearest_double(t)) << t;
    EXPECT_NE(boost::json::parse(t).get_double(), v.get_double()) << t << " no longer shows the parser's rounding";
  }
  // A number longer than any buffer the parser keeps is read from all of its digits.
  std::string longest = "0.";
  for (int i = 0; i < 4000; ++i) longest += static_cast<char>('0' + (i * 7 + 3) % 10);
  longest += "e-300";
  boost::system::error_code ec;
  const Value v = parse_in_order("[" + longest + "]", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(v.at(0).get_double(), nearest_double(longest));
}

TEST(JsonParseInOrder, EveryDoubleWrittenShortestReadsBack) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) {
    const double d = i % 2 ? spread(gen) : spread(gen) * 1e-9;
    const std::string text = boost::json::serialize(Value(d));
    boost::system::error_code ec;
    const Value v = parse_in_order(text, ec);
    ASSERT_FALSE(ec) << text;
    ASSERT_EQ(v.get_double(), d) << text;
  }
}

TEST(JsonParseInOrder, IntegersAndOutOfRangeNumbersReadAsTheParserReadsThem) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1e400", Value(std::numeric_limits<double>::infinity())},
      {"-1e400", Value(-std::numeric_limits<double>::infinity())},
      {"1e-400", Value(0.0)},
      {"-0.0", Value(-0.0)},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const Value v = parse_in_order(c.text, ec);
    ASSERT_FALSE(ec) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
    if (v.is_double()) {
      EXPECT_EQ(std::signbit(v.get_double()), std::signbit(c.expected.get_double())) << c.text;
    }
  }
}

TEST(JsonParseInOrder, MembersKeepTheirWrittenOrderAtEveryDepth) {
  const Value v = parse_in_order(R"({"b":1,"a":{"z":0.1,"y":[true,null,"s"]},"c":-2})");
  ASSERT_TRUE(v.is_object());
  std::string keys;
  for (const auto& m : v.get_object()) keys += m.key();
  EXPECT_EQ(keys, "bac");
  keys.clear();
  for (const auto& m : v.at("a").get_object()) keys += m.key();
  EXPECT_EQ(keys, "zy");
  EXPECT_EQ(boost::json::serialize(v), R"({"b":1,"a":{"z":1E-1,"y":[true,null,"s"]},"c":-2})");
}

TEST(JsonParseInOrder, ErrorsAndLimitsAreTheParsers) {
  const char* texts[] = {
      "",         "[1,",  "1 2", "{\"a\":}",
      "\"\xff\"", "[1,]", "01",  "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"};
  for (const char* t : texts) {
    boost::system::error_code ours;
    boost::system::error_code theirs;
    const Value v = parse_in_order(t, ours);
    (void)boost::json::parse(t, theirs);
    ASSERT_TRUE(ours) << t;
    EXPECT_EQ(ours, theirs) << t;
    EXPECT_TRUE(v.is_null()) << t;
    EXPECT_THROW((void)parse_in_order(t), boost::system::system_error) << t;
  }
  boost::json::parse_options deeper;
  deeper.max_depth = 64;
  boost::system::error_code ec;
  const Value deep = parse_in_order(texts[7], ec, deeper);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(deep.is_array());
}

}  // namespace
}  // namespace gax_json
