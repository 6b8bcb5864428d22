#include "gax_engine/tools/internal/calculator.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_engine::tools::calc {
namespace {

enum class Tok : std::uint8_t {
  Number,
  Name,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  LParen,
  RParen,
  Comma,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
  End,
};

struct Token {
  Tok kind;
  std::size_t pos;
  std::string_view text;
  double number = 0;
};

EvalError parse_error(std::string text) { return {ErrorKind::ParseError, std::move(text)}; }

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::expected<std::vector<Token>, EvalError> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto add = [&](Tok k, std::size_t len) {
    out.push_back({k, i, s.substr(i, len)});
    i += len;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      std::size_t j = i;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_digit(s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && is_digit(s[k])) {
          while (k < s.size() && is_digit(s[k])) ++k;
          j = k;
        }
      }
      const std::string_view text = s.substr(i, j - i);
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc::result_out_of_range) {
        // Too large becomes infinity, too small zero, as reading a float literal does.
        const auto e = text.find_first_of("eE");
        value = (e != std::string_view::npos && text.substr(e).find('-') != std::string_view::npos) ? 0.0 : HUGE_VAL;
      } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::unexpected(
            parse_error("invalid number '" + std::string(text) + "' at offset " + std::to_string(i)));
      }
      out.push_back({Tok::Number, i, text, value});
      i = j;
      continue;
    }
    if (is_name_start(c)) {
      std::size_t j = i + 1;
      while (j < s.size() && (is_name_start(s[j]) || is_digit(s[j]))) ++j;
      add(Tok::Name, j - i);
      continue;
    }
    const char n = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c) {
      case '+': add(Tok::Plus, 1); continue;
      case '-': add(Tok::Minus, 1); continue;
      case '*': add(Tok::Star, 1); continue;
      case '/': add(Tok::Slash, 1); continue;
      case '%': add(Tok::Percent, 1); continue;
      case '^': add(Tok::Caret, 1); continue;
      case '(': add(Tok::LParen, 1); continue;
      case ')': add(Tok::RParen, 1); continue;
      case ',': add(Tok::Comma, 1); continue;
      case '<': add(n == '=' ? Tok::Le : Tok::Lt, n == '=' ? 2 : 1); continue;
      case '>': add(n == '=' ? Tok::Ge : Tok::Gt, n == '=' ? 2 : 1); continue;
      case '!': add(n == '=' ? Tok::Ne : Tok::Not, n == '=' ? 2 : 1); continue;
      case '=':
        if (n == '=') {
          add(Tok::Eq, 2);
          continue;
        }
        break;
      case '&':
        if (n == '&') {
          add(Tok::And, 2);
          continue;
        }
        break;
      case '|':
        if (n == '|') {
          add(Tok::Or, 2);
          continue;
        }
        break;
      default: break;
    }
    // Report the whole (possibly multi-byte) character.
    const std::size_t len = static_cast<std::size_t>(std::abs(gax_base::utf8_sequence_length(s, i)));
    return std::unexpected(
        parse_error("unexpected character '" + std::string(s.substr(i, len)) + "' at offset " + std::to_string(i)));
  }
  out.push_back({Tok::End, s.size(), {}});
  return out;
}

// The expression is compiled to postfix code by an operator-precedence parser with explicit
// stacks and run on an explicit value stack: neither parsing nor evaluation recurses, so "-"
// repeated 4,000 times, a chain "1+1+...+1" of the full length limit or 32 levels of parentheses
// need no more native stack than "1".
enum class Code : std::uint8_t {
  Push,  // number
  Load,  // name without arguments
  Call,  // name with `count` arguments from the stack
  Neg,
  Pos,
  Not,
  Add,
  Sub,
  Mul,
  Div,
  Rem,
  Pow,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  AndJump,  // a false left side leaves 0 and jumps to `count`, past the right side
  OrJump,   // a true left side leaves 1 and jumps to `count`
  Truth,    // the right side of "&&" / "||" as 1 or 0
};

struct Instr {
  Code code;
  double number = 0;
  std::string_view name{};
  std::size_t count = 0;
};

using Program = std::vector<Instr>;

class Parser {
 public:
  explicit Parser(std::vector<Token> toks, std::string_view src) : toks_(std::move(toks)), src_(src) {}

  std::expected<Program, EvalError> parse_all() {
    contexts_.push_back(Context{Context::Top});
    State state = State::Operand;
    for (;;) {
      std::expected<State, EvalError> step;
      switch (state) {
        case State::Operand: step = operand(); break;
        case State::AfterPrimary: step = after_primary(); break;
        case State::AfterUnary: step = after_unary(); break;
        case State::Done: return std::move(code_);
      }
      if (!step) return std::unexpected(step.error());
      state = *step;
    }
  }

 private:
  enum class State : std::uint8_t {
    Operand,       // a unary operand is expected: prefix operators, then a primary
    AfterPrimary,  // a primary was emitted: "^" continues the chain, anything else ends it
    AfterUnary,    // a whole unary operand was emitted: a binary operator, or the end of the context
    Done,
  };

  struct PendingOp {
    Code code;
    int precedence;
    std::size_t jump = 0;  // the AndJump / OrJump to point past the right side
  };

  // One expression being parsed: the whole input, a parenthesised one, or a call's argument.
  struct Context {
    enum Kind : std::uint8_t { Top, Paren, Call } kind;
    std::string_view name{};  // of the call
    std::size_t argc = 0;
    std::vector<PendingOp> ops{};            // binary operators waiting for their right side
    std::vector<std::vector<Code>> chain{};  // prefix operators of each operand of "a ^ b ^ ..."
  };

  const Token& peek() const { return toks_[at_]; }
  const Token& next() { return toks_[at_++]; }
  void emit(Code c) { code_.push_back(Instr{c}); }
  Context& ctx() { return contexts_.back(); }

  EvalError unexpected_here() const {
    const Token& t = peek();
    if (t.kind == Tok::End) return parse_error("unexpected end of expression");
    return parse_error("unexpected token '" + std::string(t.text) + "' at offset " + std::to_string(t.pos));
  }

  std::expected<void, EvalError> enter() {
    if (++depth_ > kMaxDepth) return std::unexpected(EvalError{ErrorKind::TooDeep, {}});
    return {};
  }

  // Binary operators and their precedence, loosest first; all associate to the left.
  static std::optional<PendingOp> binary_op(Tok t) {
    switch (t) {
      case Tok::Or: return PendingOp{Code::OrJump, 1};
      case Tok::And: return PendingOp{Code::AndJump, 2};
      case Tok::Eq: return PendingOp{Code::Eq, 3};
      case Tok::Ne: return PendingOp{Code::Ne, 3};
      case Tok::Lt: return PendingOp{Code::Lt, 3};
      case Tok::Le: return PendingOp{Code::Le, 3};
      case Tok::Gt: return PendingOp{Code::Gt, 3};
      case Tok::Ge: return PendingOp{Code::Ge, 3};
      case Tok::Plus: return PendingOp{Code::Add, 4};
      case Tok::Minus: return PendingOp{Code::Sub, 4};
      case Tok::Star: return PendingOp{Code::Mul, 5};
      case Tok::Slash: return PendingOp{Code::Div, 5};
      case Tok::Percent: return PendingOp{Code::Rem, 5};
      default: return std::nullopt;
    }
  }

  // The operator's right side is complete.
  void finish(const PendingOp& op) {
    if (op.code == Code::AndJump || op.code == Code::OrJump) {
      emit(Code::Truth);
      code_[op.jump].count = code_.size();
    } else {
      emit(op.code);
    }
  }

  // Prefix operators of one operand, outermost first.
  std::vector<Code> prefix_ops() {
    std::vector<Code> ops;
    for (;;) {
      const Tok k = peek().kind;
      if (k == Tok::Minus)
        ops.push_back(Code::Neg);
      else if (k == Tok::Plus)
        ops.push_back(Code::Pos);
      else if (k == Tok::Not)
        ops.push_back(Code::Not);
      else
        return ops;
      next();
    }
  }

  // Innermost first, so the operator nearest the operand acts first.
  void emit_prefix(const std::vector<Code>& ops) {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) emit(*it);
  }

  std::expected<State, EvalError> operand() {
    ctx().chain.push_back(prefix_ops());
    const Token& t = peek();
    if (t.kind == Tok::Number) {
      code_.push_back(Instr{Code::Push, t.number});
      next();
      return State::AfterPrimary;
    }
    if (t.kind == Tok::LParen) {
      next();
      if (auto d = enter(); !d) return std::unexpected(d.error());
      contexts_.push_back(Context{Context::Paren});
      return State::Operand;
    }
    if (t.kind == Tok::Name) {
      const std::string_view name = t.text;
      next();
      if (peek().kind != Tok::LParen) {
        code_.push_back(Instr{Code::Load, 0, name});
        return State::AfterPrimary;
      }
      next();
      if (auto d = enter(); !d) return std::unexpected(d.error());
      if (peek().kind == Tok::RParen) {
        next();
        --depth_;
        code_.push_back(Instr{Code::Call, 0, name, 0});
        return State::AfterPrimary;
      }
      contexts_.push_back(Context{Context::Call, name});
      return State::Operand;
    }
    return std::unexpected(unexpected_here());
  }

  // A chain "-a ^ -b ^ c" means -(a ^ -(b ^ c)). Its operands were emitted in order; the powers and
  // the prefix operators of all but the first operand fold from the right, and the first operand's
  // prefix operators act last.
  std::expected<State, EvalError> after_primary() {
    if (peek().kind == Tok::Caret) {
      next();
      return State::Operand;
    }
    auto& chain = ctx().chain;
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
      emit_prefix(chain[i]);
      emit(Code::Pow);
    }
    emit_prefix(chain.front());
    chain.clear();
    return State::AfterUnary;
  }

  std::expected<State, EvalError> after_unary() {
    auto& c = ctx();
    if (auto op = binary_op(peek().kind)) {
      while (!c.ops.empty() && c.ops.back().precedence >= op->precedence) {
        finish(c.ops.back());
        c.ops.pop_back();
      }
      next();
      if (op->code == Code::AndJump || op->code == Code::OrJump) {
        op->jump = code_.size();
        emit(op->code);
      }
      c.ops.push_back(*op);
      return State::Operand;
    }
    // The context's expression ends here.
    while (!c.ops.empty()) {
      finish(c.ops.back());
      c.ops.pop_back();
    }
    switch (c.kind) {
      case Context::Top:
        if (peek().kind != Tok::End)
          return std::unexpected(EvalError{ErrorKind::UnparsedTokensRemaining, std::string(src_.substr(peek().pos))});
        return State::Done;
      case Context::Paren:
        if (peek().kind != Tok::RParen) return std::unexpected(unexpected_here());
        next();
        --depth_;
        contexts_.pop_back();
        return State::AfterPrimary;
      case Context::Call:
        ++c.argc;
        if (peek().kind == Tok::Comma) {
          next();
          return State::Operand;
        }
        if (peek().kind != Tok::RParen) return std::unexpected(unexpected_here());
        next();
        --depth_;
        code_.push_back(Instr{Code::Call, 0, c.name, c.argc});
        contexts_.pop_back();
        return State::AfterPrimary;
    }
    return std::unexpected(parse_error("internal: bad context"));
  }

  std::vector<Token> toks_;
  std::string_view src_;
  std::size_t at_ = 0;
  int depth_ = 0;
  std::vector<Context> contexts_;
  Program code_;
};

EvalError wrong_args(std::string_view name, std::string_view what) {
  return {ErrorKind::WrongArgs, std::string(name) + ": expected " + std::string(what)};
}

std::optional<double (*)(double)> unary_function(std::string_view name) {
  struct Entry {
    std::string_view name;
    double (*fn)(double);
  };
  static const Entry kTable[] = {
      {"int", [](double x) { return std::trunc(x); }},
      {"ceil", [](double x) { return std::ceil(x); }},
      {"floor", [](double x) { return std::floor(x); }},
      {"abs", [](double x) { return std::fabs(x); }},
      {"sign", [](double x) { return std::isnan(x) ? x
                                     : x > 0       ? 1.0
                                     : x < 0       ? -1.0
                                                   : 0.0; }},
      {"sin", [](double x) { return std::sin(x); }},
      {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},
      {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},
      {"atan", [](double x) { return std::atan(x); }},
      {"sinh", [](double x) { return std::sinh(x); }},
      {"cosh", [](double x) { return std::cosh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},
      {"asinh", [](double x) { return std::asinh(x); }},
      {"acosh", [](double x) { return std::acosh(x); }},
      {"atanh", [](double x) { return std::atanh(x); }},
  };
  for (const auto& e : kTable)
    if (e.name == name) return e.fn;
  return std::nullopt;
}

// nullopt: not a built-in function, so the namespace decides.
std::optional<std::expected<double, EvalError>> call_builtin(std::string_view name, std::span<const double> a) {
  if (auto fn = unary_function(name)) {
    if (a.size() != 1) return std::unexpected(wrong_args(name, "one arg"));
    return (*fn)(a[0]);
  }
  if (name == "log") {
    if (a.size() == 1) return std::log10(a[0]);
    if (a.size() == 2) return std::log(a[1]) / std::log(a[0]);
    return std::unexpected(wrong_args(name, "one or two args"));
  }
  if (name == "round") {
    if (a.size() == 1) return std::round(a[0]);
    if (a.size() == 2) return std::round(a[1] / a[0]) * a[0];
    return std::unexpected(wrong_args(name, "one or two args"));
  }
  if (name == "min" || name == "max") {
    if (a.empty()) return std::unexpected(wrong_args(name, "at least one arg"));
    double acc = a[0];
    for (double x : a.subspan(1)) acc = name == "min" ? std::fmin(acc, x) : std::fmax(acc, x);
    return acc;
  }
  if (name == "e" || name == "pi") {
    if (!a.empty()) return std::unexpected(wrong_args(name, "no args"));
    return name == "e" ? std::numbers::e : std::numbers::pi;
  }
  return std::nullopt;
}

double truth(double x) { return x != 0.0 ? 1.0 : 0.0; }

std::expected<double, EvalError> lookup(const Namespace& names, std::string_view name, std::span<const double> args) {
  if (names) {
    if (auto v = names(name, args)) return *v;
  }
  return std::unexpected(EvalError{ErrorKind::Undefined, std::string(name)});
}

// Runs the program left to right, so errors surface in the order the expression names them and
// the skipped side of "&&" / "||" is never evaluated.
std::expected<double, EvalError> run(const Program& code, const Namespace& names) {
  std::vector<double> stack;
  auto pop = [&stack] {
    const double v = stack.back();
    stack.pop_back();
    return v;
  };
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const Instr& in = code[pc];
    switch (in.code) {
      case Code::Push: stack.push_back(in.number); continue;
      case Code::Load: {
        auto v = lookup(names, in.name, {});
        if (!v) return v;
        stack.push_back(*v);
        continue;
      }
      case Code::Call: {
        const std::span<const double> args(stack.data() + (stack.size() - in.count), in.count);
        std::expected<double, EvalError> v;
        if (auto r = call_builtin(in.name, args))
          v = std::move(*r);
        else
          v = lookup(names, in.name, args);
        if (!v) return v;
        stack.resize(stack.size() - in.count);
        stack.push_back(*v);
        continue;
      }
      case Code::Neg: stack.back() = -stack.back(); continue;
      case Code::Pos: continue;
      case Code::Not: stack.back() = stack.back() == 0.0 ? 1.0 : 0.0; continue;
      case Code::AndJump:
        if (stack.back() == 0.0) {
          stack.back() = 0.0;
          pc = in.count - 1;
        } else {
          stack.pop_back();
        }
        continue;
      case Code::OrJump:
        if (stack.back() != 0.0) {
          stack.back() = 1.0;
          pc = in.count - 1;
        } else {
          stack.pop_back();
        }
        continue;
      case Code::Truth: stack.back() = truth(stack.back()); continue;
      default: break;
    }
    const double y = pop();
    const double x = stack.back();
    double& out = stack.back();
    switch (in.code) {
      case Code::Add: out = x + y; break;
      case Code::Sub: out = x - y; break;
      case Code::Mul: out = x * y; break;
      case Code::Div: out = x / y; break;
      case Code::Rem: out = std::fmod(x, y); break;
      case Code::Pow: out = std::pow(x, y); break;
      case Code::Eq: out = x == y ? 1.0 : 0.0; break;
      case Code::Ne: out = x != y ? 1.0 : 0.0; break;
      case Code::Lt: out = x < y ? 1.0 : 0.0; break;
      case Code::Le: out = x <= y ? 1.0 : 0.0; break;
      case Code::Gt: out = x > y ? 1.0 : 0.0; break;
      case Code::Ge: out = x >= y ? 1.0 : 0.0; break;
      default: return std::unexpected(parse_error("internal: bad operator"));
    }
  }
  if (stack.size() != 1) return std::unexpected(parse_error("internal: unbalanced program"));
  return stack.back();
}

}  // namespace

std::string EvalError::display() const {
  switch (kind) {
    case ErrorKind::ParseError: return "ParseError(" + gax_base::debug_quoted(text) + ")";
    case ErrorKind::UnparsedTokensRemaining: return "UnparsedTokensRemaining(" + gax_base::debug_quoted(text) + ")";
    case ErrorKind::TooLong: return "TooLong";
    case ErrorKind::TooDeep: return "TooDeep";
    case ErrorKind::Undefined: return "Undefined(" + gax_base::debug_quoted(text) + ")";
    case ErrorKind::WrongArgs: return "WrongArgs(" + gax_base::debug_quoted(text) + ")";
  }
  return "Unknown";
}

std::expected<double, EvalError> evaluate(std::string_view expression, const Namespace& names) {
  if (expression.size() > kMaxExpressionBytes) return std::unexpected(EvalError{ErrorKind::TooLong, {}});
  auto toks = tokenize(expression);
  if (!toks) return std::unexpected(toks.error());
  Parser parser(std::move(*toks), expression);
  auto program = parser.parse_all();
  if (!program) return std::unexpected(program.error());
  return run(*program, names);
}

}  // namespace gax_engine::tools::calc
