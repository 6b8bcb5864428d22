#include "gax_inference/engine/internal/runner.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "gax_async/runtime.hpp"
#include "gax_base/fork.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/internal/call_state.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_inference {

namespace runner {

std::string RunnerError::message() const {
  return (kind == Kind::Declined ? "runner declined: " : "runner failed: ") + text;
}

EventEmitter& EventEmitter::operator=(EventEmitter&& o) noexcept {
  if (this != &o) {
    if (channel_) channel_->close();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

EventEmitter::~EventEmitter() {
  if (channel_) channel_->close();
}

Task<bool> EventEmitter::emit(StreamEvent event) {
  if (!channel_) co_return false;
  const bool sent = co_await channel_->send_async(std::move(event));
  co_return sent;
}

namespace {
// Leaked: calls on the runtime's threads may still look it up while static objects are destroyed.
struct Slot {
  gax_base::ForkSafeMutex& mutex = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::shared_ptr<InferenceRunner> runner;
};
Slot& slot() {
  static auto* const s = new Slot();
  return *s;
}
}  // namespace

std::shared_ptr<InferenceRunner> current_inference_runner() {
  std::lock_guard lock(slot().mutex);
  return slot().runner;
}

std::shared_ptr<InferenceRunner> register_inference_runner(std::shared_ptr<InferenceRunner> runner) {
  std::lock_guard lock(slot().mutex);
  std::swap(slot().runner, runner);
  return runner;
}

struct AbortOnDropTask::State {
  gax_async::CancellationToken token;
  gax_async::Event done;
  std::mutex mutex;
  std::optional<Output> output;
};

namespace {
Task<void> run_task(std::shared_ptr<InferenceRunner> runner, GenerateRequest request, EventEmitter emitter,
                    std::shared_ptr<void> keep, AbortOnDropTask::Output* out, gax_async::CancellationToken token,
                    gax_async::Event* done, std::mutex* mutex) {
  std::optional<AbortOnDropTask::Output> result;
  try {
    auto outcome = co_await gax_async::until_cancelled(token, runner->run(std::move(request), std::move(emitter)));
    if (outcome) result.emplace(std::move(*outcome));
  } catch (const std::exception& e) {
    result.emplace(std::unexpected(std::string(e.what())));
  } catch (...) {
    result.emplace(std::unexpected(std::string("unknown exception")));
  }
  // The future and the runner reference are dropped before completing.
  runner.reset();
  {
    std::lock_guard lock(*mutex);
    if (result) *out = std::move(*result);
  }
  done->set();
  (void)keep;
}
}  // namespace

AbortOnDropTask AbortOnDropTask::spawn(std::shared_ptr<InferenceRunner> runner, GenerateRequest request,
                                       EventEmitter emitter) {
  auto st = std::make_shared<State>();
  st->output.emplace(std::unexpected(std::string("runner task aborted")));
  gax_async::spawn(run_task(std::move(runner), std::move(request), std::move(emitter), st, &*st->output, st->token,
                            &st->done, &st->mutex));
  return AbortOnDropTask(std::move(st));
}

AbortOnDropTask& AbortOnDropTask::operator=(AbortOnDropTask&& o) noexcept {
  if (this != &o) {
    abort();
    state_ = std::move(o.state_);
  }
  return *this;
}

AbortOnDropTask::~AbortOnDropTask() { abort(); }

void AbortOnDropTask::abort() {
  if (auto st = std::move(state_)) st->token.cancel();
}

Task<AbortOnDropTask::Output> AbortOnDropTask::join() {
  auto st = std::move(state_);
  if (!st) co_return std::unexpected(std::string("runner task already joined"));
  co_await st->done.wait();
  std::lock_guard lock(st->mutex);
  co_return std::move(*st->output);
}

}  // namespace runner

namespace {
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}
}  // namespace

Task<std::optional<GenerateResult>> InferenceEngine::run_delegated_candidate(CallState& call, Attempt& a) {
  using Out = std::optional<GenerateResult>;
  const auto skip = [&](InferenceError e) {
    record_fallback_from(call.fallbacks, a.display_name, e);
    call.last_error = std::move(e);
  };
  auto r = runner::current_inference_runner();
  if (!r) {
    InferenceError e(error::InferenceFailed{std::string(runner::kNoRunnerRegistered)});
    {
      auto w = co_await tracker_lock_.write();
      tracker_.record_not_model_fault(a.trace_id, e.message(), UnattributedReason::Unregistered);
    }
    skip(std::move(e));
    co_return Out{};
  }

  auto channel = std::make_shared<gax_async::Channel<runner::StreamEvent>>(runner::kRunnerEventCapacity);
  auto task = runner::AbortOnDropTask::spawn(std::move(r), call.working, runner::EventEmitter(channel));
  stream::StreamAccumulator acc;
  for (;;) {
    auto ev = co_await channel->recv();
    if (!ev) break;
    acc.push(std::move(*ev));
  }
  auto folded = std::move(acc).finish_with_usage();
  auto joined = co_await task.join();

  if (!joined) {
    InferenceError e(error::InferenceFailed{"runner task panicked: " + joined.error()});
    {
      auto w = co_await tracker_lock_.write();
      tracker_.record_failure(a.trace_id, e.message());
    }
    skip(std::move(e));
    co_return Out{};
  }
  if (!*joined) {
    const auto& re = joined->error();
    const std::string text = re.message();
    {
      auto w = co_await tracker_lock_.write();
      if (re.kind == runner::RunnerError::Kind::Failed)
        tracker_.record_failure(a.trace_id, text);
      else
        tracker_.record_not_model_fault(a.trace_id, text, UnattributedReason::Unregistered);
    }
    // Runner failures never touch the breakers or the chain.
    InferenceError e(error::InferenceFailed{text});
    record_auth_dead_lane(call.auth_dead_lane, a.display_name, e);
    record_route_credential_failure(call.route_failure, a.display_name, e, a.primary && call.model_named);
    skip(std::move(e));
    co_return Out{};
  }
  runner::RunnerResult result = std::move(**joined);
  GenerationOutcome outcome;
  outcome.text = blank(result.text) ? std::move(folded.text) : std::move(result.text);
  outcome.tool_calls = result.tool_calls.empty() ? std::move(folded.tool_calls) : std::move(result.tool_calls);
  outcome.finish_reason = std::move(folded.finish_reason);
  a.delegated_success = true;
  co_return Out(co_await assemble_success(call, a, std::move(outcome)));
}

}  // namespace gax_inference

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
