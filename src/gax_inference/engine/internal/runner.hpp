// Delegated catalogue rows are served by an inference runner that the embedding host supplies: the
// process-wide slot that holds it, the errors it reports, the bounded event channel it streams
// through, and the task that runs it, aborted when the generation stops waiting for it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/channel.hpp"
#include "gax_async/sync.hpp"
#include "gax_inference/generate.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/stream.hpp"

namespace gax_inference::runner {

using gax_async::Task;
using stream::StreamEvent;

inline constexpr std::size_t kRunnerEventCapacity = 64;
inline constexpr std::string_view kNoRunnerRegistered =
    "model declares ModelSource::Delegated but no inference runner is registered";

struct RunnerResult {
  std::string text;
  std::vector<ToolCall> tool_calls;
};

struct RunnerError {
  enum class Kind : std::uint8_t { Declined, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  // "runner declined: {}" or "runner failed: {}".
  std::string message() const;
};

using RunnerOutcome = std::expected<RunnerResult, RunnerError>;

// The runner's end of one delegated generation's event channel. Move-only; the channel closes when
// the last emitter is destroyed, which tells the pipeline the stream is over.
class EventEmitter {
 public:
  explicit EventEmitter(std::shared_ptr<gax_async::Channel<StreamEvent>> channel) : channel_(std::move(channel)) {}
  EventEmitter(EventEmitter&&) noexcept = default;
  EventEmitter& operator=(EventEmitter&&) noexcept;
  ~EventEmitter();
  // Waits while the channel is full; false once the pipeline has stopped listening.
  Task<bool> emit(StreamEvent event);

 private:
  std::shared_ptr<gax_async::Channel<StreamEvent>> channel_;
};

class InferenceRunner {
 public:
  virtual ~InferenceRunner() = default;
  // Shared between threads: implementations keep their own state safe.
  virtual Task<RunnerOutcome> run(GenerateRequest request, EventEmitter emitter) = 0;
};

// The registered runner, if any.
std::shared_ptr<InferenceRunner> current_inference_runner();
// Registers (or, with null, removes) the process-wide runner; returns the one it replaced.
std::shared_ptr<InferenceRunner> register_inference_runner(std::shared_ptr<InferenceRunner> runner);

// The spawned task running one runner. Joining takes its output out; dropping it before then
// aborts the task (the runner's future is dropped without completing).
class AbortOnDropTask {
 public:
  // What joining yields: the runner's own outcome, or the text of an exception that escaped it.
  using Output = std::expected<RunnerOutcome, std::string>;

  static AbortOnDropTask spawn(std::shared_ptr<InferenceRunner> runner, GenerateRequest request, EventEmitter emitter);
  AbortOnDropTask(AbortOnDropTask&&) noexcept = default;
  AbortOnDropTask& operator=(AbortOnDropTask&&) noexcept;
  ~AbortOnDropTask();
  Task<Output> join();
  bool joinable() const { return state_ != nullptr; }

 private:
  struct State;
  explicit AbortOnDropTask(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abort();
  std::shared_ptr<State> state_;
};

}  // namespace gax_inference::runner
