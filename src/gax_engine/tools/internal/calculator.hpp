// Arithmetic expression evaluator behind the `calculate` tool.
//
// Grammar (lowest precedence first):
//   expr    := or
//   or      := and ( "||" and )*
//   and     := cmp ( "&&" cmp )*
//   cmp     := sum ( ("==" | "!=" | "<" | "<=" | ">" | ">=") sum )*
//   sum     := product ( ("+" | "-") product )*
//   product := unary ( ("*" | "/" | "%") unary )*
//   unary   := ("-" | "+" | "!")* power
//   power   := primary ( "^" unary )?          right-associative
//   primary := number | name | name "(" [expr ("," expr)*] ")" | "(" expr ")"
// Comparisons and logical operators give 1.0 or 0.0; "&&" and "||" short-circuit.
// Parsing and evaluation use explicit stacks, never native recursion, so any expression within
// kMaxExpressionBytes is safe on a small thread stack.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gax_engine::tools::calc {

inline constexpr std::size_t kMaxExpressionBytes = 4096;
inline constexpr int kMaxDepth = 32;

enum class ErrorKind : std::uint8_t {
  ParseError,               // text: what was wrong and where
  UnparsedTokensRemaining,  // text: the rest of the expression
  TooLong,
  TooDeep,
  Undefined,  // text: the name
  WrongArgs,  // text: "{function}: expected ..."
};

struct EvalError {
  ErrorKind kind;
  std::string text;  // empty for kinds without a text
  // Diagnostic form: the kind's name, plus ("text") for kinds that carry one.
  std::string display() const;
};

// Consulted for every name that is not a built-in function: a bare name is asked with no arguments.
// Answers a value, or nullopt to refuse (the name is then undefined).
using Namespace = std::function<std::optional<double>(std::string_view name, std::span<const double> args)>;

std::expected<double, EvalError> evaluate(std::string_view expression, const Namespace& names);

}  // namespace gax_engine::tools::calc
