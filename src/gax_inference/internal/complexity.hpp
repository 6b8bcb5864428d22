// How demanding a prompt is, judged from its length, its fenced code and a few keyword lists,
// without calling any model.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gax_inference/internal/capability.hpp"

namespace gax_base {
class Clock;
}

namespace gax_inference {

enum class TaskComplexity : std::uint8_t { Simple, Medium, Code, Complex };
std::string_view to_string(TaskComplexity c);  // "Simple", ...

// Source languages a fenced block is tried as, in this order.
enum class CodeLanguage : std::uint8_t { Rust, Python, TypeScript, JavaScript, Go };

// Whether a text parses as a language with at least one top-level definition.
class CodeParser {
 public:
  virtual ~CodeParser() = default;
  virtual bool has_symbols(std::string_view text, CodeLanguage language) const = 0;
};
// The source-code outline's parse (gax_ast): a text counts when its outline has a symbol. Its
// time limit is measured on `clock`; without one only its size limit holds.
const CodeParser& source_code_parser();

// Words separated by Unicode white space, times 1.3, truncated.
std::uint64_t estimate_prompt_tokens(std::string_view prompt);
TaskComplexity assess_complexity(std::string_view prompt, const CodeParser& parser = source_code_parser());
// With the source-code parse bounded on the caller's clock.
TaskComplexity assess_complexity(std::string_view prompt, const gax_base::Clock& clock);
// code for Code, reasoning for Complex, generate otherwise.
std::vector<ModelCapability> required_capabilities(TaskComplexity c);

}  // namespace gax_inference
