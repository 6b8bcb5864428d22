#include "gax_engine/tools/internal/calculator.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <string>
#include <vector>

namespace gax_engine::tools::calc {
namespace {

std::optional<double> no_names(std::string_view, std::span<const double>) { return std::nullopt; }

std::optional<double> xy_names(std::string_view name, std::span<const double> args) {
  if (name == "x" && args.empty()) return 10.0;
  if (name == "twice" && args.size() == 1) return 2 * args[0];
  return std::nullopt;
}

struct ValueCase {
  const char* expr;
  double want;
};

TEST(CalculatorEvaluate, ArithmeticFollowsPrecedenceAndAssociativity) {
  const ValueCase cases[] = {
      {"2+2", 4},         {"1 + 2 * 3", 7},    {"(1 + 2) * 3", 9},
      {"10 - 4 - 3", 3},  {"100 / 10 / 5", 2}, {"7 % 4", 3},
      {"2 ^ 3 ^ 2", 512}, {"-2 ^ 2", -4},      {"2 ^ -1", 0.5},
      {"--3", 3},         {"+4", 4},           {"1.5e2 + .5", 150.5},
      {"3 < 4", 1},       {"3 >= 4", 0},       {"2 == 2 && 1 != 2", 1},
      {"0 || 0", 0},      {"!0", 1},           {"!5", 0},
      {"1 + 2 < 4", 1},   {"1 < 2 == 1", 1},   {"2 * -3", -6},
      {" 42 ", 42},
  };
  for (const auto& c : cases) {
    auto r = evaluate(c.expr, no_names);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().display();
    EXPECT_DOUBLE_EQ(*r, c.want) << c.expr;
  }
}

TEST(CalculatorEvaluate, BuiltinFunctions) {
  const ValueCase cases[] = {
      {"int(-2.7)", -2},   {"ceil(1.2)", 2},
      {"floor(-1.2)", -2}, {"abs(-3)", 3},
      {"sign(-8)", -1},    {"sign(0)", 0},
      {"log(1000)", 3},    {"log(2, 8)", 3},
      {"round(2.5)", 3},   {"round(0.5, 1.3)", 1.5},
      {"min(3, 1, 2)", 1}, {"max(3)", 3},
      {"sin(0)", 0},       {"cos(0)", 1},
      {"atanh(0)", 0},     {"pi()", M_PI},
      {"e()", M_E},        {"max(1, min(5, 2)) * 2", 4},
  };
  for (const auto& c : cases) {
    auto r = evaluate(c.expr, no_names);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().display();
    EXPECT_DOUBLE_EQ(*r, c.want) << c.expr;
  }
}

TEST(CalculatorEvaluate, NamespaceAnswersOtherNamesAndBareNames) {
  EXPECT_EQ(evaluate("x * twice(3)", xy_names).value(), 60.0);
  // Built-in functions win over the namespace; a bare built-in name is asked of the namespace.
  EXPECT_EQ(evaluate("twice(1, 2)", xy_names).error().display(), "Undefined(\"twice\")");
  EXPECT_EQ(evaluate("sin", xy_names).error().display(), "Undefined(\"sin\")");
  // Short-circuit: the right side is never evaluated.
  EXPECT_EQ(evaluate("0 && nope", xy_names).value(), 0.0);
  EXPECT_EQ(evaluate("1 || nope", xy_names).value(), 1.0);
}

TEST(CalculatorEvaluate, NonFiniteValuesAreValuesNotErrors) {
  EXPECT_TRUE(std::isinf(evaluate("1/0", no_names).value()));
  EXPECT_TRUE(std::isnan(evaluate("0/0", no_names).value()));
  EXPECT_TRUE(std::isinf(evaluate("1e999", no_names).value()));
}

struct ErrorCase {
  std::string expr;
  std::string want;
};

TEST(CalculatorEvaluate, ErrorsCarryKindAndText) {
  const ErrorCase cases[] = {
      {"x + 1", "Undefined(\"x\")"},
      {"sin(1, 2)", "WrongArgs(\"sin: expected one arg\")"},
      {"log()", "WrongArgs(\"log: expected one or two args\")"},
      {"round(1,2,3)", "WrongArgs(\"round: expected one or two args\")"},
      {"min()", "WrongArgs(\"min: expected at least one arg\")"},
      {"pi(1)", "WrongArgs(\"pi: expected no args\")"},
      {"", "ParseError(\"unexpected end of expression\")"},
      {"1 +", "ParseError(\"unexpected end of expression\")"},
      {"(1", "ParseError(\"unexpected end of expression\")"},
      {"1 + )", "ParseError(\"unexpected token ')' at offset 4\")"},
      {"2 $ 3", "ParseError(\"unexpected character '$' at offset 2\")"},
      {"1 = 2", "ParseError(\"unexpected character '=' at offset 2\")"},
      {"2 3", "UnparsedTokensRemaining(\"3\")"},
      {"(1)) + 4", "UnparsedTokensRemaining(\") + 4\")"},
      {"sin(1,)", "ParseError(\"unexpected token ')' at offset 6\")"},
  };
  for (const auto& c : cases) {
    auto r = evaluate(c.expr, no_names);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error().display(), c.want) << c.expr;
  }
}

TEST(CalculatorEvaluate, LengthLimitIs4096Bytes) {
  std::string at_limit = "1";
  while (at_limit.size() < kMaxExpressionBytes) at_limit += "+1";
  at_limit.resize(kMaxExpressionBytes);  // "1+1+...+1" of odd length ends on a digit
  if (at_limit.back() == '+') at_limit.back() = ' ';
  ASSERT_TRUE(evaluate(at_limit, no_names).has_value());
  EXPECT_EQ(evaluate(at_limit + "1", no_names).error().display(), "TooLong");
}

TEST(CalculatorEvaluate, NestingLimitIs32Levels) {
  auto nested = [](int n, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_EQ(evaluate(nested(32, "(", ")"), no_names).value(), 1.0);
  EXPECT_EQ(evaluate(nested(33, "(", ")"), no_names).error().display(), "TooDeep");
  EXPECT_EQ(evaluate(nested(33, "abs(", ")"), no_names).error().display(), "TooDeep");
  // Long flat chains are not nesting.
  std::string chain = "1";
  for (int i = 0; i < 500; ++i) chain += "^1";
  EXPECT_EQ(evaluate(chain, no_names).value(), 1.0);
  EXPECT_EQ(evaluate(std::string(2000, '-') + "1", no_names).value(), 1.0);
}

// Runs fn on a thread with a 256 KiB stack, a size a deep recursion per operator overflows.
template <class F>
void on_small_stack(F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat_to_limit(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  while (s.size() + unit.size() + tail.size() <= kMaxExpressionBytes) s += unit;
  return s + tail;
}

TEST(CalculatorEvaluate, AnyExpressionWithinTheLengthLimitRunsOnASmallStack) {
  struct Case {
    std::string expr;
    std::string want;  // the value, or the error's display form
  };
  std::string nested_32, nested_33;
  for (int i = 0; i < 32; ++i) nested_32 += "(-";
  nested_32 += "1" + std::string(32, ')');
  for (int i = 0; i < 33; ++i) nested_33 += i % 2 ? "abs(" : "(-";
  nested_33 += "1" + std::string(33, ')');
  std::vector<Case> cases = {
      {std::string(4095, '-') + "1", "-1"},
      {std::string(4094, '-') + "1", "1"},
      {std::string(4095, '!') + "0", "1"},
      {repeat_to_limit("1", "+1", ""), "2048"},
      {repeat_to_limit("1", "*1", ""), "1"},
      {repeat_to_limit("1", "^1", ""), "1"},
      {repeat_to_limit("2", "^-1", ""), "0.5"},
      {repeat_to_limit("1", "<1", ""), "0"},
      {repeat_to_limit("1", "&&1", ""), "1"},
      {repeat_to_limit("0", "||0", ""), "0"},
      {repeat_to_limit("1", "||x", ""), "1"},
      {repeat_to_limit("max(1", ",-1", ")"), "1"},
      {repeat_to_limit("1", "+-1", "+x"), "Undefined(\"x\")"},
      {nested_32, "1"},
      {nested_33, "TooDeep"},
  };
  // A long chain inside 32 levels of nesting: 4,031 minus signs.
  std::string deep(32, '(');
  deep += repeat_to_limit("", "-", "1");
  deep.resize(kMaxExpressionBytes - 32);
  deep.back() = '1';
  deep += std::string(32, ')');
  cases.push_back({deep, "-1"});

  std::vector<std::string> got(cases.size());
  on_small_stack([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto r = evaluate(cases[i].expr, no_names);
      if (r) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", *r);
        got[i] = buf;
      } else {
        got[i] = r.error().display();
      }
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_LE(cases[i].expr.size(), kMaxExpressionBytes) << i;
    EXPECT_EQ(got[i], cases[i].want) << cases[i].expr.substr(0, 40);
  }
}

}  // namespace
}  // namespace gax_engine::tools::calc
