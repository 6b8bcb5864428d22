#include "gax_ir/precondition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gax_ir/internal/test_util.hpp"

namespace gax_ir {
namespace {

using testing::json;
using testing::read_error;
using testing::read_ok;

// A view over a fixed map, with a set of keys marked unknown; it records every call.
class MapView : public StateView {
 public:
  std::map<std::string, gax_json::Value, std::less<>> values;
  std::set<std::string, std::less<>> unknown;
  mutable std::vector<std::string> calls;

  std::optional<gax_json::Value> get_value(std::string_view key) const override {
    calls.push_back("get_value");
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool key_exists(std::string_view key) const override {
    calls.push_back("key_exists");
    return values.find(key) != values.end();
  }
  bool is_unknown(std::string_view key) const override {
    calls.push_back("is_unknown");
    return unknown.find(key) != unknown.end();
  }
};

Precondition pre(std::string key, std::string op, gax_json::Value value = nullptr) {
  Precondition p;
  p.key = std::move(key);
  p.op = std::move(op);
  p.value = std::move(value);
  return p;
}

std::string outcome(const Precondition& p, const StateView& view) {
  auto r = check_precondition(p, view);
  return r ? "ok" : r.error();
}

struct Case {
  const char* state;  // JSON of the value under "k", or nullptr for an absent key
  bool unknown;       // "k" is marked unknown
  std::string op;
  const char* operand;  // JSON of the operand
  std::string expected;
};

TEST(CheckPrecondition, OperatorsAgainstStateValues) {
  const std::vector<Case> cases = {
      // exists / not_exists
      {"null", false, "exists", "null", "ok"},
      {nullptr, false, "exists", "null", "key 'k' does not exist"},
      {nullptr, true, "exists", "null", "ok"},
      {"1", false, "not_exists", "null", "key 'k' exists"},
      {nullptr, true, "not_exists", "null", "key 'k' exists"},
      {nullptr, false, "not_exists", "null", "ok"},
      // contains
      {R"(["a","b"])", false, "contains", R"("a")", "ok"},
      {"42", false, "contains", "4", "ok"},
      {R"("nullable")", false, "contains", "null", "ok"},
      {R"("abc")", false, "contains", R"("")", "ok"},
      {R"({"b":1,"a":2})", false, "contains", R"("{\"a\":2,\"b\":1}")", "ok"},
      {R"("abc")", false, "contains", R"("x\"y")", R"(key 'k' does not contain String("x\"y"))"},
      {nullptr, false, "contains", R"("a")", "key 'k' has no value, cannot check contains"},
      {nullptr, true, "contains", R"("a")", "ok"},
      // eq / neq
      {"null", false, "eq", "null", "ok"},
      {nullptr, false, "eq", "null", "key 'k' has no value"},
      {nullptr, true, "eq", "null", "ok"},
      {"1", false, "eq", "1.0", "'k' is Number(1), need Number(1.0)"},
      {R"({"a":1,"b":[true]})", false, "eq", R"({"b":[true],"a":1})", "ok"},
      {"1", false, "neq", "1", "'k' is Number(1), must not be"},
      {"1", false, "neq", "1.0", "ok"},
      // ordered comparisons
      {"1", false, "gte", "1.0", "ok"},
      {"1", false, "lte", "1.0", "ok"},
      {"-2", false, "lt", "1", "ok"},
      {"2.5", false, "gt", "2", "ok"},
      {"2", false, "gt", "2", "'k' is Number(2), need gt Number(2)"},
      {R"("5")", false, "gt", "3", R"(cannot compare 'k': String("5") gt Number(3))"},
      {"5", false, "lt", "null", "cannot compare 'k': Number(5) lt Null"},
      {"9007199254740993", false, "gt", "9007199254740992",
       "'k' is Number(9007199254740993), need gt Number(9007199254740992)"},
      {"9007199254740993", false, "gte", "9007199254740992", "ok"},
      {nullptr, true, "gt", R"("x")", "ok"},
      // unrecognised operators
      {"1", false, "EQ", "1", "unknown operator 'EQ'"},
      {"1", false, "==", "1", "unknown operator '=='"},
      {nullptr, false, "EQ", "1", "key 'k' has no value"},
      {nullptr, true, "EQ", "1", "ok"},
      {"1", false, " eq", "1", "unknown operator ' eq'"},
  };
  for (const auto& c : cases) {
    MapView view;
    if (c.state) view.values["k"] = json(c.state);
    if (c.unknown) view.unknown.insert("k");
    EXPECT_EQ(outcome(pre("k", c.op, json(c.operand)), view), c.expected)
        << c.op << " state=" << (c.state ? c.state : "<absent>") << " operand=" << c.operand;
  }
}

TEST(CheckPrecondition, AsksTheViewOnlyWhatTheOperatorNeedsUnknownBeforeValue) {
  MapView view;
  view.values["k"] = 1;
  check_precondition(pre("k", "exists"), view);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"key_exists"}));

  view.calls.clear();
  check_precondition(pre("k", "contains", "1"), view);  // a value is there: is_unknown is not asked
  EXPECT_EQ(view.calls, (std::vector<std::string>{"get_value"}));

  view.calls.clear();
  check_precondition(pre("k", "eq", 1), view);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"is_unknown", "get_value"}));

  view.calls.clear();
  view.unknown.insert("k");
  check_precondition(pre("k", "lt", 1), view);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"is_unknown"}));
}

TEST(CheckPrecondition, DiagnosticFormEscapesAndNests) {
  MapView view;
  view.values["k"] = json(R"({"q\"":[null,true,"a\tb\n",{}, []],"n":-1.5})");
  EXPECT_EQ(
      outcome(pre("k", "eq", 0), view),
      R"('k' is Object {"n": Number(-1.5), "q\"": Array [Null, Bool(true), String("a\tb\n"), Object {}, Array []]}, need Number(0))");
}

TEST(PreconditionJson, DefaultsNullsAndArrayForm) {
  const auto only_key = read_ok<Precondition>(R"({"key":"k"})");
  EXPECT_EQ(only_key.op, "eq");
  EXPECT_EQ(default_operator(), "eq");
  EXPECT_TRUE(only_key.value.is_null());
  EXPECT_EQ(only_key.description, "");
  EXPECT_EQ(gax_json::to_string(only_key), R"({"key":"k","operator":"eq","value":null,"description":""})");

  // A key-only precondition is "eq" against null.
  MapView view;
  EXPECT_EQ(outcome(only_key, view), "key 'k' has no value");
  view.values["k"] = nullptr;
  EXPECT_EQ(outcome(only_key, view), "ok");

  EXPECT_EQ(read_ok<Precondition>(R"(["k"])").op, "eq");
  EXPECT_EQ(read_ok<Precondition>(R"(["k","gt",3,"d"])").description, "d");
  EXPECT_EQ(read_ok<Precondition>(R"({"key":"k","operator":"whatever"})").op, "whatever");
  EXPECT_TRUE(read_ok<Precondition>(R"({"key":"k","value":null})").value.is_null());

  EXPECT_EQ(read_error<Precondition>("[]"), "invalid length 0, expected struct Precondition with 4 elements");
  EXPECT_NE(read_error<Precondition>(R"(["k","eq",1,"d",5])"), "<ok>");
  EXPECT_EQ(read_error<Precondition>(R"({"key":"k","description":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_error<Precondition>(R"({"key":"k","operator":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_error<Precondition>(R"({"key":"k","key":"j"})"), "duplicate field `key`");
  EXPECT_EQ(read_error<Precondition>(R"({"key":5})"), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace gax_ir
