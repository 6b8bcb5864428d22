#include "gax_inference/internal/complexity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_inference {
namespace {

std::string words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string("lorem");
  return s;
}

TEST(TaskComplexity, ClassesPrompts) {
  const std::vector<std::pair<std::string, TaskComplexity>> cases = {
      {"What is the capital of France?", TaskComplexity::Simple},
      {words(40), TaskComplexity::Medium},
      {"what is " + words(38), TaskComplexity::Simple},
      {words(400), TaskComplexity::Complex},
      {words(384), TaskComplexity::Medium},
      {"Please prefix each line", TaskComplexity::Code},  // "prefix" holds "fix"
      {"Compare these two options", TaskComplexity::Complex},
      {"fix the bug and compare", TaskComplexity::Code},
      {"here is some ``` unterminated", TaskComplexity::Code},
      {"```\nwe def initely should talk more\n```", TaskComplexity::Simple},
      {"```python\ndef area(r):\n    return 3.14 * r * r\n```", TaskComplexity::Code},
      {"```go\nfunc main() {}\n```", TaskComplexity::Code},
      {"const x = 1", TaskComplexity::Code},
      {"```\n\n```\nconst x = 1", TaskComplexity::Simple},  // a block exists: markers are not consulted
  };
  for (const auto& [prompt, c] : cases) EXPECT_EQ(assess_complexity(prompt), c) << prompt;
  EXPECT_EQ(estimate_prompt_tokens(words(40)), 52u);
  EXPECT_EQ(estimate_prompt_tokens(" a\u3000b\t\nc "), 3u);  // Unicode white space separates words
  EXPECT_EQ(estimate_prompt_tokens(""), 0u);
}

// Fenced blocks are parsed as Rust, Python, TypeScript, JavaScript and Go: one symbol in any of
// them makes the prompt code; imports alone, prose, shell lines and a keyword in prose do not.
TEST(TaskComplexity, FencedBlocksCountWhenTheirOutlineHasASymbol) {
  const std::vector<std::pair<std::string, TaskComplexity>> cases = {
      {"```\n#[derive(Debug)] struct A;\n```", TaskComplexity::Code},      // Rust
      {"```\nMAX_SIZE = 10\n```", TaskComplexity::Code},                   // Python constant
      {"```ts\ninterface A { x: number }\n```", TaskComplexity::Code},     // TypeScript
      {"```js\nconst add = (a, b) => a + b;\n```", TaskComplexity::Code},  // JavaScript
      {"```\nfunc main() {}\n```", TaskComplexity::Code},                  // Go
      {"```\nclass of 2024 reunion\n```", TaskComplexity::Simple},
      {"```\nimport this\n```", TaskComplexity::Simple},
      {"```\nls -la /tmp\n```", TaskComplexity::Simple},
      {"```\nplease check the numbers\n```", TaskComplexity::Simple},
      {"```\nplease check\n```\n```\ndef f(): pass\n```", TaskComplexity::Code},  // a later block
      {"```def g(): pass```", TaskComplexity::Code},                              // no line end after the fence
  };
  for (const auto& [prompt, c] : cases) EXPECT_EQ(assess_complexity(prompt), c) << prompt;
}

// A parser that knows no language: fenced code never counts, only the repair words.
struct NoParser final : CodeParser {
  bool has_symbols(std::string_view, CodeLanguage) const override { return false; }
};

TEST(TaskComplexity, FencedBlocksAreJudgedByTheParser) {
  const NoParser none;
  EXPECT_EQ(assess_complexity("```python\ndef f(): pass\n```", none), TaskComplexity::Simple);
  EXPECT_EQ(assess_complexity("```python\ndef f(): pass\n``` fix it", none), TaskComplexity::Code);
  EXPECT_EQ(required_capabilities(TaskComplexity::Code), std::vector<ModelCapability>{ModelCapability::Code});
  EXPECT_EQ(required_capabilities(TaskComplexity::Complex), std::vector<ModelCapability>{ModelCapability::Reasoning});
  EXPECT_EQ(required_capabilities(TaskComplexity::Medium), std::vector<ModelCapability>{ModelCapability::Generate});
}

}  // namespace
}  // namespace gax_inference
