// Construction of the runtime, its tool registry, its attachments, the ToolExecutor defaults and
// the execution entry.
#include "gax_engine/runtime.hpp"

#include <fmt/format.h>

#include "gax_engine/cache.hpp"
#include "gax_engine/executor/internal/admission.hpp"
#include "gax_engine/executor/internal/diagnostics.hpp"
#include "gax_engine/executor/internal/taint.hpp"
#include "gax_engine/internal/capabilities.hpp"
#include "gax_engine/internal/rate_limit.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_engine/tools/internal/tool_handles.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/trajectory.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_policy/policy.hpp"
#include "gax_state/state_store.hpp"

namespace gax_engine::executor {

// ----- ToolExecutor defaults ---------------------------------------------------------------------

// Every parameter of these coroutines is named: the compiler mishandles unnamed coroutine
// parameters.
Task<std::expected<Value, std::string>> ToolExecutor::execute_with_action(std::string tool, Value params,
                                                                          std::string action_id) {
  (void)action_id;
  co_return co_await execute(std::move(tool), std::move(params));
}

Task<std::expected<Value, std::string>> ToolExecutor::execute_with_action_in_session(
    std::string tool, Value params, std::string action_id, std::optional<std::uint64_t> timeout_ms,
    std::optional<std::string> session_id, std::uint32_t attempt) {
  (void)timeout_ms;
  (void)session_id;
  (void)attempt;
  co_return co_await execute_with_action(std::move(tool), std::move(params), std::move(action_id));
}

Task<std::expected<ToolExecution, std::string>> ToolExecutor::execute_with_action_state_in_session(
    std::string tool, Value params, std::string action_id, std::optional<std::uint64_t> timeout_ms,
    std::optional<std::string> session_id, std::uint32_t attempt, ValueMap expected_effects) {
  (void)expected_effects;
  auto r = co_await execute_with_action_in_session(std::move(tool), std::move(params), std::move(action_id), timeout_ms,
                                                   std::move(session_id), attempt);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ToolExecution::output_only(std::move(*r));
}

Task<std::expected<ToolExecution, gax_ir::ToolFailure>> ToolExecutor::execute_classified(std::string tool, Value params,
                                                                                         ToolCallContext context) {
  auto r = co_await execute_with_action_state_in_session(
      std::move(tool), std::move(params), std::move(context.action_id), context.timeout_ms,
      std::move(context.session_id), context.attempt, std::move(context.expected_effects));
  if (!r) co_return std::unexpected(gax_ir::ToolFailure::from_text(r.error()));
  co_return std::move(*r);
}

Task<std::expected<ChunkReceiver, std::string>> ToolExecutor::execute_stream(std::string tool, Value params,
                                                                             std::string action_id) {
  (void)params;
  (void)action_id;
  co_return std::unexpected(
      fmt::format("tool '{}': this executor does not support streaming/long-running invocation", tool));
}

// ----- Construction ------------------------------------------------------------------------------

Runtime::Runtime(Private, std::shared_ptr<gax_state::StateStore> state_store, SharedEventLog event_log,
                 SharedPolicyEngine default_policies, std::shared_ptr<gax_base::Clock> clock_in,
                 std::shared_ptr<gax_services::ProcessSpawner> processes_in)
    : clock(std::move(clock_in)),
      processes(std::move(processes_in)),
      state(std::move(state_store)),
      tool_schemas(std::make_shared<RwLocked<ToolSchemaMap>>()),
      policies(std::move(default_policies)),
      session_policies(std::make_shared<RwLocked<std::map<std::string, SharedPolicyEngine, std::less<>>>>()),
      log(std::move(event_log)),
      rate_limiter(rate_limit::RateLimiter::create(clock)),
      result_cache(cache::ResultCache::create(clock)),
      read_ledgers(std::make_shared<tools::SessionReadLedgers>()),
      registry(std::make_shared<RwLocked<ToolEntryMap>>()),
      tool_handles(tools::ToolHandleRegistry::create(clock)) {
  substrate.value = std::make_shared<substrate::LocalSubstrate>(processes);
}

Runtime::~Runtime() = default;

std::shared_ptr<Runtime> Runtime::create(std::shared_ptr<gax_base::Clock> clock,
                                         std::shared_ptr<gax_services::ProcessSpawner> processes) {
  auto state = gax_state::StateStore::create(clock);
  auto log = std::make_shared<MutexLocked<gax_eventlog::EventLog>>(clock);
  return with_shared(std::move(state), std::move(log), std::make_shared<RwLocked<gax_policy::PolicyEngine>>(),
                     std::move(clock), std::move(processes));
}

std::shared_ptr<Runtime> Runtime::with_shared(std::shared_ptr<gax_state::StateStore> state_store,
                                              SharedEventLog event_log, SharedPolicyEngine default_policies,
                                              std::shared_ptr<gax_base::Clock> clock,
                                              std::shared_ptr<gax_services::ProcessSpawner> processes) {
  return std::make_shared<Runtime>(Private{}, std::move(state_store), std::move(event_log), std::move(default_policies),
                                   std::move(clock), std::move(processes));
}

Runtime& Runtime::with_executor(std::shared_ptr<ToolExecutor> exec) {
  if (auto guard = executor.lock.try_guard()) {
    executor.value = std::move(exec);
  }
  return *this;
}

Task<void> Runtime::set_executor(std::shared_ptr<ToolExecutor> exec) {
  auto guard = co_await executor.lock.lock();
  executor.value = std::move(exec);
}

Task<void> Runtime::register_tool(std::string name) {
  auto schema = gax_ir::ToolSchema::with_name(std::move(name));
  auto r = co_await register_tool_schema(std::move(schema));
  (void)r;  // the default schema has neither a lifetime nor a limit, so it cannot be refused
}

Task<std::expected<void, std::string>> Runtime::register_tool_schema(gax_ir::ToolSchema schema) {
  // Refuse a limit that cannot work before anything of the schema is installed.
  if (schema.rate_limit) {
    auto ok = rate_limit::validate_rate_limit(*schema.rate_limit);
    if (!ok) co_return std::unexpected(fmt::format("tool '{}': {}", schema.name, ok.error()));
  }
  if (schema.cache_ttl_secs) co_await result_cache->enable_caching(schema.name, *schema.cache_ttl_secs);
  if (schema.rate_limit) {
    auto set =
        co_await rate_limiter->set_limit(schema.name, schema.rate_limit->max_calls, schema.rate_limit->interval_secs);
    if (!set) co_return std::unexpected(fmt::format("tool '{}': {}", schema.name, set.error()));
  }
  auto guard = co_await tool_schemas->lock.write();
  std::string name = schema.name;
  tool_schemas->value.insert_or_assign(std::move(name), std::move(schema));
  co_return std::expected<void, std::string>{};
}

Task<void> Runtime::register_tool_entry(ToolEntry entry) {
  auto guard = co_await registry->lock.write();
  std::string name = entry.name;
  registry->value.insert_or_assign(std::move(name), std::move(entry));
}

Task<SharedPolicyEngine> Runtime::open_session(std::string session_id) {
  auto guard = co_await session_policies->lock.write();
  auto it = session_policies->value.find(session_id);
  if (it != session_policies->value.end()) co_return it->second;
  auto engine = std::make_shared<RwLocked<gax_policy::PolicyEngine>>();
  session_policies->value.emplace(std::move(session_id), engine);
  co_return engine;
}

// ----- Attachments -------------------------------------------------------------------------------

Runtime& Runtime::with_message_sink(std::shared_ptr<MessageSink> sink) {
  message_sink = std::move(sink);
  return *this;
}

Runtime& Runtime::with_inference(std::shared_ptr<InferenceHandle> engine) {
  inference = std::move(engine);
  return *this;
}

Runtime& Runtime::with_learning(std::shared_ptr<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>> engine) {
  roderor = std::move(engine);
  learning = roderor != nullptr;
  return *this;
}

Runtime& Runtime::with_trajectories(std::shared_ptr<gax_memory::trajectory::TrajectoryStore> store) {
  trajectories = std::move(store);
  return *this;
}

Runtime& Runtime::with_replanner(std::shared_ptr<Replanner> r) {
  if (auto guard = replanner.lock.try_guard()) replanner.value = std::move(r);
  return *this;
}

Task<void> Runtime::set_replan_config(ReplanConfig config) {
  auto guard = co_await replan_config.lock.write();
  replan_config.value = config;
}

Task<void> Runtime::set_cost_budget(std::optional<CostBudget> budget) {
  auto guard = co_await cost_budget.lock.write();
  cost_budget.value = budget;
}

Task<void> Runtime::set_capabilities(std::shared_ptr<const capabilities::CapabilitySet> caps) {
  auto guard = co_await capabilities.lock.write();
  capabilities.value = std::move(caps);
}

Task<void> Runtime::set_strict_transactions(bool on) {
  auto guard = co_await strict_transactions.lock.write();
  strict_transactions.value = on;
}

Task<std::expected<void, std::string>> Runtime::set_harness(
    std::optional<gax_evolution::harness_evolution::HarnessConfig> h) {
  if (h && h->max_retries > kMaxActionRetries) {
    co_return std::unexpected(fmt::format("harness max_retries {} exceeds the limit of {} retries per action",
                                          h->max_retries, kMaxActionRetries));
  }
  auto guard = co_await harness.lock.write();
  harness.value = std::move(h);
  co_return std::expected<void, std::string>{};
}

Task<void> Runtime::set_taint_ledger(std::shared_ptr<TaintLedger> ledger) {
  auto guard = co_await taint.lock.write();
  taint.value = std::move(ledger);
}

Task<void> Runtime::set_approvals(std::shared_ptr<gax_policy::permission::ApprovalLedger> ledger) {
  auto guard = co_await approvals.lock.write();
  approvals.value = std::move(ledger);
}

Task<void> Runtime::set_idempotency_journal(std::optional<std::filesystem::path> path) {
  auto guard = co_await idempotency_journal.lock.write();
  idempotency_journal.value = std::move(path);
}

Task<void> Runtime::add_admission_gate(std::shared_ptr<AdmissionGate> gate) {
  auto guard = co_await admission_gates.lock.write();
  admission_gates.value.push_back(std::move(gate));
}

// ----- Execution entry ---------------------------------------------------------------------------

Task<gax_ir::ProposalResult> Runtime::execute(const gax_ir::ActionProposal& proposal) {
  gax_async::CancellationToken token;
  co_return co_await execute_with_cancel(proposal, std::move(token));
}

Task<gax_ir::ProposalResult> Runtime::execute_with_cancel(const gax_ir::ActionProposal& proposal,
                                                          gax_async::CancellationToken token) {
  // The run's diagnostic span encloses the wait for the lock as well.
  LogSpan span;
  if (diagnostics::info_enabled()) {
    span = diagnostics::open_span(
        nullptr, "proposal.execute",
        fmt::format("proposal_id={} action_count={}", diagnostics::field(proposal.id), proposal.actions.size()));
    span.opened = clock->monotonic_now();
  }
  // Proposal runs over one state store take turns, in arrival order.
  auto guard = co_await state->lock_proposal_execution();
  auto result = co_await run_proposal(proposal, std::nullopt, std::nullopt, std::nullopt, std::move(token), &span);
  guard.unlock();
  if (span.active()) {
    const double elapsed_ms = std::chrono::duration<double, std::milli>(clock->monotonic_now() - span.opened).count();
    diagnostics::record(span, fmt::format("proposal finished elapsed_ms={:.3f}", elapsed_ms));
  }
  co_return result;
}

gax_ir::ProposalResult Runtime::execute_blocking(const gax_ir::ActionProposal& proposal) {
  auto self = shared_from_this();
  // Run on the calling thread, which waits anyway: only what the run spawns goes to the workers.
  // drive_here returns only once the run has finished, so the caller's proposal outlives it: no copy.
  auto run = [](std::shared_ptr<Runtime> rt, const gax_ir::ActionProposal* p) -> Task<gax_ir::ProposalResult> {
    co_return co_await rt->execute(*p);
  };
  return gax_async::drive_here(run(std::move(self), &proposal));
}

}  // namespace gax_engine::executor
