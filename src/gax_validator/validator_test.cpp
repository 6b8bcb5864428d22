#include "gax_validator/validator.hpp"

#include <gtest/gtest.h>

#include <map>

#include "gax_state/state_store.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_validator/internal/json_schema.hpp"

namespace gax_validator {
namespace {

gax_json::Value json(std::string_view text) {
  auto v = gax_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : gax_json::Value();
}

gax_ir::Action action(std::string_view text) {
  auto a = gax_json::from_str<gax_ir::Action>(text);
  EXPECT_TRUE(a.has_value()) << text << (a ? "" : a.error().message());
  return a ? *a : gax_ir::Action{};
}

std::map<std::string, gax_ir::ToolSchema> tools(std::initializer_list<std::pair<std::string, std::string_view>> list) {
  std::map<std::string, gax_ir::ToolSchema> out;
  for (const auto& [name, params] : list) {
    gax_ir::ToolSchema s = gax_ir::ToolSchema::with_name(name);
    s.parameters = json(params);
    out.emplace(name, s);
  }
  return out;
}

std::vector<std::string> messages(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) {
    EXPECT_EQ(e.action_id, r.action_id);
    out.push_back(e.message);
  }
  return out;
}

class ValidateAction : public ::testing::Test {
 protected:
  std::shared_ptr<gax_state::StateStore> store = gax_state::StateStore::create(gax_testing::ManualClock::make());
};

TEST_F(ValidateAction, ActionWithoutToolChecksOnlyStateNeeds) {
  ASSERT_TRUE(store->set("present", 1, "seed").has_value());
  const auto a = action(R"({"id":"r1","type":"state_read","parameters":{"key":"present"},
      "preconditions":[{"key":"missing","operator":"exists"}],"state_dependencies":["present","gone"]})");
  const auto r = validate_action(a, *store, tools({}));
  EXPECT_EQ(r.action_id, "r1");
  EXPECT_EQ(messages(r),
            (std::vector<std::string>{"key 'missing' does not exist", "state dependency 'gone' not found"}));
}

TEST_F(ValidateAction, UnregisteredToolIsOneError) {
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"nope","parameters":{}})");
  EXPECT_EQ(messages(validate_action(a, *store, tools({{"other", R"({"required":["q"]})"}}))),
            (std::vector<std::string>{"tool 'nope' is not registered"}));
}

TEST_F(ValidateAction, EmptyOrNonObjectSchemaImposesNothing) {
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{"anything":[1,2]}})");
  EXPECT_TRUE(validate_action(a, *store, tools({{"t", "{}"}})).is_valid());
  EXPECT_TRUE(validate_action(a, *store, tools({{"t", "null"}})).is_valid());
  EXPECT_TRUE(validate_action(a, *store, tools({{"t", "true"}})).is_valid());
}

TEST_F(ValidateAction, RequiredNamesThenSchemaViolationsWithPointers) {
  const auto schema = R"({"type":"object","required":["a","b"],
      "properties":{"b":{"type":"array","items":{"type":"integer"}},"c/d":{"type":"string"}}})";
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{"b":[1,"two"],"c/d":5}})");
  const auto m = messages(validate_action(a, *store, tools({{"t", schema}})));
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], "missing required parameter 'a' for tool 't'");
  // The validator reports the missing member again in its own words, at the object itself.
  EXPECT_NE(std::find(m.begin(), m.end(), "tool 't' parameter validation: Missing required property 'a'. (at )"),
            m.end());
  auto at = [&](std::string_view loc) {
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) {
      return s.starts_with("tool 't' parameter validation: ") && s.ends_with("(at " + std::string(loc) + ")");
    });
  };
  EXPECT_GE(at("/b/1"), 1);
  EXPECT_GE(at("/c~1d"), 1);
}

TEST_F(ValidateAction, NonStringRequiredEntriesAreIgnoredByTheRequiredCheck) {
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{"b":1}})");
  const auto m = messages(validate_action(a, *store, tools({{"t", R"({"required":["a",5,"b"]})"}})));
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], "missing required parameter 'a' for tool 't'");
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("missing required"); }),
            1);
}

TEST_F(ValidateAction, InvalidSchemaIsOneErrorAfterTheRequiredCheck) {
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{}})");
  const auto m = messages(validate_action(a, *store, tools({{"t", R"({"required":["a"],"type":5})"}})));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "missing required parameter 'a' for tool 't'");
  EXPECT_TRUE(m[1].starts_with("tool 't' has an invalid registered JSON Schema: ")) << m[1];
}

TEST_F(ValidateAction, CompensationTools) {
  const auto ref = action(R"({"id":"x","type":"state_write","parameters":{"key":"k"},
      "compensation":{"type":"action_ref","action_id":"nowhere"}})");
  EXPECT_TRUE(validate_action(ref, *store, tools({})).is_valid());
  const auto tool = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{},
      "compensation":{"type":"tool","tool":"undo","parameters":{}}})");
  EXPECT_EQ(messages(validate_action(tool, *store, tools({{"t", "{}"}}))),
            (std::vector<std::string>{"compensation tool 'undo' is not registered"}));
  EXPECT_TRUE(validate_action(tool, *store, tools({{"t", "{}"}, {"undo", "{}"}})).is_valid());
}

TEST_F(ValidateAction, AllFourKindsInStepOrder) {
  const auto a = action(R"({"id":"x","type":"tool_call","tool":"t","parameters":{},
      "compensation":{"type":"tool","tool":"undo","parameters":{}},
      "preconditions":[{"key":"k","operator":"exists"}],"state_dependencies":["d"]})");
  const auto m = messages(validate_action(a, *store, tools({{"t", R"({"properties":{},"required":["p"]})"}})));
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "missing required parameter 'p' for tool 't'");
  EXPECT_EQ(m[1], "tool 't' parameter validation: Missing required property 'p'. (at )");
  EXPECT_EQ(m[2], "compensation tool 'undo' is not registered");
  EXPECT_EQ(m[3], "key 'k' does not exist");
  EXPECT_EQ(m[4], "state dependency 'd' not found");
}

TEST(JsonSchema, PatternsUseALinearMatcher) {
  auto schema = JsonSchema::compile(json(R"({"properties":{"s":{"type":"string","pattern":"^(a+)+$"}}})"));
  ASSERT_TRUE(schema.has_value());
  // Catastrophic for a backtracking matcher; a linear one answers at once.
  std::string evil(200000, 'a');
  evil.push_back('!');
  gax_json::Object inst;
  inst["s"] = evil;
  const auto v = schema->validate(gax_json::Value(inst));
  ASSERT_EQ(v.size(), 2u);  // the value's violation, then its property's
  EXPECT_EQ(v[0].message, "Failed to match regex specified by 'pattern' constraint.");
  EXPECT_EQ(v[0].location, "/s");
  EXPECT_TRUE(schema->validate(json(R"({"s":"aaa"})")).empty());
  for (const auto& x : schema->validate(json(R"({"s":5})"))) EXPECT_EQ(x.message.find("regex"), std::string::npos);
}

TEST(JsonSchema, PatternPropertiesAndPropertyNames) {
  auto schema = JsonSchema::compile(json(
      R"({"patternProperties":{"^x_":{"type":"integer"}},"additionalProperties":false,"propertyNames":{"pattern":"^[a-z_]+$"}})"));
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(schema->validate(json(R"({"x_a":1})")).empty());
  const auto bad_value = schema->validate(json(R"({"x_a":"s"})"));
  ASSERT_FALSE(bad_value.empty());
  EXPECT_EQ(bad_value.front().location, "/x_a");
  EXPECT_FALSE(schema->validate(json(R"({"other":1})")).empty());
  EXPECT_FALSE(schema->validate(json(R"({"X_A":1})")).empty());
}

TEST(JsonSchema, DateAndTimeFormats) {
  auto schema = JsonSchema::compile(
      json(R"({"properties":{"d":{"format":"date"},"t":{"format":"time"},"dt":{"format":"date-time"}}})"));
  ASSERT_TRUE(schema.has_value());
  struct Case {
    std::string_view instance;
    bool valid;
  };
  const Case cases[] = {
      {R"({"d":"2024-02-29"})", true},
      {R"({"d":"2024-02-30"})", false},
      {R"({"d":"2024-04-31"})", false},
      {R"({"d":"2024-13-01"})", false},
      {R"({"d":"24-1-01"})", false},
      {R"({"t":"16:52:45Z"})", true},
      {R"({"t":"16:52:45.5+02:00"})", true},
      {R"({"t":"24:00:00Z"})", false},
      {R"({"dt":"2022-07-18T16:52:45Z"})", true},
      {R"({"dt":"2022-07-18 16:52:45Z"})", false},
      {R"({"d":5})", true},  // formats constrain strings only
  };
  for (const auto& c : cases) EXPECT_EQ(schema->validate(json(c.instance)).empty(), c.valid) << c.instance;
}

TEST(JsonSchema, PatternTheMatcherCannotCompileIsAViolation) {
  auto schema = JsonSchema::compile(json(R"j({"pattern":"(?=lookahead)"})j"));
  ASSERT_TRUE(schema.has_value());
  const auto v = schema->validate(json(R"("text")"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].message, "Failed to compile regex specified by 'pattern' constraint.");
}

TEST(JsonSchema, NonNegativeIntegersAreIntegers) {
  auto schema = JsonSchema::compile(
      json(R"({"properties":{"n":{"type":"integer","minimum":2,"maximum":10},"s":{"minLength":2}}})"));
  ASSERT_TRUE(schema.has_value()) << schema.error();
  EXPECT_TRUE(schema->validate(json(R"({"n":5,"s":"ab"})")).empty());
  EXPECT_FALSE(schema->validate(json(R"({"n":11})")).empty());
  EXPECT_FALSE(schema->validate(json(R"({"n":1.5})")).empty());
  EXPECT_FALSE(schema->validate(json(R"({"s":"a"})")).empty());
}

TEST(JsonSchema, IntegersBeyondTheSigned64BitRangeAreIntegers) {
  auto schema = JsonSchema::compile(json(R"({"type":"integer"})"));
  ASSERT_TRUE(schema.has_value()) << schema.error();
  for (const char* ok : {"18446744073709551615", "9223372036854775808", "9223372036854775807", "0",
                         "-9223372036854775808", "-9223372036854775809", "36893488147419103232"}) {
    EXPECT_TRUE(schema->validate(json(ok)).empty()) << ok;
  }
  for (const char* bad : {"1.5", "18446744073709551615.5e-10", "\"1\"", "true", "null"}) {
    EXPECT_FALSE(schema->validate(json(bad)).empty()) << bad;
  }
  // The bounds still apply, and the other type names keep their meaning for such a value.
  auto bounded = JsonSchema::compile(json(R"({"type":["integer"],"maximum":10000000000000000000})"));
  ASSERT_TRUE(bounded.has_value()) << bounded.error();
  EXPECT_TRUE(bounded->validate(json("9300000000000000000")).empty());
  EXPECT_FALSE(bounded->validate(json("18446744073709551615")).empty());
  auto number = JsonSchema::compile(json(R"({"type":"number"})"));
  EXPECT_TRUE(number->validate(json("18446744073709551615")).empty());
  auto text = JsonSchema::compile(json(R"({"type":["string","boolean"]})"));
  EXPECT_EQ(text->validate(json("18446744073709551615")).size(), 1u);
}

// Integers beyond 2^53 (and unsigned ones beyond 2^63) compare exactly: near 2^64 a double holds
// only every 4096th integer, so compared as doubles distinct values read as equal.
TEST(JsonSchema, LargeIntegersCompareExactly) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  const Case cases[] = {
      {R"({"maximum":18446744073709551614})", "18446744073709551615", false},
      {R"({"maximum":18446744073709551614})", "18446744073709551614", true},
      {R"({"exclusiveMaximum":18446744073709551615})", "18446744073709551615", false},
      {R"({"exclusiveMaximum":18446744073709551615})", "18446744073709551614", true},
      {R"({"minimum":18446744073709551615})", "18446744073709551614", false},
      {R"({"minimum":18446744073709551614})", "18446744073709551615", true},
      {R"({"exclusiveMinimum":9223372036854775808})", "9223372036854775808", false},
      {R"({"exclusiveMinimum":9223372036854775807})", "9223372036854775808", true},
      {R"({"maximum":9007199254740992})", "9007199254740993", false},
      {R"({"minimum":-9007199254740992})", "-9007199254740993", false},
      {R"({"maximum":18446744073709551615})", "1.8446744073709552e19", false},  // 2^64 as a double
      {R"({"maximum":1.8446744073709552e19})", "18446744073709551615", true},
      {R"({"maximum":10.5})", "18446744073709551615", false},
      {R"({"const":18446744073709551615})", "18446744073709551614", false},
      {R"({"const":18446744073709551615})", "18446744073709551615", true},
      {R"({"const":[1,{"a":18446744073709551615}]})", R"([1,{"a":18446744073709551615}])", true},
      {R"({"const":[1,{"a":18446744073709551615}]})", R"([1,{"a":18446744073709551614}])", false},
      {R"({"const":9007199254740993})", "9007199254740992", false},
      {R"({"enum":[18446744073709551615, "x"]})", "18446744073709551614", false},
      {R"({"enum":[18446744073709551615, "x"]})", "18446744073709551615", true},
      {R"({"multipleOf":2})", "18446744073709551615", false},
      {R"({"multipleOf":2})", "18446744073709551614", true},
      {R"({"multipleOf":3})", "18446744073709551615", true},
      {R"({"multipleOf":18446744073709551615})", "18446744073709551614", false},
      {R"({"multipleOf":9223372036854775808})", "18446744073709551615", false},
      {R"({"multipleOf":2})", "2.5", false},
      {R"({"multipleOf":0.5})", "2.5", true},
      {R"({"uniqueItems":true})", "[18446744073709551615,18446744073709551614]", true},
      {R"({"uniqueItems":true})", "[18446744073709551615,18446744073709551615]", false},
      {R"({"type":"integer","maximum":5})", "-5e-324", false},
      {R"({"const":-5e-324})", "-5e-324", true},
      {R"({"properties":{"n":{"maximum":18446744073709551614}}})", R"({"n":18446744073709551615})", false},
      {R"({"items":[{"const":18446744073709551615}]})", "[18446744073709551614]", false},
      {R"({"anyOf":[{"maximum":18446744073709551613},{"minimum":18446744073709551615}]})", "18446744073709551614",
       false},
      // A property named like a keyword is a name, not the keyword.
      {R"({"properties":{"const":{"maxLength":9007199254740993}}})", R"({"const":"abc"})", true},
  };
  for (const Case& c : cases) {
    auto schema = JsonSchema::compile(json(c.schema));
    ASSERT_TRUE(schema.has_value()) << c.schema << ": " << schema.error();
    const auto violations = schema->validate(json(c.instance));
    EXPECT_EQ(violations.empty(), c.valid)
        << c.schema << " / " << c.instance << (violations.empty() ? "" : ": " + violations[0].message);
  }
  // The message names the bound exactly.
  auto schema = JsonSchema::compile(json(R"({"maximum":18446744073709551614})"));
  const auto v = schema->validate(json("18446744073709551615"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].message, "Expected number less than or equal to 18446744073709551614");
  auto small = JsonSchema::compile(json(R"({"maximum":10})"));
  EXPECT_EQ(small->validate(json("11"))[0].message, "Expected number less than or equal to 10.000000");
}

TEST(JsonSchema, PointerEscapes) {
  EXPECT_EQ(json_pointer({"<root>"}), "");
  EXPECT_EQ(json_pointer({"<root>", "[a~b]", "[0]", "[c/d]"}), "/a~0b/0/c~1d");
}

}  // namespace
}  // namespace gax_validator
