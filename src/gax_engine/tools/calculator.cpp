#include "gax_engine/tools/calculator.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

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

std::string quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out;
}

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
      case '+':
        add(Tok::Plus, 1);
        continue;
      case '-':
        add(Tok::Minus, 1);
        continue;
      case '*':
        add(Tok::Star, 1);
        continue;
      case '/':
        add(Tok::Slash, 1);
        continue;
      case '%':
        add(Tok::Percent, 1);
        continue;
      case '^':
        add(Tok::Caret, 1);
        continue;
      case '(':
        add(Tok::LParen, 1);
        continue;
      case ')':
        add(Tok::RParen, 1);
        continue;
      case ',':
        add(Tok::Comma, 1);
        continue;
      case '<':
        add(n == '=' ? Tok::Le : Tok::Lt, n == '=' ? 2 : 1);
        continue;
      case '>':
        add(n == '=' ? Tok::Ge : Tok::Gt, n == '=' ? 2 : 1);
        continue;
      case '!':
        add(n == '=' ? Tok::Ne : Tok::Not, n == '=' ? 2 : 1);
        continue;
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
      default:
        break;
    }
    // Report the whole (possibly multi-byte) character.
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    return std::unexpected(
        parse_error("unexpected character '" + std::string(s.substr(i, len)) + "' at offset " + std::to_string(i)));
  }
  out.push_back({Tok::End, s.size(), {}});
  return out;
}

struct Node;
using NodePtr = std::unique_ptr<Node>;

enum class Op : std::uint8_t {
  Number,
  Name,
  Call,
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
  And,
  Or,
};

struct Node {
  Op op;
  double number = 0;
  std::string_view name;
  std::vector<NodePtr> kids;
};

NodePtr leaf(Op op) {
  auto n = std::make_unique<Node>();
  n->op = op;
  return n;
}

NodePtr binary(Op op, NodePtr a, NodePtr b) {
  auto n = leaf(op);
  n->kids.push_back(std::move(a));
  n->kids.push_back(std::move(b));
  return n;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> toks, std::string_view src) : toks_(std::move(toks)), src_(src) {}

  std::expected<NodePtr, EvalError> parse_all() {
    auto e = parse_or();
    if (!e) return e;
    if (peek().kind != Tok::End)
      return std::unexpected(EvalError{ErrorKind::UnparsedTokensRemaining, std::string(src_.substr(peek().pos))});
    return e;
  }

 private:
  const Token& peek() const { return toks_[at_]; }
  const Token& next() { return toks_[at_++]; }

  EvalError unexpected_here() const {
    const Token& t = peek();
    if (t.kind == Tok::End) return parse_error("unexpected end of expression");
    return parse_error("unexpected token '" + std::string(t.text) + "' at offset " + std::to_string(t.pos));
  }

  template <class Sub>
  std::expected<NodePtr, EvalError> left_assoc(Sub sub, std::initializer_list<std::pair<Tok, Op>> ops) {
    auto lhs = (this->*sub)();
    if (!lhs) return lhs;
    for (;;) {
      std::optional<Op> op;
      for (auto [t, o] : ops)
        if (peek().kind == t) op = o;
      if (!op) return lhs;
      next();
      auto rhs = (this->*sub)();
      if (!rhs) return rhs;
      lhs = binary(*op, std::move(*lhs), std::move(*rhs));
    }
  }

  std::expected<NodePtr, EvalError> parse_or() { return left_assoc(&Parser::parse_and, {{Tok::Or, Op::Or}}); }
  std::expected<NodePtr, EvalError> parse_and() { return left_assoc(&Parser::parse_cmp, {{Tok::And, Op::And}}); }
  std::expected<NodePtr, EvalError> parse_cmp() {
    return left_assoc(&Parser::parse_sum, {{Tok::Eq, Op::Eq},
                                           {Tok::Ne, Op::Ne},
                                           {Tok::Lt, Op::Lt},
                                           {Tok::Le, Op::Le},
                                           {Tok::Gt, Op::Gt},
                                           {Tok::Ge, Op::Ge}});
  }
  std::expected<NodePtr, EvalError> parse_sum() {
    return left_assoc(&Parser::parse_product, {{Tok::Plus, Op::Add}, {Tok::Minus, Op::Sub}});
  }
  std::expected<NodePtr, EvalError> parse_product() {
    return left_assoc(&Parser::parse_unary, {{Tok::Star, Op::Mul}, {Tok::Slash, Op::Div}, {Tok::Percent, Op::Rem}});
  }

  // Prefix operators of one operand, innermost last.
  std::vector<Op> prefix_ops() {
    std::vector<Op> ops;
    for (;;) {
      const Tok k = peek().kind;
      if (k == Tok::Minus)
        ops.push_back(Op::Neg);
      else if (k == Tok::Plus)
        ops.push_back(Op::Pos);
      else if (k == Tok::Not)
        ops.push_back(Op::Not);
      else
        return ops;
      next();
    }
  }

  static NodePtr apply_prefix(const std::vector<Op>& ops, NodePtr operand) {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      auto n = leaf(*it);
      n->kids.push_back(std::move(operand));
      operand = std::move(n);
    }
    return operand;
  }

  // unary and power together, without recursing per operator: a chain "-a ^ -b ^ c" is
  // collected as (prefix ops, primary) pairs and folded from the right.
  std::expected<NodePtr, EvalError> parse_unary() {
    std::vector<std::pair<std::vector<Op>, NodePtr>> chain;
    for (;;) {
      auto ops = prefix_ops();
      auto p = parse_primary();
      if (!p) return p;
      chain.emplace_back(std::move(ops), std::move(*p));
      if (peek().kind != Tok::Caret) break;
      next();
    }
    NodePtr acc = std::move(chain.back().second);
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
      acc = apply_prefix(chain[i].first, std::move(acc));
      acc = binary(Op::Pow, std::move(chain[i - 1].second), std::move(acc));
    }
    return apply_prefix(chain.front().first, std::move(acc));
  }

  std::expected<void, EvalError> enter() {
    if (++depth_ > kMaxDepth) return std::unexpected(EvalError{ErrorKind::TooDeep, {}});
    return {};
  }

  std::expected<NodePtr, EvalError> parse_primary() {
    const Token& t = peek();
    if (t.kind == Tok::Number) {
      auto n = leaf(Op::Number);
      n->number = t.number;
      next();
      return n;
    }
    if (t.kind == Tok::LParen) {
      next();
      if (auto d = enter(); !d) return std::unexpected(d.error());
      auto inner = parse_or();
      if (!inner) return inner;
      if (peek().kind != Tok::RParen) return std::unexpected(unexpected_here());
      next();
      --depth_;
      return inner;
    }
    if (t.kind == Tok::Name) {
      const std::string_view name = t.text;
      next();
      if (peek().kind != Tok::LParen) {
        auto n = leaf(Op::Name);
        n->name = name;
        return n;
      }
      next();
      if (auto d = enter(); !d) return std::unexpected(d.error());
      auto call = leaf(Op::Call);
      call->name = name;
      if (peek().kind != Tok::RParen) {
        for (;;) {
          auto arg = parse_or();
          if (!arg) return arg;
          call->kids.push_back(std::move(*arg));
          if (peek().kind == Tok::Comma) {
            next();
            continue;
          }
          break;
        }
      }
      if (peek().kind != Tok::RParen) return std::unexpected(unexpected_here());
      next();
      --depth_;
      return call;
    }
    return std::unexpected(unexpected_here());
  }

  std::vector<Token> toks_;
  std::string_view src_;
  std::size_t at_ = 0;
  int depth_ = 0;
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

class Evaluator {
 public:
  explicit Evaluator(const Namespace& names) : names_(names) {}

  std::expected<double, EvalError> eval(const Node& n) {
    switch (n.op) {
      case Op::Number:
        return n.number;
      case Op::Name:
        return lookup(n.name, {});
      case Op::Call: {
        std::vector<double> args;
        for (const auto& k : n.kids) {
          auto v = eval(*k);
          if (!v) return v;
          args.push_back(*v);
        }
        if (auto r = call_builtin(n.name, args)) return *r;
        return lookup(n.name, args);
      }
      case Op::Neg:
      case Op::Pos:
      case Op::Not: {
        auto v = eval(*n.kids[0]);
        if (!v) return v;
        if (n.op == Op::Neg) return -*v;
        if (n.op == Op::Not) return *v == 0.0 ? 1.0 : 0.0;
        return *v;
      }
      case Op::And:
      case Op::Or: {
        auto a = eval(*n.kids[0]);
        if (!a) return a;
        const bool truth = *a != 0.0;
        if (n.op == Op::And && !truth) return 0.0;
        if (n.op == Op::Or && truth) return 1.0;
        auto b = eval(*n.kids[1]);
        if (!b) return b;
        return *b != 0.0 ? 1.0 : 0.0;
      }
      default:
        break;
    }
    auto a = eval(*n.kids[0]);
    if (!a) return a;
    auto b = eval(*n.kids[1]);
    if (!b) return b;
    const double x = *a, y = *b;
    switch (n.op) {
      case Op::Add:
        return x + y;
      case Op::Sub:
        return x - y;
      case Op::Mul:
        return x * y;
      case Op::Div:
        return x / y;
      case Op::Rem:
        return std::fmod(x, y);
      case Op::Pow:
        return std::pow(x, y);
      case Op::Eq:
        return x == y ? 1.0 : 0.0;
      case Op::Ne:
        return x != y ? 1.0 : 0.0;
      case Op::Lt:
        return x < y ? 1.0 : 0.0;
      case Op::Le:
        return x <= y ? 1.0 : 0.0;
      case Op::Gt:
        return x > y ? 1.0 : 0.0;
      case Op::Ge:
        return x >= y ? 1.0 : 0.0;
      default:
        return std::unexpected(parse_error("internal: bad operator"));
    }
  }

 private:
  std::expected<double, EvalError> lookup(std::string_view name, std::span<const double> args) {
    if (names_) {
      if (auto v = names_(name, args)) return *v;
    }
    return std::unexpected(EvalError{ErrorKind::Undefined, std::string(name)});
  }

  const Namespace& names_;
};

}  // namespace

std::string EvalError::display() const {
  switch (kind) {
    case ErrorKind::ParseError:
      return "ParseError(\"" + quote(text) + "\")";
    case ErrorKind::UnparsedTokensRemaining:
      return "UnparsedTokensRemaining(\"" + quote(text) + "\")";
    case ErrorKind::TooLong:
      return "TooLong";
    case ErrorKind::TooDeep:
      return "TooDeep";
    case ErrorKind::Undefined:
      return "Undefined(\"" + quote(text) + "\")";
    case ErrorKind::WrongArgs:
      return "WrongArgs(\"" + quote(text) + "\")";
  }
  return "Unknown";
}

std::expected<double, EvalError> evaluate(std::string_view expression, const Namespace& names) {
  if (expression.size() > kMaxExpressionBytes) return std::unexpected(EvalError{ErrorKind::TooLong, {}});
  auto toks = tokenize(expression);
  if (!toks) return std::unexpected(toks.error());
  Parser parser(std::move(*toks), expression);
  auto tree = parser.parse_all();
  if (!tree) return std::unexpected(tree.error());
  return Evaluator(names).eval(**tree);
}

}  // namespace gax_engine::tools::calc
