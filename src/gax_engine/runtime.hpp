// The action runtime: one value that owns or shares everything a proposal run needs (state,
// events, policies, tool declarations, caches, limits, the host's tool executor and optional
// attachments), the interfaces through which embedders plug tools, a replanner, a message sink
// and an inference engine into it, and the entry that runs a proposal to its ProposalResult.
//
// A runtime is built with Runtime::create() or Runtime::with_shared() and held through a
// shared_ptr: its locks cannot move, and every operation takes it by shared reference. Every
// member that can change after construction sits behind its own asynchronous lock.
//
// Calling from a plain thread (the Python module): gax_async::drive_here(rt->execute(proposal)),
// which runs the proposal on the calling thread (only what the run spawns, such as a concurrent
// level's pipelines, goes to the shared runtime's workers), or execute_blocking(), which does
// exactly that.
//
// How a run flows; each stage is named after its file under executor/:
//
//   execute, execute_with_cancel   runtime.cpp       diagnostic span; the store's proposal lock
//   └ run_proposal                 run_proposal.cpp  admission of the original, classification,
//     │                                              replanning, lineage
//     ├ check_candidate_form,      candidates.cpp    the checks every plan passes, the original
//     │ admit_candidate                              and each replan alike
//     ├ run_levels                 run_levels.cpp    proposal span, capability limit, snapshot,
//     │ │                                            levels (concurrent or sequential), skips,
//     │ │                                            cancellation, result order and cost
//     │ ├ run_action               run_action.cpp    action span, gates, idempotency cache, store
//     │ │ └ run_attempts           run_attempts.cpp  attempts, back-off, time limit, cancellation,
//     │ │   │                                        output validation, state effects, taint
//     │ │   └ dispatch             dispatch.cpp      state operations, result cache, rate limit,
//     │ │                                            built-in, host and agent tools
//     │ ├ finish_levels            rollback.cpp      commit, or roll back and report durability
//     │ └ learn_after_run          learning.cpp      traces, distillation, evolution
//     └ persist_trajectory         trajectory.cpp    one trajectory record per run
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/channel.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_evolution/harness_evolution.hpp"
#include "gax_inference_types/engine_handle.hpp"
#include "gax_ir/actions.hpp"
#include "gax_ir/tool_stream.hpp"
#include "gax_json/value.hpp"

namespace gax_state {
class StateStore;
}
namespace gax_eventlog {
class EventLog;
}
namespace gax_policy {
class PolicyEngine;
}
namespace gax_policy::permission {
class ApprovalLedger;
}
namespace gax_memory {
class RoderorEngine;
}
namespace gax_memory::inline trajectory {
class TrajectoryStore;
}
namespace gax_engine::substrate {
class Substrate;
}
namespace gax_services {
class ProcessSpawner;
}
namespace gax_engine::tools {
class SessionReadLedgers;
class ToolHandleRegistry;
struct OutboundMessage;
struct MessageReceipt;
}  // namespace gax_engine::tools
namespace gax_engine::cache {
class ResultCache;
}
namespace gax_engine::rate_limit {
class RateLimiter;
}
namespace gax_engine::capabilities {
struct CapabilitySet;
}

namespace gax_engine::executor {

using gax_async::Task;
using gax_ir::ValueMap;
using gax_json::Value;

// ----- Small lock wrappers -----------------------------------------------------------------------

// A value behind an asynchronous reader-writer lock.
template <class T>
struct RwLocked {
  mutable gax_async::RwLock lock;
  T value{};
};

// A value behind an asynchronous mutex.
template <class T>
struct MutexLocked {
  MutexLocked() = default;
  template <class A, class... More>
  explicit MutexLocked(A&& first, More&&... more) : value(std::forward<A>(first), std::forward<More>(more)...) {}
  mutable gax_async::Mutex lock;
  T value{};
};

using SharedEventLog = std::shared_ptr<MutexLocked<gax_eventlog::EventLog>>;
using SharedPolicyEngine = std::shared_ptr<RwLocked<gax_policy::PolicyEngine>>;

// ----- Caller context ----------------------------------------------------------------------------

// The optional caller context of one proposal run. Its tenant scopes state keys, snapshots,
// rollback, idempotency keys and the taint record.
struct RuntimeScope {
  std::optional<std::string> caller_id;
  std::optional<std::string> tenant_id;
  gax_json::Object claims;
};

// ----- Host tools --------------------------------------------------------------------------------

// The successful result of a host tool call: its output and the state writes it asks the runtime
// to apply for its action (checked against the action's declared effects and the capability set
// before anything is written).
struct ToolExecution {
  Value output;
  ValueMap state_changes;

  static ToolExecution output_only(Value output) { return ToolExecution{std::move(output), {}}; }
};

using ChunkReceiver = std::shared_ptr<gax_async::Channel<gax_ir::ToolStreamChunk>>;

// The context of one classified tool call.
struct ToolCallContext {
  std::string action_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> session_id;
  std::uint32_t attempt = 1;  // 1 for the first attempt
  ValueMap expected_effects;
  std::optional<Value> returns;  // the tool's declared return schema, when registered
  // The parameters as compact JSON, the same bytes as gax_json::to_string(params), when the
  // runtime has written them already (empty otherwise): an executor that hands text on uses it
  // instead of writing the parameters again.
  std::string params_json;
};

// How the runtime reaches tools supplied by its embedder. Every operation may be called
// concurrently from several tasks. The runtime itself calls only execute_classified (one-shot
// calls) and execute_stream (streaming and long-running calls); the other operations are the
// layered defaults an implementation may override at the level it needs.
//
// A host says that it has no tool of a name by a non-terminal failure whose message begins with
// "unknown tool"; the runtime then tries its built-in agent tools.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  virtual Task<std::expected<Value, std::string>> execute(std::string tool, Value params) = 0;
  // Default: execute(tool, params).
  virtual Task<std::expected<Value, std::string>> execute_with_action(std::string tool, Value params,
                                                                      std::string action_id);
  // Default: execute_with_action(tool, params, action_id).
  virtual Task<std::expected<Value, std::string>> execute_with_action_in_session(
      std::string tool, Value params, std::string action_id, std::optional<std::uint64_t> timeout_ms,
      std::optional<std::string> session_id, std::uint32_t attempt);
  // Default: the value of execute_with_action_in_session, wrapped by ToolExecution::output_only.
  virtual Task<std::expected<ToolExecution, std::string>> execute_with_action_state_in_session(
      std::string tool, Value params, std::string action_id, std::optional<std::uint64_t> timeout_ms,
      std::optional<std::string> session_id, std::uint32_t attempt, ValueMap expected_effects);
  // Default: execute_with_action_state_in_session, a failure text becoming a non-terminal failure.
  virtual Task<std::expected<ToolExecution, gax_ir::ToolFailure>> execute_classified(std::string tool, Value params,
                                                                                     ToolCallContext context);
  // Default: fails with "tool '{tool}': this executor does not support streaming/long-running
  // invocation".
  virtual Task<std::expected<ChunkReceiver, std::string>> execute_stream(std::string tool, Value params,
                                                                         std::string action_id);
  // True when every call of this executor runs on the thread that drives the run (as Python tools
  // do, between the steps of the thread waiting for the run). A concurrent level of a run driven on
  // its caller's thread then stays there: its pipelines sent to workers would only hand each call
  // back to that thread and wait for its answer, two wake-ups per action.
  virtual bool calls_on_caller_thread() const { return false; }
};

// The sink behind the built-in tool "messaging.send".
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual Task<std::expected<tools::MessageReceipt, std::string>> send(tools::OutboundMessage message) = 0;
};

// The slot of an inference engine is the model port (gax_inference_types::InferenceHandle). No
// engine is built in this module: a runtime without one treats the inference tool names as
// ordinary tool names. An engine answers its JSON tools ("infer", "embed", "classify",
// "transcribe", "synthesize") with a value or its error.
using gax_inference_types::InferenceHandle;

// ----- Settings ----------------------------------------------------------------------------------

struct ReplanConfig {
  std::uint64_t delay_ms = 0;     // pause before each replan request
  std::uint32_t max_replans = 0;  // 0: no replanning
  bool verify_before_execute = true;
  bool replan_on_rejected = false;  // a rejected result counts as a failure that can trigger replanning
};

// The optional execution budget of a run; every limit is optional.
struct CostBudget {
  std::optional<std::uint32_t> max_actions;
  std::optional<std::uint32_t> max_tool_calls;
  std::optional<double> max_duration_ms;
};

// The most retries an action may ask for. Together with the capped back-off wait this bounds how
// long one proposal can hold the store's execution lock.
inline constexpr std::uint32_t kMaxActionRetries = 100;
// The longest single back-off wait between two attempts.
inline constexpr std::uint64_t kMaxRetryWaitMs = 60'000;

// ----- Replanning --------------------------------------------------------------------------------

struct FailedActionSummary {
  std::string action_id;
  std::string error;
  std::optional<std::string> tool;
  gax_json::Object parameters;
};

struct ReplanContext {
  std::string proposal_id;
  std::string source;
  gax_json::Object context;
  std::uint64_t action_count = 0;
  std::vector<FailedActionSummary> failed_actions;
  std::vector<std::string> rolled_back_action_ids;
  std::map<std::string, Value> state;
  std::uint32_t attempt = 0;
  std::uint32_t remaining_replans = 0;
};

class Replanner {
 public:
  virtual ~Replanner() = default;
  virtual Task<std::expected<gax_ir::ActionProposal, std::string>> replan(ReplanContext context) = 0;
};

// ----- Tool registry -----------------------------------------------------------------------------

struct ToolEntry {
  std::string name;
  gax_ir::ToolSourceKind source = gax_ir::ToolSourceKind::user_defined;
};

using ToolSchemaMap = std::map<std::string, gax_ir::ToolSchema, std::less<>>;
using ToolEntryMap = std::map<std::string, ToolEntry, std::less<>>;

// A failure of one attempt as dispatch reports it: the tool failure, and the conditions that
// steer the run, carried as fields rather than read back from the message.
struct DispatchFailure {
  gax_ir::ToolFailure failure;
  // The tool acted but its output has no canonical JSON form: the run must abort and roll back.
  bool integrity_failure = false;
  // Set for failures the runtime made itself; host failures are classified from their text.
  std::optional<std::string> error_class;
};

// ----- Seams -------------------------------------------------------------------------------------

class TaintLedger;
class AdmissionGate;
struct ProposalIdentity;

// How durable the rollback at the end of a run was. Travels beside the results, so that control
// flow never depends on matching error texts a tool could write itself.
enum class RollbackDurability { not_rolled_back, rolled_back, failed_before_publication, directory_durability_unknown };

// One action's outcome: its result, the retries it took, and the conditions that steer the run.
struct ActionOutcome {
  gax_ir::ActionResult result;
  std::uint32_t retries = 0;
  // The output failed canonical-JSON validation after the tool ran: the run aborts and rolls back.
  bool integrity_failure = false;
  // The caller's token stopped the action before an attempt or a retry wait: nothing more of the
  // run starts.
  bool canceled = false;
};

// ----- One run's shared context ------------------------------------------------------------------

// A diagnostic span on the "gax_engine::executor" log target: the text its records carry as their
// context, e.g. "proposal.execute{proposal_id=p1 action_count=2}". Empty when INFO is off for the
// target; then nothing of it is formatted.
struct LogSpan {
  std::string context;
  std::chrono::steady_clock::time_point opened{};  // the runtime clock's monotonic time, set by the opener
  bool active() const { return !context.empty(); }
};

// What every action of one run shares. The referenced values live in the level runner's frame
// for the whole run.
struct ActionContext {
  const std::string& proposal_id;
  const std::string& trace_id;
  const std::optional<std::string>& parent_span_id;  // the proposal's event-log span
  const std::optional<std::string>& policy_session_id;
  const std::optional<RuntimeScope>& scope;
  // The caller's token, checked before every attempt and every retry wait; null: none.
  const gax_async::CancellationToken* token;
  const LogSpan& log_span;  // the proposal's diagnostic span
};

// ----- Idempotency map ---------------------------------------------------------------------------

// The most results the idempotency map keeps, as many as the result cache.
inline constexpr std::size_t kMaxIdempotencyEntries = 4096;

// The results of successful idempotent actions by idempotency key. It holds at most `capacity`
// entries: a store beyond that drops the entry stored longest ago (storing a key again makes it
// the newest), so a long-lived runtime's map stays bounded. A dropped entry only means the action
// runs again; the idempotency journal keeps its row.
class IdempotencyMap {
 public:
  explicit IdempotencyMap(std::size_t capacity = kMaxIdempotencyEntries);
  // The stored result, or null; valid until the map next changes.
  const gax_ir::ActionResult* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  void insert_or_assign(std::string key, gax_ir::ActionResult result);
  // True when an entry was removed.
  bool erase(const std::string& key);
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    gax_ir::ActionResult result;
    std::list<std::string>::iterator order;
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Slot> entries_;
  std::list<std::string> order_;  // keys, oldest store first
};

// ----- The runtime -------------------------------------------------------------------------------

// Pre-action state map: action id -> the values of the keys the action can touch, captured just
// before it ran.
using PreActionStateMap = std::map<std::string, std::map<std::string, Value>>;

// What a level run hands back to the proposal run.
struct LevelRunOutput {
  gax_ir::ProposalResult result;
  PreActionStateMap state_before;  // filled only when the runtime has a trajectory store
  bool aborted = false;
  bool canceled = false;  // the caller's token stopped the run
  RollbackDurability durability = RollbackDurability::not_rolled_back;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
  struct Private {};

 public:
  explicit Runtime(Private, std::shared_ptr<gax_state::StateStore> state, SharedEventLog log,
                   SharedPolicyEngine policies, std::shared_ptr<gax_base::Clock> clock,
                   std::shared_ptr<gax_services::ProcessSpawner> processes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A fresh runtime: its own empty state store (no journal), event log (no journal, no chain)
  // and policy engine (no rules); no executor and no attachments. Timestamps, cache lifetimes,
  // rate-limit refills and diagnostics read `clock`; the substrate's commands start through
  // `processes`.
  static std::shared_ptr<Runtime> create(std::shared_ptr<gax_base::Clock> clock,
                                         std::shared_ptr<gax_services::ProcessSpawner> processes);
  // A runtime over shared state, events and default policies; everything else its own.
  static std::shared_ptr<Runtime> with_shared(std::shared_ptr<gax_state::StateStore> state, SharedEventLog log,
                                              SharedPolicyEngine policies, std::shared_ptr<gax_base::Clock> clock,
                                              std::shared_ptr<gax_services::ProcessSpawner> processes);

  // Builder step: installs the executor when the slot is free at once (always so for a runtime
  // nobody else uses yet); otherwise leaves the runtime unchanged.
  Runtime& with_executor(std::shared_ptr<ToolExecutor> executor);
  Task<void> set_executor(std::shared_ptr<ToolExecutor> executor);

  // Registers a tool by name with the default schema (user_defined, no constraints).
  Task<void> register_tool(std::string name);
  // Installs a schema: its cache lifetime, then its rate limit, then the schema itself. A rate
  // limit that cannot work (max_calls 0, interval not a positive finite number) is refused with a
  // clear error and nothing is installed.
  Task<std::expected<void, std::string>> register_tool_schema(gax_ir::ToolSchema schema);
  // Registers the source kind of a tool (the attempt loop's tool provenance).
  Task<void> register_tool_entry(ToolEntry entry);

  // Runs a proposal under the state store's proposal-execution lock. Never fails: every refusal
  // or failure is data in the ProposalResult and the event log.
  Task<gax_ir::ProposalResult> execute(const gax_ir::ActionProposal& proposal);
  // The same with a caller-owned cancellation token (observed between dependency levels).
  Task<gax_ir::ProposalResult> execute_with_cancel(const gax_ir::ActionProposal& proposal,
                                                   gax_async::CancellationToken token);
  // For plain threads (refused on a runtime thread): blocks on execute() on the shared runtime.
  gax_ir::ProposalResult execute_blocking(const gax_ir::ActionProposal& proposal);

  // The proposal-level body; the caller holds the proposal-execution lock. `log_span`, when given,
  // is the diagnostic span the entry opened for the run.
  Task<gax_ir::ProposalResult> run_proposal(const gax_ir::ActionProposal& proposal,
                                            std::optional<std::string> policy_session_id,
                                            std::optional<std::string> authenticated_proposal_id,
                                            std::optional<RuntimeScope> scope, gax_async::CancellationToken token,
                                            const LogSpan* log_span = nullptr);

  // Runs one admitted proposal level by level. A given identity's JSON is moved into the
  // proposal_received event (copying a large proposal's tree cost more than the rest of the
  // run's start); its digest stays.
  Task<LevelRunOutput> run_levels(const gax_ir::ActionProposal& proposal, std::optional<std::string> policy_session_id,
                                  std::optional<RuntimeScope> scope, std::optional<gax_async::CancellationToken> token,
                                  ProposalIdentity* identity = nullptr, const LogSpan* log_span = nullptr);

  // One action through its pipeline (spans, gates, idempotency cache, attempts, result store).
  Task<ActionOutcome> run_action(const gax_ir::Action& action, const ActionContext& ctx);
  // The attempts of one admitted action.
  Task<ActionOutcome> run_attempts(const gax_ir::Action& action, const ActionContext& ctx);
  Task<std::optional<gax_ir::ToolSourceKind>> tool_source_for_action(const gax_ir::Action& action);
  // One attempt of one action: its output or a failure. `params_json`, when given, is the
  // parameters' compact JSON (action_params_text), handed on to the host's tool.
  Task<std::expected<Value, DispatchFailure>> dispatch(const gax_ir::Action& action,
                                                       const std::optional<std::string>& policy_session_id,
                                                       const std::optional<RuntimeScope>& scope, std::uint32_t attempt,
                                                       const std::string* params_json = nullptr);

  // Opens a per-session policy engine (empty when new) and returns it.
  Task<SharedPolicyEngine> open_session(std::string session_id);

  // ---- Attachments (all empty after construction; empty means the feature is off) ----
  Runtime& with_message_sink(std::shared_ptr<MessageSink> sink);
  Runtime& with_inference(std::shared_ptr<InferenceHandle> engine);
  // Attaches the memory engine and switches learning on.
  Runtime& with_learning(std::shared_ptr<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>> roderor);
  Runtime& with_trajectories(std::shared_ptr<gax_memory::trajectory::TrajectoryStore> store);
  Runtime& with_replanner(std::shared_ptr<Replanner> replanner);
  Task<void> set_replan_config(ReplanConfig config);
  Task<void> set_cost_budget(std::optional<CostBudget> budget);
  Task<void> set_capabilities(std::shared_ptr<const capabilities::CapabilitySet> caps);
  Task<void> set_strict_transactions(bool on);
  // Refuses a harness whose max_retries exceeds kMaxActionRetries.
  Task<std::expected<void, std::string>> set_harness(std::optional<gax_evolution::harness_evolution::HarnessConfig> h);
  Task<void> set_taint_ledger(std::shared_ptr<TaintLedger> ledger);
  Task<void> set_approvals(std::shared_ptr<gax_policy::permission::ApprovalLedger> ledger);
  Task<void> set_idempotency_journal(std::optional<std::filesystem::path> path);
  Task<void> add_admission_gate(std::shared_ptr<AdmissionGate> gate);

  // ---- Members (named alike in every module of the runtime) ----
  const std::shared_ptr<gax_base::Clock> clock;
  const std::shared_ptr<gax_services::ProcessSpawner> processes;  // what the substrate starts commands with
  std::shared_ptr<gax_state::StateStore> state;
  std::shared_ptr<RwLocked<ToolSchemaMap>> tool_schemas;
  SharedPolicyEngine policies;
  std::shared_ptr<RwLocked<std::map<std::string, SharedPolicyEngine, std::less<>>>> session_policies;
  SharedEventLog log;
  std::shared_ptr<rate_limit::RateLimiter> rate_limiter;
  std::shared_ptr<cache::ResultCache> result_cache;
  std::shared_ptr<tools::SessionReadLedgers> read_ledgers;
  MutexLocked<std::shared_ptr<ToolExecutor>> executor;
  MutexLocked<IdempotencyMap> idempotency_map;
  RwLocked<std::optional<CostBudget>> cost_budget;
  RwLocked<std::shared_ptr<const capabilities::CapabilitySet>> capabilities;
  std::shared_ptr<InferenceHandle> inference;
  std::shared_ptr<MessageSink> message_sink;
  std::shared_ptr<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>> roderor;
  std::shared_ptr<gax_memory::trajectory::TrajectoryStore> trajectories;
  MutexLocked<std::shared_ptr<Replanner>> replanner;
  RwLocked<ReplanConfig> replan_config;
  RwLocked<bool> strict_transactions;
  RwLocked<std::optional<gax_evolution::harness_evolution::HarnessConfig>> harness;
  std::shared_ptr<RwLocked<ToolEntryMap>> registry;
  RwLocked<std::shared_ptr<substrate::Substrate>> substrate;
  RwLocked<std::vector<std::shared_ptr<AdmissionGate>>> admission_gates;
  RwLocked<std::shared_ptr<TaintLedger>> taint;
  RwLocked<std::shared_ptr<gax_policy::permission::ApprovalLedger>> approvals;
  RwLocked<std::optional<std::filesystem::path>> idempotency_journal;
  std::shared_ptr<tools::ToolHandleRegistry> tool_handles;
  bool learning = false;
};

}  // namespace gax_engine::executor

namespace gax_engine {
using executor::Runtime;
using executor::RuntimeScope;
using executor::ToolExecution;
using executor::ToolExecutor;
}  // namespace gax_engine
