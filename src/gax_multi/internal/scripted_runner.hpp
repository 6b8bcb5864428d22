// A runner for tests: answers from a script by agent and round, records
// every call in order, and counts the calls in flight.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_multi/runner.hpp"

namespace gax_multi::testing {

struct Call {
  std::string agent;
  std::string task;
  std::string system_prompt;
  AgentSpec spec;
};

inline AgentOutput reply(std::string name, std::string answer) {
  AgentOutput o;
  o.name = std::move(name);
  o.answer = std::move(answer);
  o.turns = 1;
  return o;
}

inline AgentOutput with_tokens(AgentOutput o, std::uint64_t in, std::uint64_t out, double cost) {
  o.tokens = TokenAccounting{in, out, cost, std::nullopt};
  return o;
}

class ScriptedRunner : public AgentRunner {
 public:
  // (spec, task, round of this agent counted from 0) -> result. Default: the
  // answer "{name}:{round}".
  using Script = std::function<AgentResult(const AgentSpec&, const std::string&, int)>;
  explicit ScriptedRunner(Script s = nullptr) : script_(std::move(s)) {}

  // Each call waits until `n` calls are in flight at once (or every expected
  // call has started), which only a fan-out of at least n can satisfy.
  void hold_until_in_flight(int n, int total) {
    hold_ = n;
    total_ = total;
  }

  gax_async::Task<AgentResult> run(const AgentSpec& spec, std::string task) override {
    int round;
    {
      std::lock_guard g(m_);
      round = rounds_[spec.name]++;
      calls_.push_back(Call{spec.name, task, spec.system_prompt, spec});
    }
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    const int started = ++started_;
    if (hold_ > 0) {
      if (now >= hold_ || started >= total_) gate_.set();
      co_await gate_.wait();
    }
    AgentResult r =
        script_ ? script_(spec, task, round) : AgentResult(reply(spec.name, spec.name + ":" + std::to_string(round)));
    --in_flight_;
    co_return r;
  }

  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<std::string> agents_called() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.agent);
    return out;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  Script script_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::map<std::string, int> rounds_;
  std::atomic<int> in_flight_{0}, max_in_flight_{0}, started_{0};
  int hold_ = 0, total_ = 0;
  gax_async::Event gate_;
};

}  // namespace gax_multi::testing
