#include "gax_inference/internal/outcome.hpp"

#include <array>
#include <chrono>

#include "gax_base/unicode.hpp"
#include "gax_inference/internal/route_failure.hpp"
#include "gax_inference/internal/service_codes.hpp"
#include "gax_json/record.hpp"

namespace gax_inference {

std::string_view to_string(InferenceTask t) {
  switch (t) {
    case InferenceTask::Generate: return "generate";
    case InferenceTask::Embed: return "embed";
    case InferenceTask::Classify: return "classify";
    case InferenceTask::Code: return "code";
    case InferenceTask::Reasoning: return "reasoning";
  }
  return {};
}

std::string_view to_string(UnattributedReason r) {
  switch (r) {
    case UnattributedReason::Capability: return "capability";
    case UnattributedReason::Account: return "account";
    case UnattributedReason::ResourceBlocked: return "resource_blocked";
    case UnattributedReason::ContentRefused: return "content_refused";
    case UnattributedReason::Cancelled: return "cancelled";
    case UnattributedReason::Unregistered: return "unregistered";
  }
  return {};
}

ModelProfile ModelProfile::create(std::string model_id, std::uint64_t now_secs) {
  ModelProfile p;
  p.model_id = std::move(model_id);
  p.updated_at = now_secs;
  return p;
}

const TaskStats* ModelProfile::stats_for(InferenceTask task) const {
  static const auto& kNames = *new std::array<std::string, 5>{"generate", "embed", "classify", "code", "reasoning"};
  auto it = task_stats.find(kNames[static_cast<std::size_t>(task)]);
  return it == task_stats.end() ? nullptr : &it->second;
}

std::string redact_error(std::string_view text) {
  std::size_t chars = 0, i = 0;
  while (i < text.size()) {
    if (chars == 256) return std::string(text.substr(0, i)) + "\u2026";
    i += static_cast<std::size_t>(std::max(1, gax_base::utf8_sequence_length(text, i)));
    ++chars;
  }
  return std::string(text);
}

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` occurs in `text` with no letter, digit or underscore on either side.
bool contains_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !is_word_char(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool right = end == text.size() || !is_word_char(text[end]);
    if (left && right) return true;
  }
  return false;
}

// The status of a failed remote reply shown in the error text, in either of the engine's forms.
std::optional<std::uint16_t> status_in(std::string_view text) {
  if (auto s = parse_api_returned_status(text)) return s;
  static constexpr std::string_view kSome = "status=Some(";
  const std::size_t at = text.find(kSome);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kSome.size();
  unsigned v = 0, digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 5)
    v = v * 10 + unsigned(text[i++] - '0'), ++digits;
  if (digits == 0 || i >= text.size() || text[i] != ')' || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

namespace {
// The class a failed reply's status gives by itself, the same for every protocol.
std::optional<FailureClass> class_of_status(std::uint16_t status) {
  switch (status) {
    case 429: return FailureClass::RateLimit;
    case 401:
    case 403:
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529: return FailureClass::Infrastructure;
    case 400: return FailureClass::CallerError;
    default: return std::nullopt;
  }
}
}  // namespace

FailureClass classify_failure(std::string_view text) { return classify_failure(std::nullopt, text); }

FailureClass classify_failure(std::optional<std::uint16_t> status, std::string_view text) {
  // A status carried beside the text is the one every verdict reads: the back-ends have refined the
  // reply's by the service's codes already, and the text's words (the reply's own status among
  // them, "API returned 500 Internal Server Error") are not read again. One of no class of its own
  // (404, 413, 422) is the model's.
  if (status) return class_of_status(*status).value_or(FailureClass::ModelFault);
  // A text that carries no status beside it (one built outside the remote back-end) may name it,
  // and a documented rate-limit code of the protocols' tables.
  status = status_in(text);
  const std::string lower = gax_base::ascii_lower(text);
  if (status == 429 || names_code_of(text, rate_limit_status)) return FailureClass::RateLimit;
  if (status)
    if (auto by_status = class_of_status(*status)) return *by_status;
  static constexpr std::string_view kInfrastructure[] = {"timeout",
                                                         "timed out",
                                                         "deadline",
                                                         "connection",
                                                         "connect error",
                                                         "reset by peer",
                                                         "broken pipe",
                                                         "network",
                                                         "unreachable",
                                                         "stream closed",
                                                         "socket",
                                                         "503",
                                                         "502",
                                                         "504",
                                                         "internal server error",
                                                         "service unavailable",
                                                         "temporarily unavailable",
                                                         "overloaded",
                                                         "unauthorized",
                                                         "unauthenticated",
                                                         "forbidden",
                                                         "permission denied",
                                                         "authentication",
                                                         "invalid_client",
                                                         "invalid api key"};
  for (std::string_view m : kInfrastructure)
    if (lower.find(m) != std::string::npos) return FailureClass::Infrastructure;
  // "eof" as a word: an end of stream, not "geofence" or "thereof".
  if (contains_word(lower, "eof")) return FailureClass::Infrastructure;
  // The services' documented codes of their own failures and time-outs (the protocols' tables):
  // OpenAI's server_error, Anthropic's api_error, Google's INTERNAL and UNAVAILABLE...
  if (names_code_of(text, [](std::uint16_t s) { return server_status(s) || timeout_status(s); }))
    return FailureClass::Infrastructure;
  if (lower.find("bad request") != std::string::npos) return FailureClass::CallerError;
  return FailureClass::ModelFault;
}

OutcomeTracker::OutcomeTracker(std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}

std::uint64_t OutcomeTracker::now() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

ModelProfile& OutcomeTracker::profile_for(const std::string& model_id) {
  auto it = profiles_.find(model_id);
  if (it == profiles_.end()) it = profiles_.emplace(model_id, ModelProfile::create(model_id, now())).first;
  return it->second;
}

OutcomeTracker::Pending* OutcomeTracker::find(std::string_view trace_id) {
  auto it = pending_.find(trace_id);
  return it == pending_.end() ? nullptr : &it->second;
}

const ModelProfile* OutcomeTracker::profile(std::string_view model_id) const {
  auto it = profiles_.find(std::string(model_id));
  return it == profiles_.end() ? nullptr : &it->second;
}

std::string OutcomeTracker::record_start(std::string_view model_id, InferenceTask task,
                                         std::string_view routing_reason) {
  ++trace_seq_;
  const std::uint64_t t = now();
  std::string id = "t-" + std::to_string(t) + "-" + std::to_string(trace_seq_);
  Pending p;
  p.model_id = std::string(model_id);
  p.routing_reason = redact_error(routing_reason);
  p.task = task;
  p.started_at = t;
  pending_.insert_or_assign(id, std::move(p));
  return id;
}

void OutcomeTracker::stage_complete(std::string_view trace_id, std::uint64_t latency_ms, std::uint64_t input_tokens,
                                    std::uint64_t output_tokens, std::uint64_t cache_read_input_tokens,
                                    std::uint64_t cache_creation_input_tokens) {
  Pending* p = find(trace_id);
  if (!p) return;
  p->latency_ms = latency_ms;
  p->input_tokens = input_tokens;
  p->output_tokens = output_tokens;
  p->cache_read = cache_read_input_tokens;
  p->cache_creation = cache_creation_input_tokens;
  p->staged = true;
}

void OutcomeTracker::confirm_complete(std::string_view trace_id) {
  Pending* p = find(trace_id);
  if (!p || !p->staged) return;
  const bool success = p->output_tokens != 0 && !p->error;
  if (success) p->success = true;
  p->booked = true;
  ModelProfile& prof = profile_for(p->model_id);
  prof.total_calls += 1;
  prof.total_latency_ms += p->latency_ms;
  prof.total_input_tokens += p->input_tokens;
  prof.total_output_tokens += p->output_tokens;
  prof.total_cache_read_input_tokens += p->cache_read;
  prof.total_cache_creation_input_tokens += p->cache_creation;
  if (success) prof.success_count += 1;
  TaskStats& ts = prof.task_stats[std::string(to_string(p->task))];
  ts.calls += 1;
  if (success) ts.successes += 1;
  ts.avg_latency_ms += (static_cast<double>(p->latency_ms) - ts.avg_latency_ms) / static_cast<double>(ts.calls);
  prof.updated_at = now();
  dirty_ = true;
}

void OutcomeTracker::record_complete_cached(std::string_view trace_id, std::uint64_t latency_ms,
                                            std::uint64_t input_tokens, std::uint64_t output_tokens,
                                            std::uint64_t cache_read_input_tokens,
                                            std::uint64_t cache_creation_input_tokens) {
  stage_complete(trace_id, latency_ms, input_tokens, output_tokens, cache_read_input_tokens,
                 cache_creation_input_tokens);
  confirm_complete(trace_id);
}

OutcomeLedgerEntry OutcomeTracker::entry_from(const std::string& trace_id, const Pending& p) const {
  OutcomeLedgerEntry e;
  e.trace_id = trace_id;
  e.model_id = p.model_id;
  e.task = std::string(to_string(p.task));
  e.routing_reason = p.routing_reason;
  if (p.staged) {
    e.latency_ms = p.latency_ms;
    e.input_tokens = p.input_tokens;
    e.output_tokens = p.output_tokens;
    e.cache_read_input_tokens = p.cache_read;
    e.cache_creation_input_tokens = p.cache_creation;
  }
  e.gax_version = std::string(kOutcomeGaxVersion);
  e.timestamp = now();
  return e;
}

void OutcomeTracker::push_ledger(OutcomeLedgerEntry e) {
  if (ledger_.size() >= kLedgerCapacity) ledger_.pop_front();
  ledger_.push_back(std::move(e));
}

void OutcomeTracker::record_failure(std::string_view trace_id, std::string_view error, std::string_view own_words) {
  record_failure(trace_id, error, own_words, std::nullopt);
}

void OutcomeTracker::record_failure(std::string_view trace_id, std::string_view error, std::string_view own_words,
                                    std::optional<std::uint16_t> status) {
  auto it = pending_.find(trace_id);
  if (it == pending_.end()) return;
  const Pending& p = it->second;
  ModelProfile& prof = profile_for(p.model_id);
  prof.total_calls += 1;
  prof.fail_count += 1;
  const FailureClass cls = classify_failure(status, own_words);
  TaskStats& ts = prof.task_stats[std::string(to_string(p.task))];
  ts.failures += 1;
  if (cls == FailureClass::RateLimit) {
    rate_limited_.insert(p.model_id);
    prof.ema_quality *= 0.1;
    prof.quality_observations += 1;
    ts.ema_quality *= 0.1;
    ts.quality_observations += 1;
  } else if (cls == FailureClass::ModelFault) {
    prof.ema_quality *= 0.8;
    prof.quality_observations += 1;
    ts.ema_quality *= 0.8;
    ts.quality_observations += 1;
  }
  prof.updated_at = now();
  dirty_ = true;
  OutcomeLedgerEntry e = entry_from(it->first, p);
  e.success = false;
  if (cls == FailureClass::ModelFault) e.quality = 0.0;
  e.error = redact_error(error);
  push_ledger(std::move(e));
  pending_.erase(it);
}

void OutcomeTracker::record_not_model_fault(std::string_view trace_id, std::string_view error,
                                            UnattributedReason reason) {
  auto it = pending_.find(trace_id);
  if (it == pending_.end()) return;
  OutcomeLedgerEntry e = entry_from(it->first, it->second);
  e.error = redact_error(error);
  e.attribution = std::string(to_string(reason));
  push_ledger(std::move(e));
  pending_.erase(it);
}

std::size_t OutcomeTracker::sweep_pending(std::uint64_t max_age_secs) {
  const std::uint64_t t = now();
  const std::uint64_t cutoff = t > max_age_secs ? t - max_age_secs : 0;
  std::size_t swept = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    if (p.started_at >= cutoff) {
      ++it;
      continue;
    }
    ++swept;
    // Never completed (or completed but never confirmed): no line, nothing booked.
    if (!p.booked || p.latency_ms == 0) {
      it = pending_.erase(it);
      continue;
    }
    const bool qualifies = !p.error && p.output_tokens != 0;
    if (qualifies && !p.success) {
      ModelProfile& prof = profile_for(p.model_id);
      prof.success_count += 1;
      prof.task_stats[std::string(to_string(p.task))].successes += 1;
      prof.updated_at = now();
      dirty_ = true;
    }
    OutcomeLedgerEntry e = entry_from(it->first, p);
    if (p.success || qualifies) e.success = true;
    push_ledger(std::move(e));
    it = pending_.erase(it);
  }
  return swept;
}

std::vector<ModelProfile> OutcomeTracker::export_profiles() const {
  std::vector<ModelProfile> out;
  out.reserve(profiles_.size());
  for (const auto& [id, p] : profiles_) out.push_back(p);
  return out;
}

std::vector<OutcomeLedgerEntry> OutcomeTracker::drain_ledger() {
  std::vector<OutcomeLedgerEntry> out(std::make_move_iterator(ledger_.begin()), std::make_move_iterator(ledger_.end()));
  ledger_.clear();
  return out;
}

std::string OutcomeTracker::profiles_document() const {
  // Sorted by model id, so the document does not depend on the map's order.
  std::vector<ModelProfile> all = export_profiles();
  std::sort(all.begin(), all.end(),
            [](const ModelProfile& a, const ModelProfile& b) { return a.model_id < b.model_id; });
  return gax_json::pretty(gax_json::to_string(all));
}

gax_base::OsResult<> OutcomeTracker::save_to_file(gax_base::FileEnv& env, const std::filesystem::path& path) {
  return env.write_atomically(path, profiles_document());
}

gax_base::OsResult<bool> OutcomeTracker::save_if_dirty(gax_base::FileEnv& env, const std::filesystem::path& path) {
  if (!dirty_) return false;
  if (auto r = save_to_file(env, path); !r) return std::unexpected(r.error());
  dirty_ = false;
  return true;
}

gax_base::OsResult<> append_ledger_entries(gax_base::FileEnv& env, const std::filesystem::path& path,
                                           const std::vector<OutcomeLedgerEntry>& entries) {
  if (entries.empty()) return {};
  auto journal = env.open_journal(path);
  if (!journal) return std::unexpected(journal.error());
  for (const auto& e : entries)
    if (auto r = journal->append_line(gax_json::to_string(e)); !r) return r;
  return journal->sync_with_directory();
}

}  // namespace gax_inference

using gax_json::field;
namespace gi = gax_inference;
namespace {
bool zero(std::uint64_t v) { return v == 0; }
}  // namespace

GAX_JSON_RECORD(gax_inference::TaskStats, "TaskStats", field("calls", &gi::TaskStats::calls).defaulted(),
                field("successes", &gi::TaskStats::successes).defaulted(),
                field("failures", &gi::TaskStats::failures).defaulted(),
                field("avg_latency_ms", &gi::TaskStats::avg_latency_ms).defaulted(),
                field("ema_quality", &gi::TaskStats::ema_quality).defaulted(),
                field("prior_sample_size", &gi::TaskStats::prior_sample_size).defaulted(),
                field("quality_observations", &gi::TaskStats::quality_observations).defaulted())
GAX_JSON_RECORD(
    gax_inference::ModelProfile, "ModelProfile", field("model_id", &gi::ModelProfile::model_id),
    field("total_calls", &gi::ModelProfile::total_calls).defaulted(),
    field("success_count", &gi::ModelProfile::success_count).defaulted(),
    field("fail_count", &gi::ModelProfile::fail_count).defaulted(),
    field("total_latency_ms", &gi::ModelProfile::total_latency_ms).defaulted(),
    field("total_input_tokens", &gi::ModelProfile::total_input_tokens).defaulted(),
    field("total_output_tokens", &gi::ModelProfile::total_output_tokens).defaulted(),
    field("total_cache_read_input_tokens", &gi::ModelProfile::total_cache_read_input_tokens).defaulted(),
    field("total_cache_creation_input_tokens", &gi::ModelProfile::total_cache_creation_input_tokens).defaulted(),
    field("task_stats", &gi::ModelProfile::task_stats).defaulted(),
    field("ema_quality", &gi::ModelProfile::ema_quality).defaulted(),
    field("prior_sample_size", &gi::ModelProfile::prior_sample_size).defaulted(),
    field("quality_observations", &gi::ModelProfile::quality_observations).defaulted(),
    field("quality_per_1k_tokens", &gi::ModelProfile::quality_per_1k_tokens).defaulted(),
    field("updated_at", &gi::ModelProfile::updated_at).defaulted())
GAX_JSON_RECORD(
    gax_inference::OutcomeLedgerEntry, "OutcomeLedgerEntry", field("trace_id", &gi::OutcomeLedgerEntry::trace_id),
    field("model_id", &gi::OutcomeLedgerEntry::model_id), field("task", &gi::OutcomeLedgerEntry::task),
    field("routing_reason", &gi::OutcomeLedgerEntry::routing_reason),
    field("latency_ms", &gi::OutcomeLedgerEntry::latency_ms),
    field("input_tokens", &gi::OutcomeLedgerEntry::input_tokens),
    field("output_tokens", &gi::OutcomeLedgerEntry::output_tokens),
    field("cache_read_input_tokens", &gi::OutcomeLedgerEntry::cache_read_input_tokens).defaulted().skip_if(&zero),
    field("cache_creation_input_tokens", &gi::OutcomeLedgerEntry::cache_creation_input_tokens)
        .defaulted()
        .skip_if(&zero),
    field("success", &gi::OutcomeLedgerEntry::success), field("quality", &gi::OutcomeLedgerEntry::quality),
    field("error", &gi::OutcomeLedgerEntry::error), field("project_id", &gi::OutcomeLedgerEntry::project_id),
    field("intent", &gi::OutcomeLedgerEntry::intent), field("attribution", &gi::OutcomeLedgerEntry::attribution),
    field("gax_version", &gi::OutcomeLedgerEntry::gax_version), field("timestamp", &gi::OutcomeLedgerEntry::timestamp))
