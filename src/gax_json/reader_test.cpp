// The text reader: syntax faults with their positions, numbers, strings, nesting, generic values.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/alloc_peak.hpp"

namespace deep_fixture {
struct Pair {
  std::string id;
  std::uint32_t n = 0;
};
}  // namespace deep_fixture
GAX_JSON_DECLARE(deep_fixture::Pair)
GAX_JSON_RECORD(deep_fixture::Pair, "Pair", gax_json::field("id", &deep_fixture::Pair::id),
                gax_json::field("n", &deep_fixture::Pair::n).defaulted())

namespace gax_json {
namespace {

using gax_testing::peak_bytes_of;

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
      // An exponent past 32 bits: the column is after the digit that overflows.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1e2147483648", "number out of range at line 1 column 12"},
      {"1e21474836470", "number out of range at line 1 column 13"},
      {"[0.5E+3000000000]", "number out of range at line 1 column 16"},
      {"1e-99999999999", "ok: 0.0"},
      {"0e99999999999", "ok: 0.0"},
      {"[1844219103230E-9223372036854036", "EOF while parsing a list at line 1 column 32"},
      {"[1844219103230E9223372036", "number out of range at line 1 column 25"},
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

TEST(JsonReader, TheNestingLimitEndsTheReadWithoutScanningFurther) {
  // Opening brackets by the megabyte: the read fails where the limit is passed, and what it holds
  // does not grow with the text (it would be tens of bytes per bracket if the scan went on); the
  // constant is the reader's first block, planned from the text's size up to 4 MiB.
  std::size_t bytes[2];
  int i = 0;
  for (std::size_t size : {std::size_t(8) << 20, std::size_t(48) << 20}) {
    const std::string text(size, '[');
    std::string message;
    bytes[i++] = peak_bytes_of([&] { message = parse_error(text); });
    EXPECT_EQ(message, "recursion limit exceeded at line 1 column 128");
  }
  EXPECT_LE(bytes[1], bytes[0] + 4096) << bytes[0] << " then " << bytes[1];
  EXPECT_LT(bytes[1], std::size_t(5) << 20);
  // The same for objects, and for a deep value below a record's field.
  std::string objects = "{\"id\":\"a\",\"n\":";
  for (int k = 0; k < 300000; ++k) objects += "{\"a\":";
  EXPECT_EQ(from_str<deep_fixture::Pair>(objects).error().message(),
            "invalid type: map, expected u32 at line 1 column 14");
  EXPECT_EQ(from_str<std::vector<Value>>("[1," + std::string(1 << 20, '[')).error().message(),
            "recursion limit exceeded at line 1 column 130");
}

TEST(JsonReader, ADeepMemberThatIsSkippedIsStillCheckedAndReadPast) {
  const std::string deep = std::string(200, '[') + "1,{\"k\":[\"\\n\"]}" + std::string(200, ']');
  const struct {
    std::string text;
    std::string expected;  // "ok" or the message
  } cases[] = {
      {R"({"x":)" + deep + R"(,"id":"a","n":2})", "ok"},
      // Faults after the skipped member are found where they stand ...
      {R"({"x":)" + deep + R"(,"id":5})", "invalid type: integer `5`, expected a string at line 1 column 426"},
      {R"({"x":)" + deep + R"(,"id":"a"} x)", "trailing characters at line 1 column 431"},
      {R"({"x":)" + deep + R"(,"id":"a")", "EOF while parsing an object at line 1 column 428"},
      // ... and so are syntax faults inside it.
      {R"({"x":)" + std::string(200, '[') + "1 2", "expected `,` or `]` at line 1 column 208"},
      {R"({"x":)" + std::string(200, '[') + "\"\\q\"", "invalid escape at line 1 column 208"},
      {R"({"x":)" + std::string(200, '[') + "{\"a\" 1}", "expected `:` at line 1 column 211"},
      {R"({"x":)" + std::string(200, '[') + "]}", "expected `,` or `]` at line 1 column 207"},
      {R"({"x":)" + std::string(200, '['), "EOF while parsing a list at line 1 column 205"},
      // A field that is read meets the limit.
      {R"({"id":"a","n":)" + deep + "}", "invalid type: sequence, expected u32 at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = from_str<deep_fixture::Pair>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.text.substr(0, 40);
  }
  auto ok = from_str<deep_fixture::Pair>(cases[0].text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->n, 2u);

  // Skipping a member megabytes deep holds about a bit per level (its brackets' kinds), not bytes
  // per level, besides the reader's first block.
  const std::size_t levels = std::size_t(16) << 20;
  const std::string big = R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"id":"a"})";
  std::optional<std::expected<deep_fixture::Pair, Error>> read;
  const std::size_t bytes = peak_bytes_of([&] { read.emplace(from_str<deep_fixture::Pair>(big)); });
  ASSERT_TRUE(*read) << read->error().message();
  EXPECT_EQ((*read)->id, "a");
  EXPECT_LT(bytes, levels / 4 + (std::size_t(5) << 20));
}

TEST(JsonReader, ALargeDocumentReadAgainOnTheSameThreadTakesOnlyItsResult) {
  // Megabytes of text whose nodes take far more than the text: read once, then again, as a caller
  // reading the same kind of input call after call does. The second read takes no node memory
  // from the allocator (it reuses the thread's block), only the list it returns.
  std::string text = "[";
  for (std::uint32_t i = 0; i < 600000; ++i) {
    if (i) text += ',';
    text += std::to_string(i % 1000);
  }
  text += ']';
  ASSERT_GT(text.size(), std::size_t(2) << 20);
  ASSERT_TRUE(from_str<std::vector<std::uint32_t>>(text));
  std::optional<std::expected<std::vector<std::uint32_t>, Error>> read;
  const std::size_t bytes = peak_bytes_of([&] { read.emplace(from_str<std::vector<std::uint32_t>>(text)); });
  ASSERT_TRUE(*read) << read->error().message();
  ASSERT_EQ((*read)->size(), 600000u);
  EXPECT_EQ((**read)[599999], 999u);
  const std::size_t result = 600000 * sizeof(std::uint32_t);
  EXPECT_LE(bytes, result + (std::size_t(64) << 10)) << "a result of " << result;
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
  // The string scan works on blocks of sixteen bytes and words of eight; each kind of byte that ends
  // it must be found wherever it falls, across two blocks and near the end of the text included.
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
  for (std::size_t len = 0; len <= 40; ++len) {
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
    // The same strings as an element and as a name with more text after them, where short ones
    // are taken without the full scan: the same strings and the same faults, one column on.
    const std::string padding(40, ' ');
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& p : pieces) {
        const std::string body = std::string(at, 'a') + p.text + std::string(len - at, 'b');
        const std::string decoded = std::string(at, 'a') + p.decoded + std::string(len - at, 'b');
        auto element = from_str<std::vector<std::string>>("[\"" + body + "\"" + padding + "]");
        auto name = from_str<std::map<std::string, int>>("{\"" + body + "\"" + padding + ":1}");
        if (p.fault.empty()) {
          ASSERT_TRUE(element) << body << ": " << element.error().message();
          EXPECT_EQ(*element, std::vector<std::string>{decoded}) << body;
          ASSERT_TRUE(name) << body << ": " << name.error().message();
          EXPECT_EQ(name->begin()->first, decoded) << body;
        } else {
          ASSERT_FALSE(element) << body;
          ASSERT_FALSE(name) << body;
          const std::size_t column = p.text == "\x01" ? at + 3 : body.size() + 3;
          EXPECT_EQ(element.error().message(), p.fault + " at line 1 column " + std::to_string(column)) << body;
          EXPECT_EQ(name.error().message(), p.fault + " at line 1 column " + std::to_string(column)) << body;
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
