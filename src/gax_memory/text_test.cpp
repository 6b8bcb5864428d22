#include "gax_memory/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace gax_memory {
namespace {

struct TypeCase {
  const char* text;
  std::uint8_t expected;
};

TEST(DetectContentType, ClassifiesByShapeMarkersAndFallbacks) {
  const TypeCase cases[] = {
      {"  {\"a\": 1}  ", content_type::kStructured},
      {"[1, 2]", content_type::kStructured},
      {"---\ntitle: x", content_type::kStructured},
      {"name: Alice\nage: 30\nrole: admin", content_type::kStructured},
      {"the time is: now\nok", content_type::kProse},
      // " = " at byte 30 or later does not count even with an early ": ".
      {"a: b c d e f g h i j k l m n o p = 1\nx: y", content_type::kProse},
      {"pub fn x() {}\nlet mut y = 1;", content_type::kRust},
      {"def f(self):\n    return None", content_type::kPython},
      {"SELECT (a);", content_type::kProse},
      {"struct Foo { }", content_type::kGenericCode},
      {"interface A { x: string }\nconst y = 1 as const", content_type::kTypeScript},
      {"const a = 1; let b = 2;", content_type::kJavaScript},
      {"{ not closed", content_type::kProse},
      {"We met on Friday and agreed on the plan.", content_type::kProse},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_content_type(c.text), c.expected) << c.text;
}

TEST(DetectContentType, TieOfJavaScriptAndTypeScriptGoesToTheLaterLanguage) {
  // Two JavaScript markers ("const ", "let ") and two TypeScript markers.
  EXPECT_EQ(detect_content_type("const x: number = 1\nlet y: string"), content_type::kTypeScript);
}

TEST(Tokenize, SplitsAtSeparatorsAndLowerCases) {
  EXPECT_EQ(tokenize("Hello, World_wide-web."), (TermSet{"hello", "world", "wide", "web"}));
  EXPECT_TRUE(tokenize(" , . ").empty());
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(tokenize("ÄRGER Straße"), (TermSet{"ärger", "straße"}));
}

TEST(TokenizeCode, KeepsPiecesInOrderAndLeavesOtherPunctuationInside) {
  EXPECT_EQ(tokenize_code("a.b($x, y@z)"), (std::vector<std::string>{"a", "b", "$x", "y@z"}));
}

TEST(TokenizeForContent, SplitsCamelCaseAndDropsKeywords) {
  EXPECT_EQ(tokenize_for_content("let myVar = getX();", content_type::kRust), (TermSet{"my", "var", "get"}));
  EXPECT_EQ(tokenize_for_content("parseHTTPRequest user_id2", content_type::kGenericCode),
            (TermSet{"parse", "http", "request", "user", "id2"}));
  // Prose codes use the prose tokenizer.
  EXPECT_EQ(tokenize_for_content("myVar return", content_type::kProse), (TermSet{"myvar", "return"}));
}

TEST(Stem, StripsTheFirstMatchingSuffix) {
  const std::pair<const char*, const char*> cases[] = {
      {"configuration", "configur"},
      {"nation", "nation"},
      {"errors", "error"},
      {"class", "class"},
      {"running", "runn"},
      {"ss", "ss"},
      {"glass", "glass"},
      {"cats", "cat"},
      {"played", "play"},
      {"Cats", "cat"},
      {"bus", "bus"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(stem(in), out) << in;
}

TEST(SynonymExpand, MatchesByWordOrStem) {
  EXPECT_EQ(synonym_expand("Errors"), (TermSet{"err", "error", "exception", "panic", "fail", "failure"}));
  EXPECT_TRUE(synonym_expand("banana").empty());
}

TEST(TermWeight, FloorsAtOneTenth) {
  EXPECT_FLOAT_EQ(term_weight(9, 10), 0.1f);
  EXPECT_FLOAT_EQ(term_weight(0, 10), std::log(10.0f));
  EXPECT_FLOAT_EQ(term_weight(0, 0), 0.1f);
}

}  // namespace
}  // namespace gax_memory
