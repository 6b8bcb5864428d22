// The outcome tracker: every attempt to run a model is opened, completed, or closed as a failure
// that counts against the model or is attributed elsewhere. From them it keeps a profile per model
// (read by the adaptive router) and a bounded buffer of ledger lines, which the engine's auto-save
// appends to the outcome ledger beside the profiles document.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

enum class InferenceTask : std::uint8_t { Generate, Embed, Classify, Code, Reasoning };
std::string_view to_string(InferenceTask t);  // "generate", ...

// Why a failed attempt does not count against the model.
enum class UnattributedReason : std::uint8_t {
  Capability,
  Account,
  ResourceBlocked,
  ContentRefused,
  Cancelled,
  Unregistered,
};
std::string_view to_string(UnattributedReason r);  // "resource_blocked", ...

struct TaskStats {
  std::uint64_t calls = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  double avg_latency_ms = 0;
  double ema_quality = 0;
  std::uint64_t prior_sample_size = 0;
  std::uint64_t quality_observations = 0;
  friend bool operator==(const TaskStats&, const TaskStats&) = default;
};

struct ModelProfile {
  std::string model_id;
  std::uint64_t total_calls = 0;
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_input_tokens = 0;
  std::uint64_t total_cache_creation_input_tokens = 0;
  std::map<std::string, TaskStats> task_stats;
  double ema_quality = 0.5;
  std::uint64_t prior_sample_size = 0;
  std::uint64_t quality_observations = 0;
  double quality_per_1k_tokens = 0.0;
  std::uint64_t updated_at = 0;  // Unix seconds

  static ModelProfile create(std::string model_id, std::uint64_t now_secs);
  // The statistics stored under the task's name, if any.
  const TaskStats* stats_for(InferenceTask task) const;
  friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

struct OutcomeLedgerEntry {
  std::string trace_id;
  std::string model_id;
  std::string task;
  std::string routing_reason;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;      // written when not 0
  std::uint64_t cache_creation_input_tokens = 0;  // written when not 0
  std::optional<bool> success;
  std::optional<double> quality;
  std::optional<std::string> error;
  std::optional<std::string> project_id;
  std::optional<std::string> intent;
  std::optional<std::string> attribution;
  std::optional<std::string> gax_version;
  std::uint64_t timestamp = 0;
  friend bool operator==(const OutcomeLedgerEntry&, const OutcomeLedgerEntry&) = default;
};

inline constexpr std::string_view kOutcomeGaxVersion = "0.57.0-nightly.20261009";
inline constexpr std::size_t kLedgerCapacity = 5000;

// At most 256 characters; a longer text is cut there and followed by "…".
std::string redact_error(std::string_view text);

// How a failure counted against a model is classed.
enum class FailureClass : std::uint8_t { RateLimit, Infrastructure, CallerError, ModelFault };
// By the failed reply's `status` alone, when one is carried (the one every verdict reads: the
// back-ends refine the reply's by the service's codes, verdict_status in service_codes.hpp), the
// same for every protocol: 429 a rate limit; 401, 403, 408, 500, 502, 503, 504 and 529
// infrastructure; 400 the caller's error; any other a model fault. Without one, by `text`: the
// status it names after "API returned " or in "status=Some(…)" (a text built outside the remote
// back-end), a code that a protocol's table gives 429 ("RESOURCE_EXHAUSTED") as a rate limit, then
// the phrases: the infrastructure markers (words such as "eof" match whole words), the codes the
// tables give a server's status or a time-out's, then "bad request", else a model fault. `text` is
// the error's own words (`InferenceError::own_words`): a service's message, which may hold any
// status or phrase ("resulted in 130503 tokens"), is never read.
FailureClass classify_failure(std::optional<std::uint16_t> status, std::string_view text);
FailureClass classify_failure(std::string_view text);

// The engine's tracker. Not thread-safe: the engine holds it behind its reader-writer lock.
class OutcomeTracker {
 public:
  // Attempts, profiles and ledger lines are stamped in Unix seconds of `clock`'s wall time.
  explicit OutcomeTracker(std::shared_ptr<gax_base::Clock> clock);

  // Opens an attempt: "t-{now}-{seq}".
  std::string record_start(std::string_view model_id, InferenceTask task, std::string_view routing_reason);

  // Completion in two steps, so the engine can check the served model's identity in between and
  // book nothing for a success it then refuses: `stage_complete` stores the counters on the pending
  // attempt without touching any profile; `confirm_complete` books them. An attempt staged but
  // never confirmed counts as never completed. A failure recorded after either still closes it.
  void stage_complete(std::string_view trace_id, std::uint64_t latency_ms, std::uint64_t input_tokens,
                      std::uint64_t output_tokens, std::uint64_t cache_read_input_tokens = 0,
                      std::uint64_t cache_creation_input_tokens = 0);
  void confirm_complete(std::string_view trace_id);
  // Both steps at once.
  void record_complete(std::string_view trace_id, std::uint64_t latency_ms, std::uint64_t input_tokens,
                       std::uint64_t output_tokens) {
    record_complete_cached(trace_id, latency_ms, input_tokens, output_tokens, 0, 0);
  }
  void record_complete_cached(std::string_view trace_id, std::uint64_t latency_ms, std::uint64_t input_tokens,
                              std::uint64_t output_tokens, std::uint64_t cache_read_input_tokens,
                              std::uint64_t cache_creation_input_tokens);

  // `error` goes to the ledger; the failure is classed by `own_words`, the part of it this system
  // wrote (the whole of a text that holds no service's message, as the two-argument form takes it).
  void record_failure(std::string_view trace_id, std::string_view error, std::string_view own_words);
  // `status`: the failed reply's, carried beside its text (InferenceError::status), classed as
  // classify_failure classes it.
  void record_failure(std::string_view trace_id, std::string_view error, std::string_view own_words,
                      std::optional<std::uint16_t> status);
  void record_failure(std::string_view trace_id, std::string_view error) { record_failure(trace_id, error, error); }
  void record_not_model_fault(std::string_view trace_id, std::string_view error, UnattributedReason reason);
  void record_capability_rejection(std::string_view trace_id, std::string_view error) {
    record_not_model_fault(trace_id, error, UnattributedReason::Capability);
  }
  // Closes attempts started more than `max_age_secs` ago; returns how many.
  std::size_t sweep_pending(std::uint64_t max_age_secs);

  std::vector<ModelProfile> export_profiles() const;
  std::vector<OutcomeLedgerEntry> drain_ledger();

  const std::unordered_map<std::string, ModelProfile>& profiles() const { return profiles_; }
  const ModelProfile* profile(std::string_view model_id) const;
  const std::set<std::string>& rate_limited_models() const { return rate_limited_; }
  // Models the router must skip (none are put here by the tracker's own operations).
  const std::set<std::string>& excluded_models() const { return excluded_; }
  void set_excluded_models(std::set<std::string> ids) { excluded_ = std::move(ids); }
  bool dirty() const { return dirty_; }
  std::size_t pending_count() const { return pending_.size(); }
  std::size_t ledger_size() const { return ledger_.size(); }

  // The profiles document (a pretty-printed JSON array), written whole: temporary file, sync,
  // rename, in an owner-private directory.
  gax_base::OsResult<> save_to_file(gax_base::FileEnv& env, const std::filesystem::path& path);
  // Writes only when the profiles changed since the last successful save; true when written.
  gax_base::OsResult<bool> save_if_dirty(gax_base::FileEnv& env, const std::filesystem::path& path);
  std::string profiles_document() const;

 private:
  struct Pending {
    std::string model_id;
    std::string routing_reason;
    InferenceTask task = InferenceTask::Generate;
    std::optional<std::string> error;
    std::uint64_t latency_ms = 0, input_tokens = 0, output_tokens = 0, cache_read = 0, cache_creation = 0;
    std::uint64_t started_at = 0;
    bool success = false;
    bool staged = false;
    bool booked = false;
  };
  std::uint64_t now() const;
  ModelProfile& profile_for(const std::string& model_id);
  OutcomeLedgerEntry entry_from(const std::string& trace_id, const Pending& p) const;
  void push_ledger(OutcomeLedgerEntry e);
  Pending* find(std::string_view trace_id);

  std::shared_ptr<gax_base::Clock> clock_;
  std::deque<OutcomeLedgerEntry> ledger_;
  std::unordered_map<std::string, ModelProfile> profiles_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::set<std::string> rate_limited_;
  std::set<std::string> excluded_;
  std::uint64_t trace_seq_ = 0;
  bool dirty_ = false;
};

// Appends the entries to the ledger file, one compact JSON line each, then syncs once. An empty
// list touches nothing; missing directories are made 0700, the file 0600. The first failed write
// ends it (lines already written stay).
gax_base::OsResult<> append_ledger_entries(gax_base::FileEnv& env, const std::filesystem::path& path,
                                           const std::vector<OutcomeLedgerEntry>& entries);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::TaskStats)
GAX_JSON_DECLARE(gax_inference::ModelProfile)
GAX_JSON_DECLARE(gax_inference::OutcomeLedgerEntry)
