// The text reader: syntax faults with their positions, numbers, strings, nesting, generic values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gax_json/value.hpp"

namespace gax_json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok: " + write(*r);
  return r.error().message();
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, SyntaxFaultsReportTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1]\n\n   ]", "trailing characters at line 3 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonReader, NumberFaults) {
  const SyntaxCase cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e99999999999", "number out of range at line 1 column 11"},
      {"[1844219103230E-9223372036854036", "EOF while parsing a list at line 1 column 32"},
      {"[1844219103230E9223372036", "number out of range at line 1 column 24"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonReader, StringFaults) {
  const SyntaxCase cases[] = {
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\n\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", ""])");
  ASSERT_TRUE(v) << v.error().message();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), a[1].as_string());
  EXPECT_EQ(a[3].as_string(), "");
}

TEST(JsonReader, NumbersKeepTheirRepresentation) {
  struct Case {
    std::string text;
    boost::json::kind kind;
    std::string written;
  };
  const Case cases[] = {
      {"5", boost::json::kind::uint64, "5"},
      {"0", boost::json::kind::uint64, "0"},
      {"-5", boost::json::kind::int64, "-5"},
      {"-0", boost::json::kind::double_, "-0.0"},
      {"3.0", boost::json::kind::double_, "3.0"},
      {"3e0", boost::json::kind::double_, "3.0"},
      {"18446744073709551615", boost::json::kind::uint64, "18446744073709551615"},
      {"18446744073709551616", boost::json::kind::double_, "1.8446744073709552e19"},
      {"-9223372036854775808", boost::json::kind::int64, "-9223372036854775808"},
      {"-9223372036854775809", boost::json::kind::double_, "-9.223372036854776e18"},
      {"1e-400", boost::json::kind::double_, "0.0"},
      {"-1e-400", boost::json::kind::double_, "-0.0"},
      {"0e999999999999", boost::json::kind::double_, "0.0"},
      {"1.7976931348623157e308", boost::json::kind::double_, "1.7976931348623157e308"},
      {"0.1", boost::json::kind::double_, "0.1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
}

TEST(JsonReader, NestingLimitIs127Containers) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Unclosed deep text: the limit is met before the end of the text.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, WhiteSpaceAroundTheDocumentIsAllowed) {
  auto v = parse(" \n\t{\"a\" : [ 1 , 2 ] }\r\n  ");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), "{\"a\":[1,2]}");
}

TEST(JsonReader, RepeatedKeyKeepsLastValueAndObjectsComeSorted) {
  auto v = parse(R"({"b":1,"a":{"z":1,"y":2},"b":2})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->key(), "a");  // in memory sorted by key
  EXPECT_EQ(o.at("b").as_uint64(), 2u);
  EXPECT_EQ(o.at("a").as_object().begin()->key(), "y");
}

TEST(JsonReader, SpecialBytesAtEveryPlaceOfAString) {
  // The string scan works on words of eight bytes; each kind of byte that ends it must be found
  // wherever it falls, near the end of the text included.
  struct Piece {
    std::string text;     // as written inside the quotes
    std::string decoded;  // empty: a fault
    std::string fault;
  };
  const Piece pieces[] = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\u00e9", "\xC3\xA9", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"\x7f", "\x7f", ""},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid unicode code point"},
  };
  for (std::size_t len = 0; len <= 20; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& p : pieces) {
        const std::string body = std::string(at, 'a') + p.text + std::string(len - at, 'b');
        auto r = from_str<std::string>("\"" + body + "\"");
        if (p.fault.empty()) {
          ASSERT_TRUE(r) << body << ": " << r.error().message();
          EXPECT_EQ(*r, std::string(at, 'a') + p.decoded + std::string(len - at, 'b')) << body;
        } else {
          ASSERT_FALSE(r) << body;
          // A control character is reported where it stands, bad UTF-8 after the string.
          const std::size_t column = p.text == "\x01" ? at + 2 : body.size() + 2;
          EXPECT_EQ(r.error().message(), p.fault + " at line 1 column " + std::to_string(column)) << body;
        }
      }
    }
    // Unterminated: the scan must stop at the end of the text.
    EXPECT_EQ(parse_error("\"" + std::string(len, 'a')),
              "EOF while parsing a string at line 1 column " + std::to_string(len + 1));
  }
}

TEST(JsonReader, ValueErrorWinsOverLaterSyntaxError) {
  // A generic value reads everything, so the first fault in the text is reported.
  EXPECT_EQ(parse_error("[1, 2, x"), "expected value at line 1 column 8");
}

}  // namespace
}  // namespace gax_json
