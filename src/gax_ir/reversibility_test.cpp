#include "gax_ir/reversibility.hpp"

#include <gtest/gtest.h>

#include "gax_ir/actions.hpp"
#include "gax_ir/internal/test_util.hpp"

namespace gax_ir {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(StateAssumptionJson, OptionalsAndRanges) {
  const auto only_key = read_ok<StateAssumption>(R"({"key":"k"})");
  EXPECT_EQ(gax_json::to_string(only_key), R"({"key":"k"})");
  EXPECT_FALSE(read_ok<StateAssumption>(R"({"key":"k","expected_value":null})").expected_value);

  StateAssumption with_null{"k", gax_json::Value(), std::nullopt};  // null cannot travel through JSON
  EXPECT_EQ(gax_json::to_string(with_null), R"({"key":"k","expected_value":null})");
  EXPECT_FALSE(read_ok<StateAssumption>(gax_json::to_string(with_null)).expected_value);

  const auto zero = read_ok<StateAssumption>(R"({"key":"k","read_version":0})");
  EXPECT_EQ(zero.read_version, 0u);
  EXPECT_EQ(gax_json::to_string(zero), R"({"key":"k","read_version":0})");
  const auto full = read_ok<StateAssumption>(R"(["k",{"a":1},18446744073709551615])");
  EXPECT_EQ(full.read_version, 18446744073709551615ull);

  EXPECT_EQ(read_error<StateAssumption>(R"({"key":"k","read_version":-1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<StateAssumption>(R"({"key":"k","read_version":1.5})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_error<StateAssumption>("[]"), "invalid length 0, expected struct StateAssumption with 3 elements");
  EXPECT_NE(read_error<StateAssumption>(R"(["k",1,2,3])"), "<ok>");
  EXPECT_EQ(read_error<StateAssumption>(R"({"expected_value":1})"), "missing field `key`");
}

TEST(ReversibilityJson, NamesAreCaseSensitive) {
  EXPECT_EQ(read_ok<Reversibility>(R"("compensable")"), Reversibility::compensable);
  EXPECT_EQ(read_ok<Reversibility>(R"({"irreversible":null})"), Reversibility::irreversible);
  EXPECT_EQ(read_error<Reversibility>(R"("Reversible")"),
            "unknown variant `Reversible`, expected one of `reversible`, `compensable`, `irreversible`");
  EXPECT_NE(read_error<Reversibility>(R"({"irreversible":1})"), "<ok>");
  EXPECT_NE(read_error<Reversibility>("1"), "<ok>");
  EXPECT_EQ(gax_json::to_string(Reversibility::reversible), R"("reversible")");
  EXPECT_EQ(to_string(Reversibility::irreversible), "irreversible");
}

TEST(CompensationJson, WritesTheTagFirst) {
  EXPECT_EQ(gax_json::to_string(Compensation(ToolCompensation{"undo", {}})),
            R"({"type":"tool","tool":"undo","parameters":{}})");
  EXPECT_EQ(gax_json::to_string(Compensation(ActionRefCompensation{"a2"})),
            R"({"type":"action_ref","action_id":"a2"})");
}

// A Compensation's faults carry their line and column, as every other record's do: read alone,
// and inside an action.
TEST(CompensationJson, ErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case alone[] = {
      {R"({"type":"tool"})", "missing field `tool` at line 1 column 15"},
      {"{\"type\":\"tool\",\n \"tool\":5}", "invalid type: integer `5`, expected a string at line 2 column 10"},
      {R"(["action_ref","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 22"},
      {R"(["tool","undo",{},1])", "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"({"type":"Tool","tool":"x"})", "unknown variant `Tool`, expected `tool` or `action_ref` at line 1 column 14"},
  };
  for (const Case& c : alone) {
    auto r = gax_json::from_str<Compensation>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  const Case nested[] = {
      {R"({"id":"a1","kind":"tool_call","tool":"t","compensation":{"type":"tool"}})", "missing field `tool`"},
      {R"({"id":"a1","kind":"tool_call","tool":"t","compensation":["action_ref","a","b"]})", "invalid length 2"},
  };
  for (const Case& c : nested) {
    auto r = gax_json::from_str<Action>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
  }
}

TEST(CompensationJson, ReadingRules) {
  const auto tool = read_ok<Compensation>(R"({"tool":"undo","parameters":{"x":1},"type":"tool"})");
  ASSERT_TRUE(std::holds_alternative<ToolCompensation>(tool));
  EXPECT_EQ(std::get<ToolCompensation>(tool).tool, "undo");
  EXPECT_EQ(std::get<ToolCompensation>(tool).parameters.size(), 1u);

  const auto no_params = read_ok<Compensation>(R"({"type":"tool","tool":"undo"})");
  EXPECT_TRUE(std::get<ToolCompensation>(no_params).parameters.empty());
  EXPECT_EQ(gax_json::to_string(no_params), R"({"type":"tool","tool":"undo","parameters":{}})");

  const auto ref = read_ok<Compensation>(R"({"type":"action_ref","action_id":"a1","tool":"t","parameters":5})");
  ASSERT_TRUE(std::holds_alternative<ActionRefCompensation>(ref));
  EXPECT_EQ(std::get<ActionRefCompensation>(ref).action_id, "a1");

  const auto arr = read_ok<Compensation>(R"(["tool","undo",{"y":2}])");
  EXPECT_EQ(std::get<ToolCompensation>(arr).parameters.count("y"), 1u);
  EXPECT_EQ(std::get<ActionRefCompensation>(read_ok<Compensation>(R"(["action_ref","a9"])")).action_id, "a9");

  EXPECT_EQ(read_error<Compensation>(R"({"type":"tool"})"), "missing field `tool`");
  EXPECT_EQ(read_error<Compensation>(R"({"tool":"x"})"), "missing field `type`");
  EXPECT_EQ(read_error<Compensation>(R"({"type":"Tool","tool":"x"})"),
            "unknown variant `Tool`, expected `tool` or `action_ref`");
  EXPECT_EQ(read_error<Compensation>(R"({"type":"tool","tool":"x","tool":"y"})"), "duplicate field `tool`");
  EXPECT_NE(read_error<Compensation>(R"({"type":"tool","tool":"x","parameters":[]})"), "<ok>");
  EXPECT_NE(read_error<Compensation>("[]"), "<ok>");
  EXPECT_NE(read_error<Compensation>(R"(["action_ref"])"), "<ok>");
  EXPECT_NE(read_error<Compensation>(R"(["action_ref","a","b"])"), "<ok>");
  EXPECT_NE(read_error<Compensation>(R"("tool")"), "<ok>");
}

}  // namespace
}  // namespace gax_ir
