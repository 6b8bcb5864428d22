#include "gax_multi/shared.hpp"

#include "gax_async/channel.hpp"
#include "gax_base/clock.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_multi/runner.hpp"
#include "gax_policy/policy.hpp"
#include "gax_state/state_store.hpp"

namespace gax_multi {

using gax_engine::executor::MutexLocked;
using gax_engine::executor::RwLocked;

namespace {
SharedEventLog event_log_on(std::shared_ptr<gax_base::Clock> clock) {
  return std::make_shared<MutexLocked<gax_eventlog::EventLog>>(std::move(clock));
}
}  // namespace

gax_async::Task<AgentResult> AgentRunner::run_in(const AgentSpec& spec, std::string task, std::shared_ptr<Runtime>,
                                                 std::shared_ptr<Mailbox>) {
  co_return co_await run(spec, std::move(task));
}

// ----- Mailbox -------------------------------------------------------------------------------------

gax_async::Task<Mailbox::Receiver> Mailbox::register_agent(std::string name) {
  auto channel = std::make_shared<gax_async::Channel<Message>>(capacity_);
  Receiver old;
  {
    auto guard = co_await lock_.write();
    auto& slot = senders_[std::move(name)];
    old = std::exchange(slot, channel);
  }
  if (old) old->close();
  co_return channel;
}

gax_async::Task<void> Mailbox::unregister(std::string name) {
  Receiver old;
  {
    auto guard = co_await lock_.write();
    auto it = senders_.find(name);
    if (it == senders_.end()) co_return;
    old = std::move(it->second);
    senders_.erase(it);
  }
  old->close();
}

bool Mailbox::is_registered(const std::string& name) const {
  auto guard = lock_.read_blocking();
  return senders_.contains(name);
}

// ----- AgentContext --------------------------------------------------------------------------------

AgentContext::AgentContext(std::string name, std::shared_ptr<gax_state::StateStore> parent,
                           std::shared_ptr<gax_base::Clock> clock)
    : agent_name(std::move(name)),
      state(gax_state::StateStore::create(clock)),
      event_log(event_log_on(clock)),
      parent_state(std::move(parent)) {}

void AgentContext::merge_to_parent() const {
  for (const auto& key : state->keys()) {
    if (auto v = state->get(key)) (void)parent_state->set(key, std::move(*v), agent_name);
  }
}

// ----- SharedInfra ---------------------------------------------------------------------------------

SharedInfra SharedInfra::make(std::shared_ptr<gax_base::Clock> clock,
                              std::shared_ptr<gax_services::ProcessSpawner> processes) {
  SharedInfra s;
  s.state = gax_state::StateStore::create(clock);
  s.event_log = event_log_on(clock);
  s.policies = std::make_shared<RwLocked<gax_policy::PolicyEngine>>();
  s.budget = std::make_shared<CoordinationBudget>();
  s.clock = std::move(clock);
  s.processes = std::move(processes);
  return s;
}

SharedInfra SharedInfra::with_budget(BudgetLimits limits) && {
  budget = std::make_shared<CoordinationBudget>(std::move(limits));
  return std::move(*this);
}

SharedInfra SharedInfra::with_concurrency_gating() && {
  concurrency = std::make_shared<ConcurrencyControl>();
  return std::move(*this);
}

std::shared_ptr<Runtime> SharedInfra::make_runtime() const {
  return Runtime::with_shared(state, event_log, policies, clock, processes);
}

std::pair<std::shared_ptr<Runtime>, std::shared_ptr<AgentContext>> SharedInfra::make_isolated_runtime(
    std::string agent_name) const {
  auto ctx = std::make_shared<AgentContext>(std::move(agent_name), state, clock);
  auto rt = Runtime::with_shared(ctx->state, ctx->event_log, policies, clock, processes);
  return {std::move(rt), std::move(ctx)};
}

gax_async::Task<void> SharedInfra::record_output_metered(const AgentOutput& output) const {
  if (!output.tokens) co_return;
  record_output(output);
  gax_eventlog::EventData data;
  data["agent"] = gax_json::Value(output.name);
  if (!output.tools_used.empty()) {
    std::string tools;
    for (const auto& t : output.tools_used) {
      if (!tools.empty()) tools += ',';
      tools += t;
    }
    data["tools"] = gax_json::Value(tools);
  }
  gax_eventlog::EventUsage usage{output.duration_ms, output.tokens->input_tokens, output.tokens->output_tokens,
                                 output.tokens->cost_usd};
  auto guard = co_await event_log->lock.lock();
  event_log->value.append_metered(gax_eventlog::EventKind::inference_metered, std::nullopt, std::nullopt,
                                  std::move(data), usage);
}

}  // namespace gax_multi
