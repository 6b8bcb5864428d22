#include "gax_proto/canonical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_base/time.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/internal/buffer.hpp"

namespace ct {
struct Reading {
  std::string sensor;
  double value = 0;
  std::optional<std::int64_t> offset;
  std::map<std::string, gax_json::Value> labels;
};
struct Batch {
  std::string id;
  std::vector<Reading> readings;
  std::uint64_t sequence = 0;
  float scale = 1;
};
}  // namespace ct

namespace ct {
enum class Level { low, high };
struct Circle {
  double r = 0;
};
struct Square {
  std::int64_t side = 0;
};
using Shape = std::variant<Circle, Square>;
// Something of every form a reader may change on its way to the record.
struct Forms {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> shown;  // written as null when absent
  bool hidden = false;               // left out when false
  std::vector<std::string> tags;
  std::set<std::string> labels;
  Level level = Level::low;
  std::optional<Shape> shape;
  double weight = 0;
  std::optional<float> scale;
  std::optional<gax_base::Timestamp> at;
};
}  // namespace ct

GAX_JSON_DECLARE(ct::Reading)
GAX_JSON_DECLARE(ct::Batch)
GAX_JSON_DECLARE(ct::Level)
GAX_JSON_DECLARE(ct::Circle)
GAX_JSON_DECLARE(ct::Square)
GAX_JSON_DECLARE(ct::Shape)
GAX_JSON_DECLARE(ct::Forms)
template <>
inline constexpr bool gax_json::exact_form_v<ct::Forms> = true;
GAX_JSON_ENUM(ct::Level, "Level", (ct::Level::low, "low"), (ct::Level::high, "high"), (ct::Level::high, "hi"))
GAX_JSON_RECORD(ct::Circle, "Circle", gax_json::field("r", &ct::Circle::r))
GAX_JSON_RECORD(ct::Square, "Square", gax_json::field("side", &ct::Square::side))
GAX_JSON_TAGGED(ct::Shape, "Shape", "kind", (ct::Circle, "circle"), (ct::Square, "square"), (ct::Circle, "round"))
GAX_JSON_RECORD(ct::Forms, "Forms", gax_json::field("name", &ct::Forms::name).alias("title"),
                gax_json::field("note", &ct::Forms::note), gax_json::field("shown", &ct::Forms::shown).write_null(),
                gax_json::field("hidden", &ct::Forms::hidden).defaulted().skip_if(+[](const bool& b) { return !b; }),
                gax_json::field("tags", &ct::Forms::tags).defaulted(),
                gax_json::field("labels", &ct::Forms::labels).defaulted(),
                gax_json::field("level", &ct::Forms::level).defaulted(), gax_json::field("shape", &ct::Forms::shape),
                gax_json::field("weight", &ct::Forms::weight).defaulted(), gax_json::field("scale", &ct::Forms::scale),
                gax_json::field("at", &ct::Forms::at))
GAX_JSON_RECORD(ct::Reading, "Reading", gax_json::field("sensor", &ct::Reading::sensor),
                gax_json::field("value", &ct::Reading::value), gax_json::field("offset", &ct::Reading::offset),
                gax_json::field("labels", &ct::Reading::labels))
GAX_JSON_RECORD(ct::Batch, "Batch", gax_json::field("id", &ct::Batch::id),
                gax_json::field("readings", &ct::Batch::readings), gax_json::field("sequence", &ct::Batch::sequence),
                gax_json::field("scale", &ct::Batch::scale))

namespace gax_proto::canonical {
namespace {

namespace json = boost::json;

std::string canon(const json::value& v) {
  auto r = canonical_json(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : std::string();
}

// The writer's buffer keeps the contract of resize_and_overwrite whatever count the library hands
// its callback: the string ends exactly as long as asked, its first bytes kept.
TEST(OutputBuffer, GrowsToExactlyTheSizeAsked) {
  std::string s = "head";
  s.shrink_to_fit();
  for (const std::size_t n : {s.capacity(), s.capacity() + 1, 2 * s.capacity() + 5, std::size_t{300}, std::size_t{4},
                              std::size_t{70000}, std::size_t{70001}}) {
    internal::resize_uninitialized(s, n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.substr(0, 4), "head");
    EXPECT_EQ(s.c_str()[n], '\0');
  }
}

// Outputs that cross the buffer's first size and its doublings are written whole.
TEST(CanonicalJson, OutputsOfEveryLengthAcrossGrowth) {
  for (const std::size_t len : {0, 1, 200, 248, 249, 250, 255, 256, 257, 511, 512, 513, 4096, 100000}) {
    const std::string text(len, 'x');
    auto out = canonical_json(json::value(json::object{{"k", text}, {"a", json::array{1, text}}}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "{\"a\":[1,\"" + text + "\"],\"k\":\"" + text + "\"}") << len;
  }
}

TEST(EcmascriptNumber, Rfc8785NumberTable) {
  struct Case {
    std::uint64_t bits;
    const char* text;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const auto& c : cases) {
    const double d = std::bit_cast<double>(c.bits);
    EXPECT_EQ(ecmascript_number(d), c.text) << std::hex << c.bits;
    EXPECT_EQ(canon(json::value(d)), c.text) << std::hex << c.bits;
  }
}

TEST(EcmascriptNumber, LayoutBoundaries) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {5.0, "5"},
      {-5.0, "-5"},
      {1e300, "1e+300"},
      {123.456, "123.456"},
      {1.25e25, "1.25e+25"},
  };
  for (const auto& c : cases) EXPECT_EQ(ecmascript_number(c.d), c.text);
}

TEST(CanonicalJson, Rfc8785ExampleDocument) {
  // The document of RFC 8785 section 3.2.2, built directly so no reader rounding is involved.
  json::object o;
  o["numbers"] = json::array{333333333.33333329, 1e30, 4.50, 2e-3, 0.000000000000000000000000001};
  o["string"] = "\xE2\x82\xAC$\x0F\nA'B\"\\\\\"/";
  o["literals"] = json::array{nullptr, true, false};
  EXPECT_EQ(canon(o), R"({"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],)"
                      "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(CanonicalJson, EqualValuesGiveEqualBytes) {
  const auto a = json::parse(R"({"b": 1, "a": [true, null, "x"]})");
  const auto b = json::parse(R"({"a":[true,null,"x"],"b":1.0})");
  EXPECT_EQ(canon(a), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(canon(a), canon(b));
  EXPECT_EQ(*canonical_sha256(a), *canonical_sha256(b));
  EXPECT_EQ(*canonical_sha256(a), gax_base::sha256_hex(R"({"a":[true,null,"x"],"b":1})"));
}

TEST(CanonicalJson, NestedObjectsAreSortedAtEveryDepth) {
  const auto v = json::parse(R"([{"z":{"y":1,"x":2},"a":{}},[],"",{"B":0,"a":0,"A":0}])");
  EXPECT_EQ(canon(v), R"([{"a":{},"z":{"x":2,"y":1}},[],"",{"A":0,"B":0,"a":0}])");
}

TEST(CanonicalJson, MemberNamesSortByUtf16CodeUnits) {
  // RFC 8785 section 3.2.3.
  json::object o;
  o["\xE2\x82\xAC"] = "Euro Sign";
  o["\r"] = "Carriage Return";
  o["\xEF\xAC\xB3"] = "Hebrew Letter Dalet With Dagesh";
  o["1"] = "One";
  o["\xF0\x9F\x98\x80"] = "Emoji: Grinning Face";
  o["\xC2\x80"] = "Control";
  o["\xC3\xB6"] = "Latin Small Letter O With Diaeresis";
  EXPECT_EQ(canon(o),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
            "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
            "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");

  // U+E000 sorts after U+1F600, whose UTF-16 form starts with a surrogate; byte order says otherwise.
  json::object p;
  p["\xEE\x80\x80x"] = 1;
  p["\xF0\x9F\x98\x80x"] = 2;
  p["prefix"] = 3;
  p["prefix\xEE\x80\x80"] = 4;
  p["prefix\xF0\x9F\x98\x80"] = 5;
  EXPECT_EQ(canon(p),
            "{\"prefix\":3,\"prefix\xF0\x9F\x98\x80\":5,\"prefix\xEE\x80\x80\":4,"
            "\"\xF0\x9F\x98\x80x\":2,\"\xEE\x80\x80x\":1}");
}

TEST(CanonicalJson, TwoMemberObjectsInEveryOrder) {
  // Objects of two members are ordered without the memo: by their first eight bytes where those
  // are plain ASCII and differ, by UTF-16 code units otherwise.
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {R"({"":1,"a":2})", R"({"":1,"a":2})"},
      {R"({"a":1,"":2})", R"({"":2,"a":1})"},
      {R"({"abcdefgh1":1,"abcdefgh0":2})", R"({"abcdefgh0":2,"abcdefgh1":1})"},
      {R"({"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"{\"a\xC3\xA9\":1,\"a\x7f\":2}", "{\"a\x7f\":2,\"a\xC3\xA9\":1}"},
      {"{\"z\":1,\"\xC3\xA9\":2}", "{\"z\":1,\"\xC3\xA9\":2}"},
      {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2}", "{\"\xF0\x9F\x98\x80\":1,\"\xEE\x80\x80\":2}"},
  };
  for (const auto& c : cases) {
    auto v = gax_json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*canonical_json(*v), c.canonical) << c.text;
    auto text = text_canonical_json(c.text);
    ASSERT_TRUE(text && *text) << c.text;
    EXPECT_EQ(**text, c.canonical) << c.text;
  }
}

TEST(CanonicalJson, StringEscapingIsMinimal) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays literal
      {"plain", R"("plain")"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(json::value(c.in)), c.out);
}

TEST(CanonicalJson, IntegersAtTheInteroperableLimits) {
  const std::string unsafe =
      "RFC 8785 canonicalization failed: integer outside the interoperable safe integer range "
      "-9007199254740991..=9007199254740991";
  EXPECT_EQ(canon(json::value(std::int64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canon(json::value(std::uint64_t{9007199254740991})), "9007199254740991");
  EXPECT_EQ(canon(json::value(std::int64_t{-9007199254740991})), "-9007199254740991");
  EXPECT_EQ(canon(json::value(std::int64_t{0})), "0");
  for (const json::value& v :
       {json::value(std::int64_t{9007199254740992}), json::value(std::uint64_t{9007199254740992}),
        json::value(std::int64_t{-9007199254740992}), json::value(std::numeric_limits<std::int64_t>::min()),
        json::value(std::numeric_limits<std::uint64_t>::max())}) {
    auto r = canonical_json(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, unsafe);
    EXPECT_EQ(r.error().message(), unsafe);
  }
  // A double of the same magnitude is fine: only integers are checked.
  EXPECT_EQ(canon(json::value(9007199254740992.0)), "9007199254740992");
}

TEST(CanonicalJson, NonFiniteFloatsAreRefusedAnywhere) {
  const std::string invalid = "RFC 8785 canonicalization failed: invalid float value";
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    json::object record;
    record["name"] = "row";
    record["nested"] = json::array{1, json::object{{"score", d}}};
    auto r = canonical_json(json::value(record));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, invalid);
    EXPECT_EQ(canonical_sha256(json::value(record)).error().text, invalid);
  }
  EXPECT_EQ(canon(json::value(1e300)), "1e+300");
}

TEST(CanonicalJson, FirstRejectionInDocumentOrderWins) {
  const auto v = json::value(json::array{std::numeric_limits<double>::infinity(), std::uint64_t{1} << 60});
  EXPECT_EQ(validate_interoperable(v).error(), kInvalidFloat);
  const auto w = json::value(json::array{std::uint64_t{1} << 60, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(validate_interoperable(w).error(), kUnsafeInteger);
  EXPECT_TRUE(validate_interoperable(json::parse(R"({"a":[1,2.5,"x",null,{"b":-3}]})")));
}

TEST(CanonicalJson, MalformedUtf8IsRefused) {
  for (std::string bad : {std::string("\xC3"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                          std::string("\xF4\x90\x80\x80"), std::string("a\xFF")}) {
    auto r = canonical_json(json::value(bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(kFailurePrefix)) << r.error().text;
    json::object o;
    o[bad] = 1;
    EXPECT_FALSE(canonical_json(json::value(o)));
  }
}

TEST(CanonicalJson, MapAndObjectFormsMatchTheValueForm) {
  std::map<std::string, json::value> params{
      {"path", "a.txt"}, {"limit", 5}, {"deep", json::parse(R"({"y":1,"x":0.5})")}};
  const std::string want = R"({"deep":{"x":0.5,"y":1},"limit":5,"path":"a.txt"})";
  EXPECT_EQ(*canonical_json(params), want);
  EXPECT_EQ(*canonical_sha256(params), gax_base::sha256_hex(want));
  json::object o;
  o["path"] = "a.txt";
  o["deep"] = json::parse(R"({"y":1,"x":0.5})");
  o["limit"] = 5;
  EXPECT_EQ(*canonical_json(o), want);
  o["limit"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(canonical_json(o).error().text, std::string(kFailurePrefix) + std::string(kInvalidFloat));
}

TEST(CanonicalSha256, ListOfRowsIsOneArray) {
  EXPECT_EQ(*canonical_sha256(std::vector<json::value>{}), gax_base::sha256_hex("[]"));
  std::vector<json::value> rows{json::parse(R"({"id":"b","n":2})"), json::parse(R"({"n":1.0,"id":"a"})")};
  EXPECT_EQ(*canonical_sha256(rows), gax_base::sha256_hex(R"([{"id":"b","n":2},{"id":"a","n":1}])"));
  rows.push_back(json::value(std::int64_t{1} << 62));
  EXPECT_EQ(canonical_sha256(rows).error().text, std::string(kFailurePrefix) + std::string(kUnsafeInteger));
}

// The escaping RFC 8785 asks for, one byte at a time.
std::string reference_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(CanonicalJson, EscapesFoundAtEveryPlaceOfAString) {
  // Strings are scanned sixteen and eight bytes at a time; each special byte must be met wherever it
  // falls, across two blocks included.
  const std::string specials[] = {"\"",  "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                  "\x7f"};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string s = std::string(at, 'k') + sp + std::string(len - at, 'z');
        EXPECT_EQ(canon(json::value(s)), reference_string(s)) << len << " " << at;
        json::object o;
        o[s] = 1;
        EXPECT_EQ(canon(o), "{" + reference_string(s) + ":1}");
      }
      const std::string bad = std::string(at, 'k') + "\xFF" + std::string(len - at, 'z');
      EXPECT_EQ(canonical_json(json::value(bad)).error().text,
                std::string(kFailurePrefix) + "string is not valid UTF-8");
    }
  }
}

TEST(CanonicalJson, StringsWithManySpecialBytesMatchTheReference) {
  // Several escapes and multi-byte characters in one string, at random places over a few blocks.
  const std::string pieces[] = {
      "a",    "bcdefgh",         "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\x7f", "0123456789abcdef"};
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int i = 0, n = int(rng() % 24); i < n; ++i) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(canon(json::value(s)), reference_string(s)) << s;
  }
}

ct::Batch sample_batch() {
  ct::Batch b;
  b.id = "batch \"9\"";
  b.sequence = 9007199254740991;
  b.scale = 0.1f;
  ct::Reading r1{"t\xC3\xA9mp", 21.5, -3, {}};
  r1.labels["\xEE\x80\x80x"] = json::value(1);  // sorts after the emoji in UTF-16 order
  r1.labels["\xF0\x9F\x98\x80x"] = json::value(2);
  r1.labels["nested"] = json::parse(R"({"b":[1,2.0,-0.0],"a":{"y":null,"x":"\u0001"}})");
  ct::Reading r2{"hum", 1e21, std::nullopt, {}};
  b.readings = {r1, r2};
  return b;
}

TEST(CanonicalRecord, SameBytesAsTheRecordsJsonValue) {
  std::vector<ct::Batch> cases{sample_batch(), ct::Batch{}};
  for (const auto& b : cases) {
    const auto via_value = canonical_json(gax_json::to_value(b));
    ASSERT_TRUE(via_value) << via_value.error().text;
    EXPECT_EQ(*canonical_json(b), *via_value);
    EXPECT_EQ(*canonical_sha256(b), gax_base::sha256_hex(*via_value));
  }
  EXPECT_EQ(*canonical_json(sample_batch()),
            "{\"id\":\"batch \\\"9\\\"\",\"readings\":[{\"labels\":{\"nested\":{\"a\":{\"x\":\"\\u0001\",\"y\":null},"
            "\"b\":[1,2,0]},\"\xF0\x9F\x98\x80x\":2,\"\xEE\x80\x80x\":1},\"offset\":-3,\"sensor\":\"t\xC3\xA9mp\","
            "\"value\":21.5},{\"labels\":{},\"sensor\":\"hum\",\"value\":1e+21}],\"scale\":0.1,"
            "\"sequence\":9007199254740991}");
  // A single reading and a map of values are records too.
  EXPECT_EQ(*canonical_json(sample_batch().readings[1]), R"({"labels":{},"sensor":"hum","value":1e+21})");
  EXPECT_EQ(*canonical_json(std::vector<int>{3, -1}), "[3,-1]");
}

TEST(CanonicalRecord, NonFiniteFloatsOfARecordAreRefused) {
  const std::string invalid = std::string(kFailurePrefix) + std::string(kInvalidFloat);
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    ct::Batch in_field = sample_batch();
    in_field.readings[1].value = d;
    ct::Batch in_float = sample_batch();
    in_float.scale = static_cast<float>(d);
    ct::Batch in_value = sample_batch();
    in_value.readings[0].labels["nested"] = json::array{1, json::object{{"x", d}}};
    for (const auto& b : {in_field, in_float, in_value}) {
      EXPECT_EQ(canonical_json(gax_json::to_value(b)).error().text, invalid);
      EXPECT_EQ(canonical_json(b).error().text, invalid);
      EXPECT_EQ(canonical_sha256(b).error().text, invalid);
    }
  }
}

TEST(CanonicalRecord, RefusalsMatchTheValueForm) {
  struct Case {
    const char* what;
    ct::Batch batch;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({"sequence past 2^53", sample_batch(), std::string(kUnsafeInteger)});
  cases.back().batch.sequence = 9007199254740992;
  cases.push_back({"negative offset past -2^53", sample_batch(), std::string(kUnsafeInteger)});
  cases.back().batch.readings[0].offset = -9007199254740992;
  // Both kinds: the first in the value's member order wins ("readings" before "sequence").
  cases.push_back({"infinity before a large sequence", sample_batch(), std::string(kInvalidFloat)});
  cases.back().batch.readings[0].value = std::numeric_limits<double>::infinity();
  cases.back().batch.sequence = 9007199254740992;
  // ... where "scale", declared after "sequence", comes first by name.
  cases.push_back({"large sequence declared before a NaN scale", sample_batch(), std::string(kInvalidFloat)});
  cases.back().batch.scale = std::numeric_limits<float>::quiet_NaN();
  cases.back().batch.sequence = 9007199254740992;
  cases.push_back({"bad UTF-8 in a text", sample_batch(), "string is not valid UTF-8"});
  cases.back().batch.id = "\xC0\xAF";
  cases.push_back({"bad UTF-8 in a name", sample_batch(), "member name is not valid UTF-8"});
  cases.back().batch.readings[0].labels["\xFF"] = json::value(1);
  cases.push_back({"bad UTF-8 and a large integer", sample_batch(), std::string(kUnsafeInteger)});
  cases.back().batch.id = "\xFF";
  cases.back().batch.sequence = 9007199254740992;
  for (const auto& c : cases) {
    const std::string want = std::string(kFailurePrefix) + c.reason;
    EXPECT_EQ(canonical_json(gax_json::to_value(c.batch)).error().text, want) << c.what;
    EXPECT_EQ(canonical_json(c.batch).error().text, want) << c.what;
    EXPECT_EQ(canonical_sha256(c.batch).error().text, want) << c.what;
  }
}

void expect_text_path_matches(const json::value& v);

// An independent reference: member names sorted by their UTF-16 code units, integers and strings.
std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}
std::string reference_canonical(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_string()) return reference_string(std::string_view(v.get_string()));
  std::string out;
  if (v.is_array()) {
    for (const auto& el : v.get_array()) out += (out.empty() ? "" : ",") + reference_canonical(el);
    return "[" + out + "]";
  }
  std::vector<std::pair<std::u16string, const json::key_value_pair*>> members;
  for (const auto& kv : v.get_object()) members.emplace_back(utf16_of(kv.key()), &kv);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, kv] : members)
    out += (out.empty() ? "" : ",") + reference_string(std::string_view(kv->key())) + ":" +
           reference_canonical(kv->value());
  return "{" + out + "}";
}

TEST(CanonicalJson, ObjectsOfRepeatedShapesSortAsTheReference) {
  // Objects with the same first eight bytes of their names, names that differ only later, supplementary
  // characters against U+E000, and members whose own objects have the parent's shape: the order
  // remembered for one object never leaks into another that differs.
  const char* names[] = {"a",
                         "b",
                         "B",
                         "id",
                         "type",
                         "prefix__x",
                         "prefix__y",
                         "prefix__",
                         "prefix_",
                         "\xEE\x80\x80x",
                         "\xF0\x9F\x98\x80x",
                         "\xC3\xA9",
                         "k",
                         "metadata",
                         ""};
  std::mt19937 rng(7);
  const auto object_of = [&](auto& self, int depth) -> json::value {
    json::object o;
    const int n = int(rng() % 9);
    for (int i = 0; i < n; ++i) {
      const std::string k = names[rng() % std::size(names)];
      if (depth > 0 && rng() % 3 == 0)
        o[k] = self(self, depth - 1);
      else
        o[k] = std::int64_t(rng() % 100);
    }
    return o;
  };
  for (int round = 0; round < 300; ++round) {
    json::array rows;
    const json::value shape = object_of(object_of, 2);
    for (int i = 0; i < 4; ++i) rows.push_back(i % 2 ? object_of(object_of, 2) : shape);
    const json::value v = rows;
    EXPECT_EQ(canon(v), reference_canonical(v));
    expect_text_path_matches(v);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading text together with its canonical form: the bytes are those of the value read.

// The text path of a value: written as text, read back with its canonical bytes and digest.
void expect_text_path_matches(const json::value& v) {
  const std::string text = gax_json::write(v);
  auto read = read_canonical_json<json::value>(text);
  ASSERT_TRUE(read) << read.error().message();
  const auto want = canonical_json(v);
  ASSERT_EQ(read->canonical.has_value(), want.has_value()) << text;
  if (want) {
    EXPECT_EQ(*read->canonical, *want) << text;
    EXPECT_EQ(*read_canonical_sha256<json::value>(text)->canonical, gax_base::sha256_hex(*want)) << text;
  } else {
    EXPECT_EQ(read->canonical.error().text, want.error().text) << text;
  }
}

// Whether reading `text` as T takes the canonical bytes from the text's own parse, and if so which.
template <class T>
std::optional<std::string> bytes_from_text(std::string_view text) {
  std::optional<T> value;
  std::optional<std::expected<std::string, Error>> out;
  auto err = detail::read_text_canonical(text, &gax_json::detail::read_root<T>, &value, false, out);
  EXPECT_FALSE(err) << err->message();
  if (!out || !*out) return std::nullopt;
  return **out;
}

TEST(ReadCanonical, TheTablesAboveThroughText) {
  json::object rfc;
  rfc["numbers"] = json::array{333333333.33333329, 1e30, 4.50, 2e-3, 0.000000000000000000000000001};
  rfc["string"] = "\xE2\x82\xAC$\x0F\nA'B\"\\\\\"/";
  rfc["literals"] = json::array{nullptr, true, false};
  expect_text_path_matches(rfc);
  for (std::uint64_t bits : {0x0000000000000001ull, 0x7fefffffffffffffull, 0x4340000000000000ull, 0x44b52d02c7e14af6ull,
                             0x3eb0c6f7a0b5ed8cull, 0x41b3de4355555553ull, 0xbecbf647612f3696ull, 0x43143ff3c1cb0959ull,
                             0x8000000000000000ull}) {
    expect_text_path_matches(json::value(std::bit_cast<double>(bits)));
    expect_text_path_matches(json::array{std::bit_cast<double>(bits), -std::bit_cast<double>(bits)});
  }
  json::object names;
  for (const char* k : {"\xE2\x82\xAC", "\r", "\xEF\xAC\xB3", "1", "\xF0\x9F\x98\x80", "\xC2\x80", "\xC3\xB6",
                        "\xEE\x80\x80x", "\xF0\x9F\x98\x80x", "prefix", "prefix\xEE\x80\x80", "prefix\xF0\x9F\x98\x80"})
    names[k] = k;
  expect_text_path_matches(names);
  expect_text_path_matches(json::parse(R"([{"z":{"y":1,"x":2},"a":{}},[],"",{"B":0,"a":0,"A":0}])"));
  for (const json::value& v :
       {json::value(std::int64_t{9007199254740991}), json::value(std::int64_t{-9007199254740991}),
        json::value(std::int64_t{9007199254740992}), json::value(std::int64_t{-9007199254740992}),
        json::value(std::numeric_limits<std::uint64_t>::max()), json::value(9007199254740992.0),
        json::value(json::array{std::uint64_t{1} << 60, json::object{{"b", 1}}})})
    expect_text_path_matches(v);
  const std::string specials[] = {"\"",  "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                  "\x7f"};
  for (std::size_t len = 0; len <= 19; len += 3) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const auto& sp : specials) {
        const std::string s = std::string(at, 'k') + sp + std::string(len - at, 'z');
        expect_text_path_matches(json::value(s));
        expect_text_path_matches(json::object{{s, 1}, {"k", s}});
      }
    }
  }
}

TEST(ReadCanonical, TextFormsOfTheSameValue) {
  // Escapes, number forms, repeated names and white space that the canonical form settles.
  const char* texts[] = {
      R"({"b" : 1.0, "a":[ true,null,"x"] })",
      R"({"a":"\u00e9\ud83d\ude00\/","a":"last","c":-0,"d":1E2,"e":0.000001,"f":1e-7})",
      "[\"\\u0000\\u001f\\\"\",\n{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}\t]",
      R"({"big":18446744073709551615})",
      R"({"neg":-9007199254740992,"ok":1})",
  };
  for (const char* t : texts) {
    auto read = read_canonical_json<json::value>(t);
    ASSERT_TRUE(read) << t;
    const auto want = canonical_json(read->value);
    ASSERT_EQ(read->canonical.has_value(), want.has_value()) << t;
    if (want) {
      EXPECT_EQ(*read->canonical, *want) << t;
      EXPECT_EQ(bytes_from_text<json::value>(t), *want) << t;
    } else {
      EXPECT_EQ(read->canonical.error().text, want.error().text) << t;
    }
  }
  EXPECT_EQ(*read_canonical_json<json::value>(texts[1])->canonical,
            "{\"a\":\"last\",\"c\":0,\"d\":100,\"e\":0.000001,\"f\":1e-7}");
  // Read errors are the reader's, with their positions.
  EXPECT_EQ(read_canonical_json<json::value>("{\"a\":1,}").error().message(),
            gax_json::from_str<json::value>("{\"a\":1,}").error().message());
  EXPECT_EQ(read_canonical_sha256<gax_ir::ActionProposal>("[1").error().message(),
            gax_json::from_str<gax_ir::ActionProposal>("[1").error().message());
}

TEST(ReadCanonical, StringsTakenFromTheTextOnlyWhereTheyStandUnescaped) {
  // Strings without escapes come straight from the text; escaped ones (names and values alike) are
  // written from what they decode to, which may be as long as another string of the text.
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {R"({"b":"x/y","a":"x\/y","c\u0041":"\u0041","cB":"B"})", R"({"a":"x/y","b":"x/y","cA":"A","cB":"B"})"},
      {"[\"\\u00e9\",\"\xC3\xA9\",\"\x7f\",\"\\u007f\",\"\\\"\"]",
       "[\"\xC3\xA9\",\"\xC3\xA9\",\"\x7f\",\"\x7f\",\"\\\"\"]"},
      {R"( { "k" :  "v v" , "e" : "" } )", R"({"e":"","k":"v v"})"},
  };
  for (const auto& c : cases) {
    auto read = read_canonical_json<json::value>(c.text);
    ASSERT_TRUE(read && read->canonical) << c.text;
    EXPECT_EQ(*read->canonical, c.canonical) << c.text;
    EXPECT_EQ(*read->canonical, *canonical_json(read->value)) << c.text;
  }
}

// Records: where reading changes the form, the bytes come from the record; where it does not, from
// the text, and they are the same.
TEST(ReadCanonical, RecordsTakeTheTextOnlyWhereTheyWriteItBack) {
  const auto action = [](const std::string& more, const std::string& type = R"("tool_call")") {
    return R"({"id":"a1","type":)" + type +
           R"(,"tool":"t","parameters":{},"preconditions":[],"expected_effects":{},"state_dependencies":[],)"
           R"("read_set":[],"write_set":[],"assumptions":[],"invocation_mode":"one_shot",)"
           R"("reversibility":"irreversible","idempotent":false,"max_retries":3,"failure_behavior":"abort",)"
           R"("metadata":{})" +
           more + "}";
  };
  const auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const auto proposal = [&](const std::string& members, const std::string& act) {
    return R"({"id":"p","source":"s","timestamp":"2026-03-01T08:15:30.250Z","context":{})" + members +
           R"(,"actions":[)" + act + "]}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool from_text;
  };
  const Case cases[] = {
      {"every member as written", proposal("", action("")), true},
      {"optional members left out", proposal("", action(R"(,"timeout_ms":5)")), true},
      {"members in another order, white space",
       "{ \"actions\" : [" + action(R"(,"compensation":{"tool":"undo","type":"tool","parameters":{"x":[1,2.5]}})") +
           "],\n\"context\":{\"k\":{\"b\":1,\"a\":2}},\"timestamp\":\"2026-03-01T08:15:30.250Z\",\"source\":\"s\","
           "\"id\":\"p\"}",
       true},
      {"assumption with its value",
       proposal("", replaced(action(""), R"("assumptions":[])",
                             R"("assumptions":[{"key":"k","expected_value":{"v":1},"read_version":2}])")),
       true},
      {"an unknown member", proposal(R"(,"extra":1)", action("")), false},
      {"a defaulted member missing", R"({"id":"p","source":"s","timestamp":"2026-03-01T08:15:30.250Z","actions":[]})",
       false},
      {"a generated id", R"({"source":"s","timestamp":"2026-03-01T08:15:30.250Z","context":{},"actions":[]})", false},
      {"a generated time stamp", R"({"id":"p","source":"s","context":{},"actions":[]})", false},
      {"a time stamp with an offset",
       R"({"id":"p","source":"s","timestamp":"2026-03-01T09:15:30.250+01:00","context":{},"actions":[]})", false},
      {"a time stamp with two digits of fraction",
       R"({"id":"p","source":"s","timestamp":"2026-03-01T08:15:30.25Z","context":{},"actions":[]})", false},
      {"an optional member as null", proposal("", action(R"(,"timeout_ms":null)")), false},
      {"an assumption's null value",
       proposal("",
                replaced(action(""), R"("assumptions":[])", R"("assumptions":[{"key":"k","expected_value":null}])")),
       false},
      {"a precondition without its operator",
       proposal("", replaced(action(""), R"("preconditions":[])",
                             R"("preconditions":[{"key":"k","value":1,"description":""}])")),
       false},
      {"an enumeration as a map", proposal("", action("", R"({"tool_call":null})")), false},
      {"a tagged union as a sequence", proposal("", action(R"(,"compensation":["action_ref","a0"])")), false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    auto read = read_canonical_json<gax_ir::ActionProposal>(text);
    ASSERT_TRUE(read) << c.what << ": " << read.error().message();
    const auto want = canonical_json(read->value);
    ASSERT_TRUE(want) << c.what;
    EXPECT_EQ(*read->canonical, *want) << c.what;
    const auto hashed = read_canonical_sha256<gax_ir::ActionProposal>(text);  // generated members differ
    EXPECT_EQ(*hashed->canonical, *canonical_sha256(hashed->value)) << c.what;
    const auto taken = bytes_from_text<gax_ir::ActionProposal>(text);
    EXPECT_EQ(taken.has_value(), c.from_text) << c.what;
    if (taken) {
      EXPECT_EQ(*taken, *want) << c.what;
    }
  }
}

TEST(ReadCanonical, EachChangeOfFormIsNoticed) {
  // One member changed at a time from a text the record writes back as it is.
  struct Case {
    const char* what;
    std::string text;
    bool from_text;
  };
  const std::string exact = R"({"name":"n","shown":null,"tags":["b","a"],"labels":["a","b"],"level":"high",)"
                            R"("weight":2.5,"shape":{"kind":"circle","r":1}})";
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string t = exact;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case table[] = {
      {"every member as the record writes it", exact, true},
      {"a missing optional", changed(R"("shape":{"kind":"circle","r":1})", R"("note":"x")"), true},
      {"a double from an integer", changed(R"("weight":2.5)", R"("weight":3)"), true},
      {"a time stamp in its own form", changed(R"("weight":2.5)", R"("weight":2.5,"at":"2026-01-02T03:04:05Z")"), true},
      {"a float", changed(R"("weight":2.5)", R"("weight":2.5,"scale":0.5)"), false},
      {"a name by its alias", changed(R"("name":"n")", R"("title":"n")"), false},
      {"an optional as null", changed(R"("weight":2.5)", R"("weight":2.5,"note":null)"), false},
      {"a null-written optional left out", changed(R"("shown":null,)", ""), false},
      {"a skipped value present", changed(R"("weight":2.5)", R"("weight":2.5,"hidden":false)"), false},
      {"a defaulted member missing", changed(R"("tags":["b","a"],)", ""), false},
      {"a set out of order", changed(R"("labels":["a","b"])", R"("labels":["b","a"])"), false},
      {"a set with a repeat", changed(R"("labels":["a","b"])", R"("labels":["a","a","b"])"), false},
      {"an enumeration's other name", changed(R"("level":"high")", R"("level":"hi")"), false},
      {"an enumeration as a map", changed(R"("level":"high")", R"("level":{"high":null})"), false},
      {"a union's other tag", changed(R"("kind":"circle")", R"("kind":"round")"), false},
      {"a union as a sequence", changed(R"({"kind":"circle","r":1})", R"(["circle",1])"), false},
      {"a double from an integer past 2^53", changed(R"("weight":2.5)", R"("weight":9007199254740993)"), false},
      {"a time stamp with an offset", changed(R"("weight":2.5)", R"("weight":2.5,"at":"2026-01-02T04:04:05+01:00")"),
       false},
      {"an unknown member", changed(R"("weight":2.5)", R"("weight":2.5,"other":[1])"), false},
  };
  for (const auto& c : table) {
    auto read = read_canonical_json<ct::Forms>(c.text);
    ASSERT_TRUE(read) << c.what << ": " << read.error().message();
    const auto want = canonical_json(read->value);
    ASSERT_TRUE(want) << c.what;
    EXPECT_EQ(*read->canonical, *want) << c.what;
    const auto taken = bytes_from_text<ct::Forms>(c.text);
    EXPECT_EQ(taken.has_value(), c.from_text) << c.what;
    if (taken) {
      EXPECT_EQ(*taken, *want) << c.what;
    }
  }
}

// Proposals generated at random, some in the form the record writes back and some not (members
// left out, nulls, unknown members, other forms of enumerations, unions and time stamps): the bytes
// read along with the text are always those of the record read, and come from the text exactly when
// nothing changed the form.
class ProposalText {
 public:
  explicit ProposalText(std::uint32_t seed) : rng_(seed) {}

  // The text, and whether the record writes it back as it is.
  std::pair<std::string, bool> make() {
    exact_ = true;
    std::vector<std::string> m;
    m.push_back(member("id", str()));
    required_or_missing(m, "source", str());
    m.push_back(
        member("timestamp", pick() ? R"("2026-03-01T08:15:30.250Z")" : deviant(R"("2026-03-01T08:15:30.25Z")")));
    required_or_missing(m, "context", value_map(2));
    std::vector<std::string> actions;
    for (int i = 0, n = int(rng_() % 4); i < n; ++i) actions.push_back(action(i));
    m.push_back(member("actions", "[" + join(actions, ",") + "]"));
    if (rng_() % 10 == 0) m.push_back(deviant(member("unknown", value(1))));
    return {object(m), exact_};
  }

 private:
  bool pick() { return rng_() % 2 == 0; }
  std::string deviant(std::string s) {
    exact_ = false;
    return s;
  }
  std::string ws() {
    static const char* forms[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return forms[rng_() % 7];
  }
  std::string member(const std::string& key, const std::string& v) {
    return ws() + "\"" + key + "\"" + ws() + ":" + ws() + v + ws();
  }
  std::string object(std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    return "{" + join(members, ",") + "}";
  }
  static std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
  }
  // A member the record fills in when it is missing (and then writes).
  void required_or_missing(std::vector<std::string>& m, const char* key, std::string v) {
    if (rng_() % 8 == 0)
      exact_ = false;
    else
      m.push_back(member(key, std::move(v)));
  }
  // A member the record leaves out when it is absent: present, missing, or null (then dropped).
  void optional_member(std::vector<std::string>& m, const char* key, std::string v) {
    const auto r = rng_() % 6;
    if (r < 3) m.push_back(member(key, std::move(v)));
    if (r == 5) m.push_back(deviant(member(key, "null")));
  }
  std::string str() {
    static const char* forms[] = {R"("plain")",
                                  R"("")",
                                  R"("t\u00e9\u0000\n\"\\\/")",
                                  "\"\xF0\x9F\x98\x80 \xEE\x80\x80\"",
                                  R"("\ud83d\ude00x")",
                                  R"("a longer text that takes more than one word")"};
    return forms[rng_() % 6];
  }
  std::string key() {
    static const char* forms[] = {"a", "b", "B", "\xEE\x80\x80x", "\xF0\x9F\x98\x80x", "k\\u00e9", "", "path", "a"};
    return std::string("\"") + forms[rng_() % 9] + "\"";
  }
  std::string number() {
    static const char* forms[] = {"0",
                                  "-0",
                                  "1",
                                  "-17",
                                  "1.0",
                                  "1e2",
                                  "2.5E-3",
                                  "0.1",
                                  "1e21",
                                  "123456789012",
                                  "9007199254740991",
                                  "-9007199254740991",
                                  "9007199254740993",
                                  "1.5e300",
                                  "5e-324"};
    return forms[rng_() % 15];
  }
  std::string value(int depth) {
    switch (rng_() % (depth > 0 ? 8 : 5)) {
      case 0: return "null";
      case 1: return pick() ? "true" : "false";
      case 2: return number();
      case 3:
      case 4: return str();
      case 5: {
        std::vector<std::string> els;
        for (int i = 0, n = int(rng_() % 4); i < n; ++i) els.push_back(ws() + value(depth - 1) + ws());
        return "[" + join(els, ",") + "]";
      }
      default: {
        std::vector<std::string> m;  // repeated names included: the last one stays
        for (int i = 0, n = int(rng_() % 5); i < n; ++i) m.push_back(ws() + key() + ws() + ":" + value(depth - 1));
        return "{" + join(m, ",") + "}";
      }
    }
  }
  std::string value_map(int depth) {
    std::vector<std::string> m;
    for (int i = 0, n = int(rng_() % 4); i < n; ++i) m.push_back(key() + ":" + value(depth));
    return "{" + join(m, ",") + "}";
  }
  std::string strings() {
    std::vector<std::string> v;
    for (int i = 0, n = int(rng_() % 3); i < n; ++i) v.push_back(str());
    return "[" + join(v, ",") + "]";
  }
  std::string action(int i) {
    std::vector<std::string> m;
    m.push_back(member("id", "\"a" + std::to_string(i) + "\""));
    static const char* types[] = {R"("tool_call")", R"("state_write")", R"("state_read")", R"("assertion")"};
    m.push_back(member("type", rng_() % 8 ? types[rng_() % 4] : deviant(R"({"state_read":null})")));
    optional_member(m, "tool", str());
    required_or_missing(m, "parameters", value_map(2));
    std::vector<std::string> pre;
    for (int k = 0, n = int(rng_() % 3); k < n; ++k) {
      std::vector<std::string> p{member("key", str())};
      required_or_missing(p, "operator", R"("eq")");
      required_or_missing(p, "value", value(1));
      required_or_missing(p, "description", str());
      pre.push_back(object(p));
    }
    required_or_missing(m, "preconditions", "[" + join(pre, ",") + "]");
    required_or_missing(m, "expected_effects", value_map(1));
    required_or_missing(m, "state_dependencies", strings());
    required_or_missing(m, "read_set", strings());
    required_or_missing(m, "write_set", strings());
    std::vector<std::string> assumptions;
    for (int k = 0, n = int(rng_() % 3); k < n; ++k) {
      std::vector<std::string> a{member("key", str())};
      optional_member(a, "expected_value", rng_() % 4 ? value(1) : "[null]");
      optional_member(a, "read_version", std::to_string(rng_() % 1000));
      assumptions.push_back(object(a));
    }
    required_or_missing(m, "assumptions", "[" + join(assumptions, ",") + "]");
    required_or_missing(m, "invocation_mode", R"("one_shot")");
    static const char* rev[] = {R"("reversible")", R"("compensable")", R"("irreversible")"};
    required_or_missing(m, "reversibility", rev[rng_() % 3]);
    switch (rng_() % 4) {
      case 0:
        optional_member(
            m, "compensation",
            object({member("type", R"("tool")"), member("tool", str()), member("parameters", value_map(1))}));
        break;
      case 1:
        optional_member(m, "compensation", object({member("type", R"("action_ref")"), member("action_id", str())}));
        break;
      case 2: m.push_back(deviant(member("compensation", R"(["action_ref","a0"])"))); break;
      default: break;
    }
    required_or_missing(m, "idempotent", pick() ? "true" : "false");
    required_or_missing(m, "max_retries", std::to_string(rng_() % 10));
    static const char* fb[] = {R"("abort")", R"("retry")", R"("skip")"};
    required_or_missing(m, "failure_behavior", fb[rng_() % 3]);
    optional_member(m, "timeout_ms", std::to_string(rng_() % 100000));
    required_or_missing(m, "metadata", value_map(1));
    return object(m);
  }

  std::mt19937 rng_;
  bool exact_ = true;
};

TEST(ReadCanonical, GeneratedProposalsGiveTheRecordsBytes) {
  int from_text = 0, from_record = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const auto [text, exact] = ProposalText(seed).make();
    auto read = read_canonical_sha256<gax_ir::ActionProposal>(text);
    ASSERT_TRUE(read) << text << "\n" << read.error().message();
    const auto want = canonical_json(read->value);
    ASSERT_EQ(read->canonical.has_value(), want.has_value()) << text;
    if (!want) {
      EXPECT_EQ(read->canonical.error().text, want.error().text) << text;
      continue;
    }
    EXPECT_EQ(*read->canonical, gax_base::sha256_hex(*want)) << text;
    EXPECT_EQ(*read_canonical_json<gax_ir::ActionProposal>(text)->canonical, *want) << text;
    const auto taken = bytes_from_text<gax_ir::ActionProposal>(text);
    EXPECT_EQ(taken.has_value(), exact) << text;
    if (taken) {
      EXPECT_EQ(*taken, *want) << text;
    }
    ++(taken ? from_text : from_record);
  }
  // Both paths were met (the generator is not stuck on one side).
  EXPECT_GT(from_text, 20);
  EXPECT_GT(from_record, 20);
}

// ---------------------------------------------------------------------------------------------
// The canonical form of a text taken as a generic value, without the value: the same bytes, refusal
// or read error as reading the value and canonicalising it.

// What text_canonical_json must give: the value read, then canonicalised.
std::string expected_outcome(std::string_view text) {
  auto v = gax_json::parse(text);
  if (!v) return "read error: " + v.error().message();
  auto c = canonical_json(*v);
  return c ? *c : "refused: " + c.error().text;
}
std::string own_outcome(std::string_view text) {
  auto r = text_canonical_json(text);
  if (!r) return "read error: " + r.error().message();
  return *r ? **r : "refused: " + r->error().text;
}
// The digest agrees with the bytes (or shares their refusal, or the read error).
void expect_digest_agrees(std::string_view text) {
  auto bytes = text_canonical_json(text);
  auto digest = text_canonical_sha256(text);
  ASSERT_EQ(bytes.has_value(), digest.has_value()) << text;
  if (!bytes) {
    EXPECT_EQ(bytes.error().message(), digest.error().message()) << text;
    return;
  }
  ASSERT_EQ(bytes->has_value(), digest->has_value()) << text;
  if (*bytes) {
    EXPECT_EQ(**digest, gax_base::sha256_hex(**bytes)) << text;
  } else {
    EXPECT_EQ(bytes->error().text, digest->error().text) << text;
  }
}

// The same text with white space added between tokens (never inside strings), at random.
std::string spaced(std::string_view text, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char ws[] = {' ', '\n', '\t', '\r'};
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    const bool structural = !in_string && (c == ',' || c == ':' || c == '[' || c == '{' || c == ']' || c == '}');
    if (structural && (c == ']' || c == '}') && rng() % 2) out.push_back(ws[rng() % 4]);
    out.push_back(c);
    if (structural && c != ']' && c != '}' && rng() % 2) out.append(rng() % 3 + 1, ws[rng() % 4]);
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    }
  }
  return out;
}

TEST(TextCanonical, SameAsTheValueRead) {
  const char* texts[] = {
      // Sorting, nesting, white space, members in and out of order.
      R"({"b":1,"a":{"d":[3,2,1],"c":{}},"e":[]})",
      R"({"a":1,"b":2,"c":[{"x":1,"y":2},{"y":1,"x":2}]})",
      " \n{ \"z\" : [ 1 , 2 ] ,\t\"a\" : \"s p\" }\r\n",
      R"([{"b":true,"a":false},null,"x",[[]],{}])",
      // Names that sort by UTF-16 code units, not bytes.
      "{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2,\"a\":3,\"\":4}",
      // Escapes: kept where minimal, decoded where not; an escaped name next to plain ones.
      R"({"b":"x\/y","a":"x/y","c\u0041":"\u0041","cB":"B","n":"\n\u000a\u001f\"\\","e":"\u00e9\ud83d\ude00"})",
      // Numbers: integers stay as written, floats take their ECMAScript form.
      R"([0,-1,1.0,-0,-0.0,1e2,1E+2,10e-1,0.1,1e21,1e20,1e-7,0.000001,5e-324,123456789012345678e-10])",
      R"({"max":9007199254740991,"min":-9007199254740991,"big":9007199254740991.0,"f":2.5e0})",
      // Refusals: integers past the safe range, anywhere.
      R"({"a":[1,{"b":9007199254740992}]})",
      R"([-9007199254740992])",
      R"(18446744073709551616)",
      // A repeated name: the last one stays, even where an earlier one would be refused.
      R"({"a":9007199254740993,"b":1,"a":2})",
      R"({"a":1,"a":{"z":1,"y":2}})",
      // Members whose text stands as it is, beside ones whose name or value is written anew.
      R"({"t":true,"f":false,"n":null,"s":"v","e":"\u0041","\u0041":"y","x":1,"o":{"z":null,"y":"w"}})",
      R"({"t" :true,"f": false,"n":null ,"s":  "v","q":"a\"b","r":"\/"})",
      R"([{"k":"v"},{"k":true},{"k":null},{"k":"\n"},{"k":[true]},{"k":{}}])",
      // Scalars at the top.
      R"("top")",
      "true",
      "null",
      "-5",
      " 7 ",
  };
  for (const char* t : texts) {
    EXPECT_EQ(own_outcome(t), expected_outcome(t)) << t;
    expect_digest_agrees(t);
  }
  EXPECT_EQ(own_outcome(R"({"b":"x\/y","a":[1.0,-0,1e2]})"), R"({"a":[1,0,100],"b":"x/y"})");
  EXPECT_EQ(own_outcome(R"({"t" :true,"s":"v","e":"\u0041","n": null,"a":false})"),
            R"({"a":false,"e":"A","n":null,"s":"v","t":true})");
  EXPECT_EQ(own_outcome("[9007199254740992]"), "refused: " + std::string(kFailurePrefix) + std::string(kUnsafeInteger));
}

TEST(TextCanonical, ReadErrorsAreTheReadersOwn) {
  std::string deep_open(200, '[');
  std::string deep_closed = std::string(130, '[') + std::string(130, ']');
  const std::string texts[] = {
      "",
      "   ",
      "[1,",
      R"({"a":1,})",
      "[1,]",
      "tru",
      "nul",
      R"("\x")",
      R"("\ud800")",
      "\"a\x01\"",
      R"({"a" 1})",
      R"({1:2})",
      "[1] x",
      "01",
      "1.",
      "-",
      "1e999",
      "\"\xC3\x28\"",
      R"({"a":[1,2}})",
      deep_open,
      deep_closed,
      // A fault after a refused number: the read error wins.
      R"([9007199254740993,)",
  };
  for (const auto& t : texts) {
    auto own = text_canonical_json(t);
    auto value = gax_json::parse(t);
    ASSERT_FALSE(value.has_value()) << t;
    ASSERT_FALSE(own.has_value()) << t;
    EXPECT_EQ(own.error().message(), value.error().message()) << t;
    EXPECT_EQ(own.error().line, value.error().line) << t;
    EXPECT_EQ(own.error().column, value.error().column) << t;
    expect_digest_agrees(t);
  }
  EXPECT_EQ(text_canonical_json("[1,\n 2,]").error().message(), "trailing comma at line 2 column 4");
}

TEST(TextCanonical, GeneratedProposalsWithAndWithoutWhiteSpace) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const std::string text = ProposalText(seed).make().first;
    for (const std::string& t : {text, spaced(text, seed)}) {
      ASSERT_EQ(own_outcome(t), expected_outcome(t)) << t;
      expect_digest_agrees(t);
      // The record's digest, where the record writes back what the text holds, is the text's.
      auto read = read_canonical_sha256<gax_ir::ActionProposal>(t);
      ASSERT_TRUE(read) << t;
      if (bytes_from_text<gax_ir::ActionProposal>(t)) {
        EXPECT_EQ(*read->canonical, **text_canonical_sha256(t)) << t;
      }
    }
  }
}

TEST(TextCanonical, DigestOfAFixedDocumentIsStable) {
  // Identities already handed out must not change: a proposal-shaped document and its digest (the
  // SHA-256 of its sorted, compact form, which any RFC 8785 writer gives for ASCII names and integers).
  const std::string text =
      R"({"id":"p1","source":"planner","context":{"goal":"sync files","attempt":1},"actions":[)"
      R"({"id":"a0","type":"tool_call","tool":"fs.write","parameters":{"key":"k0","value":{"path":"/tmp/out/a0.txt","bytes":1024,"tags":["a","b"]}},)"
      R"("preconditions":[{"key":"ready","operator":"eq","value":true,"description":"system ready"}],"max_retries":3,"timeout_ms":30000}]})";
  const std::string want = "5e20125563abb4d0433e5d46c70a6957b33c0c79c94964c7998cae286cd895de";
  const std::string canonical =
      R"({"actions":[{"id":"a0","max_retries":3,"parameters":{"key":"k0","value":{"bytes":1024,"path":"/tmp/out/a0.txt","tags":["a","b"]}},)"
      R"("preconditions":[{"description":"system ready","key":"ready","operator":"eq","value":true}],"timeout_ms":30000,"tool":"fs.write","type":"tool_call"}],)"
      R"("context":{"attempt":1,"goal":"sync files"},"id":"p1","source":"planner"})";
  EXPECT_EQ(**text_canonical_json(text), canonical);
  EXPECT_EQ(**text_canonical_sha256(text), want);
  EXPECT_EQ(**text_canonical_sha256(spaced(text, 7)), want);
  EXPECT_EQ(*canonical_sha256(*gax_json::parse(text)), want);
}

}  // namespace
}  // namespace gax_proto::canonical
