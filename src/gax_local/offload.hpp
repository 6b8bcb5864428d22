// Process-wide hooks that tie an inference request to its surroundings: the offload-worker flag,
// the slot of a local generation offload, caller deadlines of remote requests by request key, and
// the per-thread control scope whose flag confirms a controlled termination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gax_home/env.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_inference_types/errors.hpp"

namespace gax_local {

// GAX_INFERENCE_WORKER present, whatever its value.
bool is_offload_worker(const gax_home::Env& env);

// The installed offload; none in an offload worker, which never hands work on.
std::shared_ptr<gax_inference::LocalGenerationOffload> current_local_offload(const gax_home::Env& env);
void install_local_offload(std::shared_ptr<gax_inference::LocalGenerationOffload> offload);

struct RemoteDeadline {
  std::uint64_t budget_ms = 0;
  std::chrono::steady_clock::time_point deadline;
  // Until the deadline from `now`, never negative.
  // `now`: the monotonic time of the services' clock.
  std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point now) const;
};
void register_remote_deadline(const std::string& request_key, RemoteDeadline deadline);
void remove_remote_deadline(const std::string& request_key);
// The deadline of the request of this thread's control scope, or none.
std::optional<RemoteDeadline> current_remote_deadline();

// Entered on a thread for one request; left when destroyed.
class InferenceControlScope {
 public:
  InferenceControlScope(std::string request_key, std::shared_ptr<std::atomic<bool>> terminated);
  ~InferenceControlScope();
  InferenceControlScope(const InferenceControlScope&) = delete;
  InferenceControlScope& operator=(const InferenceControlScope&) = delete;

 private:
  std::string key_;
  std::shared_ptr<std::atomic<bool>> terminated_;
  InferenceControlScope* previous_;
  friend std::optional<RemoteDeadline> current_remote_deadline();
  friend std::expected<void, gax_inference_types::InferenceError> ensure_not_controlled_terminated();
};

// Fails with "controlled inference termination confirmed" when this thread's scope says so.
std::expected<void, gax_inference_types::InferenceError> ensure_not_controlled_terminated();

}  // namespace gax_local
