#include "gax_analysis/bridge.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "gax_analysis/analysis.hpp"
#include "gax_json/value.hpp"

namespace gax_analysis {
namespace {

using Map = std::map<std::string, gax_json::Value>;

TEST(Bridge, LabelledErrorCarriesTheReadersPosition) {
  auto r = from_json<Map>("proposal", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid proposal JSON: EOF while parsing a value at line 1 column 0");
  auto t = from_json<Map>("state", "{} x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid state JSON: trailing characters at line 1 column 4");
  EXPECT_TRUE(from_json<Map>("state", " {}\n \n"));
}

TEST(Bridge, OnlyAnAbsentOptionalIsAbsent) {
  auto absent = from_json_opt<Map>("gate policy", std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  for (const char* text : {"null", "", "  "}) {
    auto r = from_json_opt<Map>("gate policy", std::string(text));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("invalid gate policy JSON: ")) << r.error();
  }
  EXPECT_EQ(from_json_opt<Map>("gate policy", std::string("")).error(),
            "invalid gate policy JSON: EOF while parsing a value at line 1 column 0");
}

TEST(Bridge, WritingIsCompactWithSortedGenericObjectsAndNullForNonFinite) {
  Map m;
  m["z"] = gax_json::parse(R"({"valid":true,"issues":[],"conflicts":[]})").value();
  m["n"] = std::numeric_limits<double>::quiet_NaN();
  m["i"] = std::numeric_limits<double>::infinity();
  m["f"] = 1.0;
  EXPECT_EQ(to_json(m), R"({"f":1.0,"i":null,"n":null,"z":{"conflicts":[],"issues":[],"valid":true}})");
}

TEST(Adapters, FirstUnreadableArgumentWins) {
  // Versions are read before predictions, so a bad versions text is the one reported.
  auto r = transaction_check_with_predictions(R"({"actions":[]})", "null", std::string("x"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid versions JSON: ")) << r.error();
  auto e = evolution_apply("x", "x", std::nullopt, true);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("invalid config JSON: ")) << e.error();
}

}  // namespace
}  // namespace gax_analysis
