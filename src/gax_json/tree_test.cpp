// to_value: the value a record passes through, built from the codec's writing without text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace tt {
struct Scores {
  std::string name;
  double mean = 0;
  float weight = 0;
  std::optional<double> spread;
  std::vector<double> samples;
  std::map<std::string, gax_json::Value> extra;
  std::int64_t delta = 0;
  std::uint64_t count = 0;
};

// A hand-written codec that writes one key twice and inserts pre-rendered text.
struct Odd {
  int n = 0;
};
}  // namespace tt

GAX_JSON_DECLARE(tt::Scores)
GAX_JSON_RECORD(tt::Scores, "Scores", gax_json::field("name", &tt::Scores::name),
                gax_json::field("mean", &tt::Scores::mean), gax_json::field("weight", &tt::Scores::weight),
                gax_json::field("spread", &tt::Scores::spread), gax_json::field("samples", &tt::Scores::samples),
                gax_json::field("extra", &tt::Scores::extra), gax_json::field("delta", &tt::Scores::delta),
                gax_json::field("count", &tt::Scores::count))

template <>
struct gax_json::Codec<tt::Odd> {
  static void write(gax_json::Writer& w, const tt::Odd& v) {
    w.begin_object();
    w.key("z");
    w.i64(v.n);
    w.key("a");
    w.raw(R"({"y":[1,-2,0.5],"x":"\u00e9"})");
    w.key("z");
    w.string(std::to_string(v.n + 1));  // a temporary: the tree keeps its own copy
    w.end_object();
  }
};

namespace gax_json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

tt::Scores sample() {
  tt::Scores s;
  s.name = "run \"7\"\n";
  s.mean = 2.0;
  s.weight = 0.1f;
  s.spread = -0.0;
  s.samples = {1.5, 1e300, 5e-324};
  s.extra["z"] = Value(Object{{"b", 1}, {"a", Array{-1, 2.5, "x", nullptr, true}}});
  s.extra["a"] = Value(std::int64_t{7});
  s.delta = -3;
  s.count = 18446744073709551615u;
  return s;
}

TEST(ToValue, SameValueAsReadingTheWrittenText) {
  // Number kinds, float digits (0.1f is 0.1), nested key order and escapes all as the text reads back.
  std::vector<tt::Scores> cases;
  cases.push_back(sample());
  cases.push_back(tt::Scores{});
  tt::Scores third = sample();
  third.weight = 16777216.0f;
  third.extra.clear();
  third.spread.reset();
  cases.push_back(third);
  for (const auto& s : cases) {
    const Value through_text = *parse(to_string(s));
    const Value v = to_value(s);
    EXPECT_TRUE(equal(v, through_text)) << debug_string(v) << "\n" << debug_string(through_text);
    EXPECT_EQ(write(v), write(through_text));
    // Stored member order is byte order at every depth, as parse gives it.
    EXPECT_EQ(debug_string(v), debug_string(through_text));
  }
  const Value v = to_value(sample());
  EXPECT_EQ(v.at("weight").as_double(), 0.1);
  EXPECT_TRUE(v.at("count").is_uint64());
  EXPECT_TRUE(v.at("delta").is_int64());
  EXPECT_TRUE(v.at("extra").at("a").is_uint64());  // a non-negative signed integer reads back unsigned
  EXPECT_TRUE(std::signbit(v.at("spread").as_double()));
  EXPECT_EQ(v.as_object().begin()->key(), "count");
}

TEST(ToValue, NonFiniteFloatsStayFloats) {
  for (double d : {kNaN, kInf, -kInf}) {
    tt::Scores s;
    s.mean = d;
    s.weight = static_cast<float>(d);
    s.spread = d;
    s.samples = {1, d};
    s.extra["v"] = Value(Array{Object{{"deep", d}}});
    const Value v = to_value(s);
    for (const Value* x : {&v.at("mean"), &v.at("weight"), &v.at("spread"), &v.at("samples").at(1),
                           &v.at("extra").at("v").at(0).at("deep")}) {
      ASSERT_TRUE(x->is_double()) << debug_string(v);
      EXPECT_EQ(std::isnan(x->as_double()), std::isnan(d));
      if (!std::isnan(d)) {
        EXPECT_EQ(x->as_double(), d);
      }
    }
    // Written out they are null, as before.
    EXPECT_EQ(write(v.at("mean")), "null");
    EXPECT_NE(to_string(s).find(R"("mean":null)"), std::string::npos);
  }
}

TEST(ToValue, RepeatedKeysRawTextAndTemporaries) {
  const Value v = to_value(tt::Odd{41});
  EXPECT_EQ(write(v), R"({"a":{"x":"é","y":[1,-2,0.5]},"z":"42"})");
  EXPECT_EQ(v.as_object().size(), 2u);
  EXPECT_TRUE(v.at("a").at("y").at(1).is_int64());
}

TEST(ToValue, TextTheReaderWouldRefuseIsKept) {
  // Strings are carried as they are: a value is not text, and canonical forms check them later.
  tt::Scores s;
  s.name = std::string("bad \xFF byte", 10);
  Value deep = Array{};
  for (int i = 0; i < 300; ++i) deep = Array{deep};
  s.extra["deep"] = deep;
  const Value v = to_value(s);
  EXPECT_EQ(v.at("name").as_string(), s.name);
  const Value* inner = &v.at("extra").at("deep");
  int depth = 0;
  while (inner->is_array() && !inner->as_array().empty()) {
    inner = &inner->as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 300);
}

TEST(ToValue, BuiltInTypesAndScalars) {
  EXPECT_EQ(write(to_value(std::vector<int>{3, -1})), "[3,-1]");
  EXPECT_EQ(write(to_value(std::map<std::string, bool>{{"b", true}, {"a", false}})), R"({"a":false,"b":true})");
  EXPECT_TRUE(to_value(std::optional<int>{}).is_null());
  EXPECT_EQ(write(to_value(std::map<std::string, std::string>{{"", ""}})), R"({"":""})");
  EXPECT_EQ(to_value(std::string("x")).as_string(), "x");
  EXPECT_TRUE(std::isnan(to_value(kNaN).as_double()));
}

}  // namespace
}  // namespace gax_json
