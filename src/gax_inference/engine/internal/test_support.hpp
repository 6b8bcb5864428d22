// Scripted neighbours of the inference engine for tests: a remote back-end answering from per-model
// scripts, local execution, the model store, admission with inspectable reservations, credentials
// and a manual clock. Header-only; included by test files only.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/internal/outcome.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_inference::testing {

using Reply = std::expected<GenerationOutcome, InferenceError>;

inline GenerationOutcome text_reply(std::string text, std::optional<TokenUsage> usage = std::nullopt) {
  GenerationOutcome o;
  o.text = std::move(text);
  o.usage = usage;
  return o;
}
inline InferenceError failed(std::string text) { return InferenceError(error::InferenceFailed{std::move(text)}); }

// What the engine books for a failed attempt, as the pipeline books it: the fallback reason, and
// when the failure is charged to the model its class, the model's quality after it (a new profile
// holds 0.5) and whether the model is marked rate limited.
struct FailureBooking {
  FallbackReason reason = FallbackReason::Other;
  std::optional<FailureClass> outcome;  // none: attributed elsewhere (an account, a credential)
  double quality = 0.5;
  bool rate_limited = false;
  friend bool operator==(const FailureBooking&, const FailureBooking&) = default;
};
inline FailureBooking booking_of(const InferenceError& e) {
  FailureBooking b;
  b.reason = classify_fallback_reason(e);
  OutcomeTracker tracker(gax_testing::ManualClock::make());
  record_dispatch_failure(tracker, tracker.record_start("m", InferenceTask::Generate, "r"), e);
  if (const ModelProfile* p = tracker.profile("m"); p && p->fail_count > 0) {
    b.outcome = classify_failure(failure_status(e), e.own_words());
    b.quality = p->ema_quality;
  }
  b.rate_limited = tracker.rate_limited_models().contains("m");
  return b;
}

// Answers per catalogue id from a queue; an id without a script answers "ok".
class ScriptedRemote : public RemoteBackend {
 public:
  struct Call {
    std::string model_id;
    GenerateRequest request;
    std::optional<std::string> effective_context;
    std::optional<protocol::ApiRequest> api_request;
  };
  void script(const std::string& id, std::vector<Reply> replies) {
    std::lock_guard l(mu_);
    for (auto& r : replies) scripts_[id].push_back(std::move(r));
  }
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> called_ids() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.model_id);
    return out;
  }
  Task<Reply> generate(const std::optional<gax_context::WorkContext>&, RemoteCall call) override {
    std::lock_guard l(mu_);
    calls_.push_back({call.row->id, *call.request, call.effective_context, call.api_request});
    auto& q = scripts_[call.row->id];
    if (q.empty()) co_return text_reply("ok");
    Reply r = std::move(q.front());
    q.pop_front();
    co_return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Call> calls_;
};

class FakeReservation : public LocalLoadReservation {
 public:
  struct Book {
    std::vector<std::uint64_t> reconciled;
    std::vector<std::uint64_t> published;
    std::vector<std::pair<std::string, std::uint64_t>> published_as;
    std::vector<std::string> bound;
    std::optional<LocalAdmissionError> refuse_reconcile;
    int released = 0;
    bool lease_attached = false;
  };
  FakeReservation(std::string model, std::uint64_t mb, std::shared_ptr<Book> book)
      : model_(std::move(model)), mb_(mb), book_(std::move(book)) {}
  ~FakeReservation() override { ++book_->released; }
  const std::string& model_id() const override { return model_; }
  std::uint64_t estimated_weight_mb() const override { return mb_; }
  ChargeShare share_charge() const override { return book_; }
  void attach_activity_lease(ModelLeasePtr lease) override {
    lease_ = std::move(lease);
    book_->lease_attached = true;
  }
  std::expected<void, LocalAdmissionError> reconcile_measured_weights(std::uint64_t bytes) override {
    book_->reconciled.push_back(bytes);
    if (book_->refuse_reconcile) return std::unexpected(*book_->refuse_reconcile);
    return {};
  }
  void publish_resident_weights(std::uint64_t bytes) override { book_->published.push_back(bytes); }
  void publish_resident_weights_as(std::string id, std::uint64_t bytes) override {
    book_->published_as.emplace_back(std::move(id), bytes);
  }
  void bind_allocation_id(std::string id) override { book_->bound.push_back(std::move(id)); }

 private:
  std::string model_;
  std::uint64_t mb_;
  std::shared_ptr<Book> book_;
  ModelLeasePtr lease_;
};

class FakeAdmission : public LocalAdmissionCoordinator {
 public:
  std::shared_ptr<FakeReservation::Book> book = std::make_shared<FakeReservation::Book>();
  std::map<std::string, std::deque<LocalAdmissionError>> refusals;  // by model id, one per reserve
  std::uint64_t estimate_mb = 0;
  std::set<std::string> pending_teardown;
  std::vector<std::string> evicted;
  std::vector<std::string> reserved;

  std::expected<ReservationPtr, LocalAdmissionError> reserve(const ModelSchema& row, std::uint64_t) override {
    reserved.push_back(row.id);
    if (auto it = refusals.find(row.id); it != refusals.end() && !it->second.empty()) {
      auto e = it->second.front();
      it->second.pop_front();
      return std::unexpected(e);
    }
    return std::make_unique<FakeReservation>(row.id, estimate_mb, book);
  }
  bool teardown_pending(std::string_view id) override { return pending_teardown.contains(std::string(id)); }
  void mark_evicted(std::string_view id) override { evicted.emplace_back(id); }
  std::vector<std::string> resident_allocation_ids(std::string_view) override { return {}; }
  AdmissionSettings settings() override { return {8192, 1024, true}; }
};

inline LocalAdmissionError refusal(std::string model,
                                   LocalLoadVerdict verdict = LocalLoadVerdict::InsufficientLiveMemory) {
  LocalAdmissionError e;
  e.model = std::move(model);
  e.verdict = verdict;
  e.needed_mb = 4096;
  e.live_available_mb = 512;
  return e;
}

class FakeLease : public ModelLease {
 public:
  explicit FakeLease(std::shared_ptr<int> held) : held_(std::move(held)) { ++*held_; }
  ~FakeLease() override { --*held_; }

 private:
  std::shared_ptr<int> held_;
};

class FakeManagement : public ModelManagementStore {
 public:
  std::set<std::string> enabled;
  std::optional<ModelManagementError> fail;
  std::shared_ptr<int> leases_held = std::make_shared<int>(0);
  int leases_taken = 0;
  std::expected<bool, ModelManagementError> gax_enabled(std::string_view id) override {
    if (fail) return std::unexpected(*fail);
    return enabled.contains(std::string(id));
  }
  std::expected<ModelLeasePtr, ModelManagementError> acquire_lease(std::string_view) override {
    ++leases_taken;
    return std::make_unique<FakeLease>(leases_held);
  }
};

// Availability is left as the rows carry it; files live under `root`.
class FakeRegistryServices : public RegistryServices {
 public:
  std::filesystem::path root;
  std::set<std::string> ready;
  std::set<std::string> missing_on_disk;
  std::vector<std::string> ensured;   // ensure_model names, in order
  std::vector<std::string> acquired;  // acquire_and_ensure ids
  std::deque<std::size_t> purges;     // results of purge_corrupt_cache_files, in order
  std::vector<std::pair<std::string, bool>> work_context_refreshes;
  std::vector<std::pair<std::optional<std::string>, bool>> routing_refreshes;
  std::optional<InferenceError> ensure_error;

  void prune_missing_on_disk_models(std::vector<ModelSchema>& rows) override {
    std::erase_if(rows, [&](const ModelSchema& r) { return missing_on_disk.contains(r.id); });
  }
  void refresh_availability_with(std::vector<ModelSchema>&, bool, bool, bool) override {}
  std::optional<ModelSchema> learned_row;  // a row the routing refresh adds
  void refresh_routing_availability(std::vector<ModelSchema>& rows, const std::optional<std::string>& base,
                                    bool signed_out) override {
    routing_refreshes.emplace_back(base, signed_out);
    if (learned_row) rows.push_back(*learned_row);
  }
  void refresh_work_context_availability(std::vector<ModelSchema>&, std::string_view base, bool avail) override {
    work_context_refreshes.emplace_back(std::string(base), avail);
  }
  bool signed_out_suppressed() override { return false; }
  bool ready_without_download(std::string_view id) override { return ready.contains(std::string(id)); }
  Task<std::expected<std::filesystem::path, InferenceError>> acquire_and_ensure(std::string id) override {
    acquired.push_back(id);
    if (ensure_error) co_return std::unexpected(*ensure_error);
    co_return root / id;
  }
  Task<std::expected<std::filesystem::path, InferenceError>> ensure_model(std::string name) override {
    ensured.push_back(name);
    if (ensure_error) co_return std::unexpected(*ensure_error);
    co_return root / name;
  }
  std::size_t purge_corrupt_cache_files(const std::filesystem::path&) override {
    if (purges.empty()) return 0;
    auto n = purges.front();
    purges.pop_front();
    return n;
  }
};

class FakeBackend : public LocalBackend {};

class FakeLocal : public LocalExecution {
 public:
  std::deque<std::optional<InferenceError>> load_results;  // one per load; empty: success
  std::deque<Reply> replies;                               // one per generate; empty: "local ok"
  std::vector<GenerateRequest> generated;
  int loads = 0;
  std::expected<LocalBackendPtr, InferenceError> load(const std::filesystem::path&, DeviceSetting) override {
    ++loads;
    if (!load_results.empty()) {
      auto r = load_results.front();
      load_results.pop_front();
      if (r) return std::unexpected(*r);
    }
    return std::make_shared<FakeBackend>();
  }
  Task<Reply> generate(LocalBackendPtr, GenerateRequest request, std::uint64_t) override {
    generated.push_back(request);
    if (replies.empty()) co_return text_reply("local ok");
    Reply r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
  std::string render_chat_prompt(const GenerateRequest& r) override {
    return "rendered:" + std::to_string(r.messages ? r.messages->size() : 0);
  }
  std::pair<std::string, std::vector<ToolCall>> parse_tool_calls(std::string_view text) override {
    const auto open = text.find("<tool_call>");
    if (open == std::string_view::npos) return {std::string(text), {}};
    ToolCall c;
    c.id = "call_0";
    c.name = "parsed";
    return {std::string(text.substr(0, open)), {c}};
  }
  std::expected<std::unique_ptr<EmbeddingBackend>, InferenceError> load_embedding(const std::filesystem::path&,
                                                                                  DeviceSetting) override {
    return std::unexpected(failed("no embedding model in this fake"));
  }
};

class FakeGuard : public DispatchGuard {
 public:
  explicit FakeGuard(std::shared_ptr<int> held) : held_(std::move(held)) { ++*held_; }
  ~FakeGuard() override { --*held_; }

 private:
  std::shared_ptr<int> held_;
};

// A server pool that starts one server per model and remembers it.
class FakePool : public VllmServerPool {
 public:
  bool connected = false;
  std::optional<std::string> reap_error;
  std::optional<std::string> ensure_error;
  std::map<std::string, std::string> running;  // model id -> endpoint
  int starts = 0;
  std::shared_ptr<int> guards_held = std::make_shared<int>(0);
  std::vector<std::string> calls;
  Task<std::unique_ptr<DispatchGuard>> acquire_dispatch(std::string id) override {
    calls.push_back("dispatch:" + id);
    co_return std::make_unique<FakeGuard>(guards_held);
  }
  bool connected_to_coordinator() const override { return connected; }
  Task<std::expected<void, std::string>> reap_dead(std::string id) override {
    calls.push_back("reap:" + id);
    if (reap_error) co_return std::unexpected(*reap_error);
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<std::string, std::string>> ensure(std::string id, std::string dir, std::string,
                                                       LocalLoadReservation&) override {
    calls.push_back("ensure:" + id + ":" + dir);
    if (ensure_error) co_return std::unexpected(*ensure_error);
    auto it = running.find(id);
    if (it == running.end()) {
      ++starts;
      it = running.emplace(id, "http://127.0.0.1:" + std::to_string(8000 + starts)).first;
    }
    co_return it->second;
  }
};

class FakeCodex : public CodexBackend {
 public:
  std::vector<std::pair<std::string, std::string>> runs;  // prompt, model
  std::string proposal_prompt(const GenerateRequest&, const std::optional<std::string>& context) override {
    return "proposal:" + context.value_or("");
  }
  Task<Reply> generate(std::string prompt, std::string model) override {
    runs.emplace_back(std::move(prompt), std::move(model));
    co_return text_reply("codex ok");
  }
};

// A worker process that holds models resident and serves what it is asked, or another model.
class FakeOffload : public LocalGenerationOffload {
 public:
  std::vector<std::string> resident;
  std::map<std::string, std::string> allocations;
  std::optional<std::string> serve_instead;
  bool already_resident = false;
  bool release_acknowledged = true;
  std::vector<std::string> released;
  std::vector<WorkerAdmission> admissions;
  Task<std::vector<std::string>> resident_models() override { co_return resident; }
  std::optional<std::string> allocation_id(std::string_view id) override {
    if (auto it = allocations.find(std::string(id)); it != allocations.end()) return it->second;
    return std::nullopt;
  }
  Task<std::expected<bool, InferenceError>> release(std::string id) override {
    released.push_back(id);
    if (release_acknowledged) std::erase(resident, id);
    co_return release_acknowledged;
  }
  Task<std::expected<OffloadGeneration, InferenceError>> generate(GenerateRequest request,
                                                                  WorkerAdmission admission) override {
    admissions.push_back(admission);
    OffloadGeneration g;
    g.outcome = text_reply("worker ok");
    g.served_model = serve_instead.value_or(request.model.value_or(""));
    g.already_resident = already_resident;
    g.loaded_weight_bytes = 777;
    co_return g;
  }
};

class FakeCredentials : public CredentialServices {
 public:
  std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError> credential =
      std::optional<ResolvedTindlowCredential>{};
  std::expected<bool, ContextCredentialError> context_credential = false;
  CredentialAuthorityState hint = CredentialAuthorityState::Unknown;
  int reads = 0;
  int context_reads = 0;
  Task<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> resolve_credential() override {
    ++reads;
    co_return credential;
  }
  Task<std::expected<bool, ContextCredentialError>> resolve_context_credential(
      const gax_context::WorkContext&) override {
    ++context_reads;
    co_return context_credential;
  }
  CredentialAuthorityState credential_authority_hint() override { return hint; }
};

// Environment from a map.
inline std::shared_ptr<const gax_home::Env> env_from(std::map<std::string, std::string> vars) {
  return std::make_shared<const gax_home::MapEnv>(std::move(vars));
}

// Catalogue rows.
inline ModelSchema remote_row(std::string id, std::string provider = "openai",
                              std::vector<ModelCapability> caps = {ModelCapability::Generate,
                                                                   ModelCapability::ToolUse}) {
  ModelSchema r;
  r.id = id;
  r.name = id + "-name";
  r.provider = std::move(provider);
  r.capabilities = std::move(caps);
  r.context_length = 131072;
  r.source = source::RemoteApi{"https://example.invalid/v1", "KEY", {}, {}, ApiProtocol::OpenAiCompat};
  r.available = true;
  return r;
}
inline ModelSchema local_row(std::string id, std::uint64_t size_mb = 1000,
                             std::vector<ModelCapability> caps = {ModelCapability::Generate}) {
  ModelSchema r;
  r.id = id;
  r.name = id + "-name";
  r.provider = "qwen";
  r.capabilities = std::move(caps);
  r.context_length = 32768;
  r.source = source::Local{"repo", "file.gguf", "tok"};
  r.cost.size_mb = size_mb;
  r.available = true;
  return r;
}

// A decision that walks `chain` in order.
inline AdaptiveRoutingDecision chain_decision(std::vector<std::string> chain) {
  AdaptiveRoutingDecision d;
  d.model_id = chain.empty() ? "" : chain.front();
  d.model_name = d.model_id;
  d.reason = "scripted";
  for (std::size_t i = 1; i < chain.size(); ++i) d.fallbacks.push_back(chain[i]);
  return d;
}

}  // namespace gax_inference::testing
