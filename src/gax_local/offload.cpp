#include "gax_local/offload.hpp"

#include <map>
#include <mutex>

#include "gax_base/fork.hpp"

namespace gax_local {

namespace {

// Both live for the process; their locks are taken before a fork, so a forked child's are free.
struct OffloadSlot {
  gax_base::ForkSafeMutex& mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::shared_ptr<gax_inference::LocalGenerationOffload> offload;
};
OffloadSlot& offload_slot() {
  static OffloadSlot* s = new OffloadSlot;
  return *s;
}

struct DeadlineTable {
  gax_base::ForkSafeMutex& mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::map<std::string, RemoteDeadline, std::less<>> deadlines;
};
DeadlineTable& remote_deadlines() {
  static DeadlineTable* t = new DeadlineTable;
  return *t;
}

thread_local InferenceControlScope* t_scope = nullptr;

}  // namespace

bool is_offload_worker(const gax_home::Env& env) { return env.get("GAX_INFERENCE_WORKER").has_value(); }

std::shared_ptr<gax_inference::LocalGenerationOffload> current_local_offload(const gax_home::Env& env) {
  if (is_offload_worker(env)) return nullptr;
  auto& slot = offload_slot();
  std::lock_guard lk(slot.mu);
  return slot.offload;
}

void install_local_offload(std::shared_ptr<gax_inference::LocalGenerationOffload> offload) {
  auto& slot = offload_slot();
  std::lock_guard lk(slot.mu);
  slot.offload = std::move(offload);
}

std::chrono::nanoseconds RemoteDeadline::remaining(std::chrono::steady_clock::time_point now) const {
  return deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                        : std::chrono::nanoseconds::zero();
}

void register_remote_deadline(const std::string& key, RemoteDeadline deadline) {
  auto& t = remote_deadlines();
  std::lock_guard lk(t.mu);
  t.deadlines[key] = deadline;
}

void remove_remote_deadline(const std::string& key) {
  auto& t = remote_deadlines();
  std::lock_guard lk(t.mu);
  t.deadlines.erase(key);
}

std::optional<RemoteDeadline> current_remote_deadline() {
  if (!t_scope) return std::nullopt;
  const std::string key = t_scope->key_;
  auto& t = remote_deadlines();
  std::lock_guard lk(t.mu);
  auto it = t.deadlines.find(key);
  if (it == t.deadlines.end()) return std::nullopt;
  return it->second;
}

InferenceControlScope::InferenceControlScope(std::string request_key, std::shared_ptr<std::atomic<bool>> terminated)
    : key_(std::move(request_key)), terminated_(std::move(terminated)), previous_(t_scope) {
  t_scope = this;
}

InferenceControlScope::~InferenceControlScope() { t_scope = previous_; }

std::expected<void, gax_inference_types::InferenceError> ensure_not_controlled_terminated() {
  if (!t_scope || !t_scope->terminated_ || !t_scope->terminated_->load()) return {};
  return std::unexpected(gax_inference_types::InferenceError(gax_inference_types::error::ControlledTermination{}));
}

}  // namespace gax_local
