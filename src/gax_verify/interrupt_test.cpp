// Long analyses stop at the installed check instead of running to the end.
#include "gax_ir/interrupt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gax_verify/concurrency.hpp"
#include "gax_verify/internal/test_util.hpp"
#include "gax_verify/montecarlo.hpp"
#include "gax_verify/transaction.hpp"
#include "gax_verify/verify.hpp"

namespace gax_verify {
namespace {

// Writers of one key with no declared order: quadratic conflicts, long enough to need many checks.
// Through expected effects they are ordered one after another (verify still lists every pair);
// through write sets alone nothing orders them (the transaction check lists every pair).
gax_ir::ActionProposal unordered_writers(int n, bool effects = true) {
  std::string text = "[";
  for (int i = 0; i < n; ++i)
    text += std::string(i ? "," : "") + R"({"id":"w)" + std::to_string(i) + R"(","type":"tool_call","tool":"t",)" +
            (effects ? R"("expected_effects":{"k":1}})" : R"("write_set":["k"]})");
  return testing::proposal(text + "]");
}

struct Counter {
  int calls = 0;
  int stop_at = 0;  // 0: never
  static bool check(void* ctx) {
    auto* c = static_cast<Counter*>(ctx);
    ++c->calls;
    return c->stop_at != 0 && c->calls >= c->stop_at;
  }
};

TEST(Interrupt, LongAnalysesStopAtTheCheck) {
  const auto p = unordered_writers(600);
  const auto w = unordered_writers(600, false);
  std::vector<AgentOp> ops(3000);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ops[i].id = "o" + std::to_string(i);
    ops[i].write_set = {"k"};
    ops[i].read_at = 0;
    ops[i].commit_at = 10;
  }
  const std::vector<std::pair<const char*, std::function<void()>>> analyses = {
      {"verify", [&] { verify(p, nullptr, nullptr, 100); }},
      {"verify_report_json", [&] { (void)verify_report_json(verify(p, nullptr, nullptr, 100)); }},
      {"verify_report_text", [&] { (void)verify_report_text(p, nullptr, nullptr, nullptr, 100); }},
      {"transaction", [&] { (void)check_transaction(w, {}, nullptr); }},
      {"analyze", [&] { (void)analyze(ops); }},
      {"monte_carlo",
       [&] {
         (void)simulate_monte_carlo(p, nullptr, {}, nullptr, MonteCarloConfig{100, 1, 0.5, 0});
       }},
  };
  for (const auto& [name, run] : analyses) {
    Counter c{0, 2};
    gax_ir::InterruptScope scope(&Counter::check, &c);
    EXPECT_THROW(run(), gax_ir::Interrupted) << name;
    EXPECT_EQ(c.calls, 2) << name;
  }
  // A check that never says stop is consulted and changes nothing.
  Counter never;
  {
    gax_ir::InterruptScope scope(&Counter::check, &never);
    EXPECT_EQ(verify(p, nullptr, nullptr, 100).conflicts.size(), 600u * 599u / 2);
  }
  EXPECT_GT(never.calls, 100);
}

TEST(Interrupt, ScopesNestAndRestore) {
  Counter outer{0, 1}, inner{0, 0};
  const auto p = unordered_writers(200);
  gax_ir::InterruptScope a(&Counter::check, &outer);
  {
    gax_ir::InterruptScope b(&Counter::check, &inner);
    EXPECT_NO_THROW(verify(p, nullptr, nullptr, 100));
    EXPECT_GT(inner.calls, 0);
    EXPECT_EQ(outer.calls, 0);
  }
  EXPECT_THROW(verify(p, nullptr, nullptr, 100), gax_ir::Interrupted);
}

}  // namespace
}  // namespace gax_verify
