#include "gax_inference/internal/complexity.hpp"

#include <array>
#include <span>
#include <string>

#include "gax_ast/parse.hpp"
#include "gax_base/unicode.hpp"

namespace gax_inference {

std::string_view to_string(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::Simple: return "Simple";
    case TaskComplexity::Medium: return "Medium";
    case TaskComplexity::Code: return "Code";
    case TaskComplexity::Complex: return "Complex";
  }
  return {};
}

namespace {

gax_ast::types::Language ast_language(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Rust: return gax_ast::types::Language::Rust;
    case CodeLanguage::Python: return gax_ast::types::Language::Python;
    case CodeLanguage::TypeScript: return gax_ast::types::Language::TypeScript;
    case CodeLanguage::JavaScript: return gax_ast::types::Language::JavaScript;
    case CodeLanguage::Go: return gax_ast::types::Language::Go;
  }
  return gax_ast::types::Language::Rust;
}

class SyntaxTreeParser final : public CodeParser {
 public:
  explicit SyntaxTreeParser(const gax_base::Clock* clock) : clock_(clock) {}
  bool has_symbols(std::string_view text, CodeLanguage language) const override {
    gax_ast::ParseLimits limits;
    limits.clock = clock_;
    // A parse that gives no tree (over a limit) counts as one without symbols.
    const auto parsed = gax_ast::parse(text, ast_language(language), limits);
    return parsed && !parsed->symbols.empty();
  }

 private:
  const gax_base::Clock* clock_;
};

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  for (auto p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

const CodeParser& source_code_parser() {
  static const SyntaxTreeParser& parser = *new SyntaxTreeParser(nullptr);
  return parser;
}

TaskComplexity assess_complexity(std::string_view prompt, const gax_base::Clock& clock) {
  const SyntaxTreeParser parser(&clock);
  return assess_complexity(prompt, parser);
}

std::uint64_t estimate_prompt_tokens(std::string_view prompt) {
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < prompt.size()) {
    const int len = std::max(1, gax_base::utf8_sequence_length(prompt, i));
    char32_t c = 0xFFFD;
    if (static_cast<unsigned char>(prompt[i]) < 0x80)
      c = static_cast<unsigned char>(prompt[i]);
    else if (len > 1)
      c = gax_base::decode_utf8(prompt.substr(i, static_cast<std::size_t>(len))).front();
    const bool space = gax_base::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += static_cast<std::size_t>(len);
  }
  const double tokens = static_cast<double>(words) * 1.3;
  return tokens >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(tokens);
}

TaskComplexity assess_complexity(std::string_view prompt, const CodeParser& parser) {
  static constexpr std::string_view kFence = "```";
  static constexpr std::string_view kCodeMarkers[] = {"```",      "fn ",      "def ",     "class ",    "import ",
                                                      "require(", "async fn", "pub fn",   "function ", "const ",
                                                      "let ",     "var ",     "#include", "package ",  "impl "};
  static constexpr std::string_view kRepair[] = {"fix",    "repair",  "debug", "refactor",
                                                 "broken", "failing", "error", "bug"};
  static constexpr std::string_view kReasoning[] = {
      "analyze",  "compare",       "explain why",  "step by step", "think through", "evaluate", "trade-off",
      "tradeoff", "pros and cons", "architecture", "design",       "strategy",      "optimize", "comprehensive"};
  static constexpr std::string_view kSimple[] = {"what is",   "who is",        "when did", "where is", "how many",
                                                 "yes or no", "true or false", "name the", "list the", "define "};

  const std::uint64_t tokens = estimate_prompt_tokens(prompt);

  std::vector<std::string_view> blocks;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = prompt.find(kFence, from);
    if (open == std::string_view::npos) break;
    std::size_t start = open + kFence.size();
    const std::size_t nl = prompt.find('\n', start);
    if (nl != std::string_view::npos) start = nl + 1;
    const std::size_t close = prompt.find(kFence, start);
    if (close == std::string_view::npos) break;
    blocks.push_back(prompt.substr(start, close - start));
    from = close + kFence.size();
  }

  bool code = false;
  if (!blocks.empty()) {
    for (std::string_view b : blocks) {
      b = gax_base::trim_white_space(b);
      if (b.empty()) continue;
      for (auto lang : {CodeLanguage::Rust, CodeLanguage::Python, CodeLanguage::TypeScript, CodeLanguage::JavaScript,
                        CodeLanguage::Go})
        if (parser.has_symbols(b, lang)) {
          code = true;
          break;
        }
      if (code) break;
    }
  } else {
    code = contains_any(prompt, kCodeMarkers);
  }

  const std::string lower = gax_base::ascii_lower(prompt);
  if (code || contains_any(lower, kRepair)) return TaskComplexity::Code;
  if (contains_any(lower, kReasoning) || tokens >= 501) return TaskComplexity::Complex;
  if (!contains_any(lower, kSimple) && tokens >= 30) return TaskComplexity::Medium;
  return TaskComplexity::Simple;
}

std::vector<ModelCapability> required_capabilities(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::Code: return {ModelCapability::Code};
    case TaskComplexity::Complex: return {ModelCapability::Reasoning};
    default: return {ModelCapability::Generate};
  }
}

}  // namespace gax_inference
