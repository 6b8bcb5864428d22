// Generic values and the writer: float layout, escapes, sorted keys, equality, diagnostic form.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_json {
namespace {

TEST(JsonWriteF64, ShortestDigitsInFixedOrExponentLayout) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {3.14, "3.14"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-1e-300, "-1e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_f64(c.v), c.text) << c.text;
  EXPECT_EQ(write_f32(0.1f), "0.1");
  EXPECT_EQ(write_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(write_f32(1e13f), "1e13");
  EXPECT_EQ(write_f32(1e-6f), "0.000001");
}

// The significant digits and decimal exponent of a written number ("12.5" -> "125", 1).
std::pair<std::string, int> digits_and_exponent(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  int exp10 = 0;
  if (const auto e = s.find('e'); e != std::string_view::npos) {
    const std::size_t from = e + 1 < s.size() && s[e + 1] == '+' ? e + 2 : e + 1;
    std::from_chars(s.data() + from, s.data() + s.size(), exp10);
    s = s.substr(0, e);
  }
  std::string digits;
  int point = static_cast<int>(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      point = static_cast<int>(i);
    } else {
      digits.push_back(s[i]);
    }
  }
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  while (digits.size() > lead + 1 && digits.back() == '0') digits.pop_back();
  return {digits.substr(lead), point - static_cast<int>(lead) - 1 + exp10};
}

TEST(JsonWriteF64, ExactDecimalsGetTheShortestDigits) {
  // Values that are short decimals exactly (halves, quarters, ... scaled), whole numbers up to
  // and past 2^53, and their neighbours: the digits are those of the shortest-digits search.
  std::vector<double> values;
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double whole = static_cast<double>(x % 100000000000ull);
    const double frac = static_cast<double>((x >> 40) % 256) / 256.0;
    values.push_back(whole + frac);
    values.push_back(-(whole / 1024));
    values.push_back(static_cast<double>(x >> (x % 64)));
    values.push_back(std::nextafter(whole + frac, 1e300));
  }
  for (const double v : {9007199254740991.0, 9007199254740992.0, 4503599627370495.5, 0.5, 1e-8 * 256, 0.00390625, 1e15,
                         99999999.99999999, 1234.5678}) {
    values.push_back(v);
  }
  for (const double v : values) {
    if (v == 0) continue;  // "0.0" and "-0.0": the table above
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string written = write_f64(v);
    ASSERT_EQ(digits_and_exponent(written), digits_and_exponent(std::string_view(buf, r.ptr)))
        << written << " vs " << std::string_view(buf, r.ptr);
  }
}

TEST(JsonWriteF64, EveryWrittenFloatReadsBack) {
  const double samples[] = {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 1e-310, 9007199254740993.0, 123.456e-20};
  for (double d : samples) {
    auto v = parse(write_f64(d));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_double(), d) << write_f64(d);
  }
}

TEST(JsonWrite, StandardEscapesAndRawUtf8) {
  EXPECT_EQ(write(Value("a\"b\\c\n\r\t\b\f\x01\x1f\x7f é/")), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é/\"");
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(write(Value(boost::json::string_view(with_nul.data(), with_nul.size()))), "\"a\\u0000b\"");
}

TEST(JsonWrite, EveryByteIsSeenWhereverItFallsInALongText) {
  // Plain text is taken several bytes at a time: a byte that needs escaping or checking, at any
  // place of a long run, in pairs and at either end, is written as on its own.
  const struct {
    std::string byte;
    std::string written;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      for (std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{100}}) {
        const std::string plain(at, 'x');
        const std::string tail(gap, 'y');
        const std::string in = plain + sp.byte + tail + sp.byte + "z";
        const std::string expected = "\"" + plain + sp.written + tail + sp.written + "z\"";
        EXPECT_EQ(write(Value(boost::json::string_view(in.data(), in.size()))), expected)
            << "at " << at << " gap " << gap;
      }
    }
  }
}

TEST(JsonWrite, TextThatIsNotUtf8IsWrittenSoThatItReadsBack) {
  // Each malformed part becomes one U+FFFD (the maximal well-formed start of a sequence, else one byte).
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;  // the text read back
  } cases[] = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "ok \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"},
      {"\xFF", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"a\xC3", "a" + r},                   // cut short at the end
      {"\xC3(", r + "("},                   // cut short by ASCII
      {"\xC0\xAF", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},                  // a four-byte sequence missing its end
      {"\xF0\x9F\x98\"", r + "\""},         // ... before a quote, still escaped
      {"\xE2\x82\xACx\xE2\x82", "\xE2\x82\xACx" + r},
  };
  for (const auto& c : cases) {
    Object o;
    o[c.in] = Value(boost::json::string_view(c.in.data(), c.in.size()));
    const std::string text = write(Value(o));
    auto back = parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    ASSERT_EQ(back->as_object().size(), 1u);
    EXPECT_EQ(std::string(back->as_object().begin()->key()), c.out) << text;
    EXPECT_EQ(std::string(back->as_object().begin()->value().as_string()), c.out) << text;
    // The record writer uses the same escaping.
    EXPECT_EQ(to_string(c.in), write(Value(boost::json::string_view(c.out.data(), c.out.size())))) << text;
  }
}

TEST(JsonWrite, ObjectsInAnyStoredOrderAreWrittenInKeyOrder) {
  // In order already, out of order only at the end or the start, reversed, empty, one member.
  const std::vector<std::vector<std::string>> orders = {
      {"a", "b", "c", "d"}, {"a", "b", "d", "c"}, {"b", "a", "c", "d"}, {"d", "c", "b", "a"}, {}, {"a"}};
  for (const auto& keys : orders) {
    Object o;
    for (const auto& k : keys) o[k] = Value(k);
    std::string expected = "{";
    std::vector<std::string> sorted_keys = keys;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    for (const auto& k : sorted_keys) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":\"" + k + "\"";
    expected += "}";
    EXPECT_EQ(write(Value(o)), expected);
    EXPECT_EQ(write(Value(Array{Value(o), Value(o)})), "[" + expected + "," + expected + "]");
  }
}

TEST(JsonWrite, GenericObjectsComeWithSortedKeysAtEveryDepth) {
  Object inner;
  inner["zeta"] = 1;
  inner["Alpha"] = 2;
  inner["alpha"] = 3;
  Object o;
  o["valid"] = true;
  o["issues"] = Array{Value(inner)};
  o["conflicts"] = Array{};
  EXPECT_EQ(write(Value(o)), R"({"conflicts":[],"issues":[{"Alpha":2,"alpha":3,"zeta":1}],"valid":true})");
  // Byte order: "é" (0xC3...) after "z".
  Object u;
  u["\xc3\xa9"] = 1;
  u["z"] = 2;
  EXPECT_EQ(write(Value(u)), "{\"z\":2,\"\xc3\xa9\":1}");
  // sorted() gives the same order in memory.
  Value s = sorted(Value(o));
  EXPECT_EQ(s.as_object().begin()->key(), "conflicts");
  std::string order;
  for (const auto& kv : s.as_object()) order += std::string(kv.key()) + ",";
  EXPECT_EQ(order, "conflicts,issues,valid,");
}

TEST(JsonWrite, NumbersAsRepresented) {
  Array a{Value(std::uint64_t(18446744073709551615ull)), Value(std::int64_t(-3)), Value(2.0), Value(nullptr),
          Value(std::nan(""))};
  EXPECT_EQ(write(Value(a)), "[18446744073709551615,-3,2.0,null,null]");
}

TEST(JsonEqual, NumbersEqualOnlyInTheSameRepresentation) {
  auto p = [](std::string_view t) { return *parse(t); };
  EXPECT_FALSE(equal(p("1"), p("1.0")));
  EXPECT_FALSE(equal(p("-1"), p("-1.0")));
  EXPECT_TRUE(equal(p("1"), Value(1)));  // a built signed 1 is the unsigned 1
  EXPECT_TRUE(equal(p("-1"), Value(-1)));
  EXPECT_TRUE(equal(p("1.5"), Value(1.5)));
  EXPECT_TRUE(equal(p(R"({"a":1,"b":[1,{"c":null}]})"), p(R"({"b":[1,{"c":null}],"a":1})")));
  EXPECT_FALSE(equal(p(R"({"a":1})"), p(R"({"a":1,"b":2})")));
  EXPECT_FALSE(equal(p("[1,2]"), p("[2,1]")));
  EXPECT_FALSE(equal(p("\"1\""), p("1")));
  EXPECT_FALSE(equal(p("null"), p("false")));
  EXPECT_TRUE(equal(p("[]"), p("[]")));
}

TEST(JsonDebugString, DiagnosticForm) {
  auto v = parse(R"({"b":[1,-2,1.5,null,true,1e20],"a":"x\"y\n\u0001","":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(debug_string(*v),
            "Object {\"\": Object {}, \"a\": String(\"x\\\"y\\n\\u{1}\"), \"b\": Array [Number(1), Number(-2), "
            "Number(1.5), Null, Bool(true), Number(1e20)]}");
  EXPECT_EQ(debug_string(Value(false)), "Bool(false)");
  EXPECT_EQ(debug_string(Value(Array{})), "Array []");
}

TEST(JsonParse, RoundTripThroughWrite) {
  const char* docs[] = {
      R"({"a":[1,-1,1.5,"s",null,true,false,{"x":{}}],"b":"\u00e9\n"})",
      R"([[],[[]],{},""])",
      R"("\ud83d\ude00")",
  };
  for (const char* d : docs) {
    auto v = parse(d);
    ASSERT_TRUE(v) << d;
    auto back = parse(write(*v));
    ASSERT_TRUE(back);
    EXPECT_TRUE(equal(*v, *back)) << d;
    EXPECT_EQ(write(*back), write(*v));
  }
}

TEST(JsonErrorMessage, PositionOnlyWhenKnown) {
  Error e{"boom", 0, 0};
  EXPECT_EQ(e.message(), "boom");
  e.line = 2;
  e.column = 0;
  EXPECT_EQ(e.message(), "boom at line 2 column 0");
}

}  // namespace
}  // namespace gax_json
