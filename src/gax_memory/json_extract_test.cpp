#include "gax_memory/json_extract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gax_memory {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

TEST(ExtractJsonObject, FindsTheObjectByEachRoute) {
  const std::vector<Case> cases = {
      {"json fence", "Here you go:\n```json\n  {\"a\": 1}\n```\nbye", "{\"a\": 1}"},
      {"json fence returned unchecked", "```json\n{not json\n```", "{not json"},
      {"json fence with prose first falls to the plain-fence step", "```json\nResult: {\"a\": {\"b\": 2}} done\n```",
       "{\"a\": {\"b\": 2}}"},
      {"bare fence", "text\n```\n{\"x\": true}\n```", "{\"x\": true}"},
      {"upper-case JSON tag is a plain fence", "```JSON\n{\"k\": [1]}\n```", "{\"k\": [1]}"},
      {"unclosed json fence: whole-text balancing", "```json\n{\"a\": 1} trailing", "{\"a\": 1}"},
      {"bare object in prose", "The answer is {\"a\": {\"b\": 1}} and more {\"c\": 2}", "{\"a\": {\"b\": 1}}"},
      {"braces inside strings", "x {\"s\": \"}{\"} y", "{\"s\": \"}{\"}"},
      {"escaped quote inside a string", R"(x {"s": "a\"}"} y)", R"({"s": "a\"}"})"},
      {"backslash outside a string is plain", R"({"a":1}\})", R"({"a":1})"},
      {"first brace never closes", "{\"a\": 1 and then {\"b\": 2}", std::nullopt},
      {"no brace", "no json here [1, 2]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_object(c.text), c.expected) << c.name;
}

TEST(ExtractJsonArray, FindsTheArrayByEachRoute) {
  const std::vector<Case> cases = {
      {"json fence around an array", "ok\n```json\n[1, 2]\n```", "[1, 2]"},
      {"json fence around an object is returned", "```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"plain fence starting with [", "```\n [\"a\"] \n```", "[\"a\"]"},
      {"tagged fence is not taken by step 2", "note [a]\n```python\n[1]\n```", "[a]"},
      {"plain fence with an object falls through", "```\n{\"a\": [1]}\n``` then [9]", "[1]"},
      {"brackets in strings", "x [\"]\", [2]] y", "[\"]\", [2]]"},
      {"no bracket", "{\"a\": 1}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_array(c.text), c.expected) << c.name;
}

TEST(BalancedBraces, TakesOnlyTheFirstOpeningByte) {
  EXPECT_EQ(balanced_braces("a(b(c)d)e(f)", '(', ')'), "(b(c)d)");
  EXPECT_EQ(balanced_braces("((x)", '(', ')'), std::nullopt);
  EXPECT_EQ(balanced_braces("", '{', '}'), std::nullopt);
}

}  // namespace
}  // namespace gax_memory
