#include "gax_proto/canonical.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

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

GAX_JSON_DECLARE(ct::Reading)
GAX_JSON_DECLARE(ct::Batch)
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
  // Strings are scanned eight bytes at a time; each special byte must be met wherever it falls.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x7f"};
  for (std::size_t len = 0; len <= 19; ++len) {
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

}  // namespace
}  // namespace gax_proto::canonical
