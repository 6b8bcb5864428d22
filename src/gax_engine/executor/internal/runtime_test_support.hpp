// A scripted host tool executor and helpers that drive the runtime in tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_json/json.hpp"

namespace gax_engine::executor::runtime_testing {

// One scripted answer of a host tool.
struct Reply {
  // late: waits until the call is cancelled (a time limit), then answers anyway, like a tool that
  // cannot be cut short.
  enum class Kind { value, fail, terminal, throw_error, hang, unknown_tool, late };
  Kind kind = Kind::value;
  gax_json::Value value;
  std::string message;
  ValueMap state_changes;

  static Reply ok(gax_json::Value v) { return {Kind::value, std::move(v), {}, {}}; }
  static Reply fail(std::string m) { return {Kind::fail, nullptr, std::move(m), {}}; }
  static Reply terminal(std::string m) { return {Kind::terminal, nullptr, std::move(m), {}}; }
  static Reply throws(std::string m) { return {Kind::throw_error, nullptr, std::move(m), {}}; }
  static Reply hang() { return {Kind::hang, nullptr, {}, {}}; }
  static Reply unknown() { return {Kind::unknown_tool, nullptr, {}, {}}; }
  static Reply with_changes(gax_json::Value v, ValueMap changes) {
    return {Kind::value, std::move(v), {}, std::move(changes)};
  }
  static Reply late(gax_json::Value v, ValueMap changes = {}) {
    return {Kind::late, std::move(v), {}, std::move(changes)};
  }
};

// Answers each tool by its script: the n-th call gets the n-th reply, the last one repeating. A
// tool without a script answers "unknown tool".
class FakeExecutor : public ToolExecutor {
 public:
  std::map<std::string, std::vector<Reply>> script;

  struct Call {
    std::string tool;
    std::uint32_t attempt;
    std::string action_id;
    std::string params;  // the parameters handed over, as compact JSON
  };
  // Called at the start of every call, outside the executor's lock (e.g. to cancel a run).
  std::function<void(const Call&)> on_call;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t calls_of(const std::string& tool) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.tool == tool;
    return n;
  }

  Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
    (void)params;
    co_return std::unexpected("unknown tool: " + tool);
  }

  Task<std::expected<ToolExecution, gax_ir::ToolFailure>> execute_classified(std::string tool, Value params,
                                                                             ToolCallContext ctx) override {
    Reply reply;
    Call call;
    {
      std::lock_guard lock(mutex_);
      std::size_t n = 0;
      for (const auto& c : calls_) n += c.tool == tool;
      calls_.push_back({tool, ctx.attempt, ctx.action_id, gax_json::to_string(params)});
      call = calls_.back();
      auto it = script.find(tool);
      if (it == script.end() || it->second.empty()) {
        reply = Reply::unknown();
      } else {
        reply = it->second[std::min(n, it->second.size() - 1)];
      }
    }
    if (on_call) on_call(call);
    switch (reply.kind) {
      case Reply::Kind::late: try { co_await gax_async::sleep_for(std::chrono::hours(1));
        } catch (const boost::system::system_error&) {
          // Cancelled: answer all the same, as a call that cannot be stopped does.
        }
        co_return ToolExecution{std::move(reply.value), std::move(reply.state_changes)};
      case Reply::Kind::value: co_return ToolExecution{std::move(reply.value), std::move(reply.state_changes)};
      case Reply::Kind::fail: co_return std::unexpected(gax_ir::ToolFailure{reply.message, false});
      case Reply::Kind::terminal: co_return std::unexpected(gax_ir::ToolFailure{reply.message, true});
      case Reply::Kind::throw_error: throw std::runtime_error(reply.message);
      case Reply::Kind::hang: co_await gax_async::sleep_for(std::chrono::hours(1)); break;
      case Reply::Kind::unknown_tool: break;
    }
    co_return std::unexpected(gax_ir::ToolFailure{"unknown tool: " + tool, false});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

inline gax_ir::ActionProposal proposal_from(std::string_view json) {
  auto p = gax_json::from_str<gax_ir::ActionProposal>(json);
  if (!p) throw std::runtime_error("bad test proposal: " + std::string(json));
  return *p;
}

template <class T>
T run(gax_async::Task<T> t) {
  return gax_async::block_on(std::move(t));
}

// Registers every tool the proposal names (as an embedder does), then runs it.
inline gax_ir::ProposalResult execute(const std::shared_ptr<Runtime>& rt, const gax_ir::ActionProposal& p) {
  for (const auto& a : p.actions) {
    if (a.tool) run(rt->register_tool(*a.tool));
  }
  return rt->execute_blocking(p);
}

// The kinds of the events held by the runtime's log, in order; for one action when given.
inline std::vector<std::string> event_kinds(const Runtime& rt, std::optional<std::string> action_id = std::nullopt) {
  auto guard = rt.log->lock.lock_blocking();
  std::vector<std::string> out;
  for (const auto& e : rt.log->value.events()) {
    if (action_id && e.action_id != action_id) continue;
    out.emplace_back(gax_eventlog::event_kind_name(e.kind));
  }
  return out;
}

inline std::vector<gax_eventlog::Event> events_of(const Runtime& rt, gax_eventlog::EventKind kind) {
  auto guard = rt.log->lock.lock_blocking();
  std::vector<gax_eventlog::Event> out;
  for (const auto& e : rt.log->value.events()) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

inline const gax_ir::ActionResult& result_of(const gax_ir::ProposalResult& r, std::string_view id) {
  for (const auto& a : r.results) {
    if (a.action_id == id) return a;
  }
  throw std::runtime_error("no result for " + std::string(id));
}

}  // namespace gax_engine::executor::runtime_testing
