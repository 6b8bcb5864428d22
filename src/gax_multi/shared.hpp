// What the agents of one coordination run share: the state store, event log,
// policy engine, coordination budget and optional concurrency control; the
// private world of an isolated agent; and the run's mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "gax_async/sync.hpp"
#include "gax_multi/budget.hpp"
#include "gax_multi/types.hpp"
#include "gax_verify/concurrency.hpp"

// Declared, not included: the runtime's and the channel's headers are heavy
// to parse, and most files that see these records only pass pointers along.
// A file that calls into them includes gax_engine/runtime.hpp or
// gax_async/channel.hpp itself.
namespace gax_base {
class Clock;
}
namespace gax_services {
class ProcessSpawner;
}
namespace gax_state {
class StateStore;
}
namespace gax_eventlog {
class EventLog;
}
namespace gax_policy {
class PolicyEngine;
}
namespace gax_async {
template <class T>
class Channel;
}
namespace gax_engine::executor {
class Runtime;
template <class T>
struct RwLocked;
template <class T>
struct MutexLocked;
using SharedEventLog = std::shared_ptr<MutexLocked<gax_eventlog::EventLog>>;
using SharedPolicyEngine = std::shared_ptr<RwLocked<gax_policy::PolicyEngine>>;
}  // namespace gax_engine::executor

namespace gax_multi {

using gax_engine::executor::Runtime;
using gax_engine::executor::SharedEventLog;
using gax_engine::executor::SharedPolicyEngine;

// The unit a mailbox channel carries. Nothing in the patterns sends one; the
// fields are free for runners that talk between agents.
struct Message {
  std::string from;
  std::string to;
  gax_json::Value payload;
  std::uint64_t sequence = 0;
};

// The per-run registry of agent channels.
class Mailbox {
 public:
  using Receiver = std::shared_ptr<gax_async::Channel<Message>>;

  explicit Mailbox(std::size_t capacity = 64) : capacity_(capacity) {}
  // A new bounded channel for `name`, replacing (and closing) one registered
  // earlier under that name.
  gax_async::Task<Receiver> register_agent(std::string name);
  // Removes and closes the channel of `name`, if any.
  gax_async::Task<void> unregister(std::string name);
  std::size_t capacity() const { return capacity_; }
  bool is_registered(const std::string& name) const;

 private:
  std::size_t capacity_;
  mutable gax_async::RwLock lock_;
  std::map<std::string, Receiver, std::less<>> senders_;
};

// Concurrency gating of one shared infrastructure: the logical clock that
// stamps isolated parallel agents and the gate policy of their batches.
struct ConcurrencyControl {
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  gax_verify::ConcurrencyGatePolicy policy{gax_verify::ConsistencyLevel::l0, gax_verify::ConsistencyLevel::l1};
};

// The private world of one isolated agent; its writes reach the parent's
// store only through merge_to_parent().
class AgentContext {
 public:
  // The agent's store and log stamp with `clock`.
  AgentContext(std::string agent_name, std::shared_ptr<gax_state::StateStore> parent_state,
               std::shared_ptr<gax_base::Clock> clock);
  // Copies every key of the agent's store into the parent, the agent's name
  // as action id. Events are not merged.
  void merge_to_parent() const;

  std::string agent_name;
  std::shared_ptr<gax_state::StateStore> state;
  SharedEventLog event_log;
  std::shared_ptr<gax_state::StateStore> parent_state;
};

// One per coordination run. Copies share the same objects.
struct SharedInfra {
  std::shared_ptr<gax_state::StateStore> state;
  SharedEventLog event_log;
  SharedPolicyEngine policies;
  std::shared_ptr<CoordinationBudget> budget;
  std::shared_ptr<ConcurrencyControl> concurrency;  // null: no gating
  // Stamps the state, the events and the agents' runtimes, and times the agents.
  std::shared_ptr<gax_base::Clock> clock;
  // What the agents' runtimes start their substrate's commands with.
  std::shared_ptr<gax_services::ProcessSpawner> processes;

  // Fresh state, log and policy engine on `clock`, a budget without limits, no gating; the
  // runtimes it makes start commands through `processes`.
  static SharedInfra make(std::shared_ptr<gax_base::Clock> clock,
                          std::shared_ptr<gax_services::ProcessSpawner> processes);
  // A new budget holding `limits`, counters at 0.
  SharedInfra with_budget(BudgetLimits limits) &&;
  SharedInfra with_concurrency_gating() &&;

  std::shared_ptr<Runtime> make_runtime() const;
  std::pair<std::shared_ptr<Runtime>, std::shared_ptr<AgentContext>> make_isolated_runtime(
      std::string agent_name) const;

  std::optional<BudgetError> begin_agent() const { return budget->try_begin_agent(); }
  void record_output(const AgentOutput& output) const { budget->record(output); }
  // record_output plus one "inference_metered" event, when the output has usage.
  gax_async::Task<void> record_output_metered(const AgentOutput& output) const;
};

}  // namespace gax_multi
