#include "gax_inference/engine/phased_send.hpp"

#include <cxxabi.h>

#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include "gax_async/cancel.hpp"
#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"

namespace gax_inference {
namespace {

// What the running request and its watcher share.
struct PhasedState {
  std::shared_ptr<const gax_http::Client> client;
  std::mutex mu;
  std::optional<std::expected<gax_http::Response, gax_http::Error>> reply;
  gax_async::CancellationToken done;
  gax_async::CancellationToken head = done.child_token();  // the head arrived, or the request ended
  std::stop_source stop;
};

gax_async::Task<void> run_phased(std::shared_ptr<PhasedState> state, gax_http::Request request) {
  std::optional<std::expected<gax_http::Response, gax_http::Error>> reply;
  try {
    reply = co_await state->client->send(std::move(request));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // The watcher must hear of the end whatever it was, or it would wait out its bound.
    reply = std::unexpected(gax_http::Error{gax_http::ErrorKind::setup, false, e.what()});
  }
  {
    std::lock_guard lock(state->mu);
    state->reply = std::move(reply);
  }
  state->done.cancel();
}

// Stops the transfer when the watcher leaves before it ended (a cut, a cancelled wait).
struct StopUnlessDone {
  std::shared_ptr<PhasedState> state;
  ~StopUnlessDone() {
    if (!state->done.cancelled()) state->stop.request_stop();
  }
};

}  // namespace

PhaseKeep phase_bound(std::chrono::milliseconds bound) {
  return [bound](RequestPhase, gax_base::Clock::Duration lasted) { return lasted < bound; };
}

gax_async::Task<PhasedReply> send_in_phases(std::shared_ptr<const gax_http::Client> client, gax_http::Request request,
                                            std::shared_ptr<gax_base::Clock> clock, PhaseKeep keep,
                                            PhaseObserver observer, std::chrono::milliseconds slice) {
  auto state = std::make_shared<PhasedState>();
  state->client = std::move(client);
  request.stop = state->stop.get_token();
  request.on_head = [head = state->head] { head.cancel(); };
  StopUnlessDone guard{state};
  gax_async::spawn(run_phased(state, std::move(request)));

  RequestPhase phase = RequestPhase::head;
  auto started = clock->monotonic_now();
  if (observer) observer(phase);
  for (;;) {
    const gax_async::CancellationToken& ends = phase == RequestPhase::head ? state->head : state->done;
    if (!ends.cancelled()) {
      const bool slept = co_await gax_async::sleep_until(*clock, clock->monotonic_now() + slice, ends);
      // A slice and the phase's end in the same instant: the end wins.
      if (slept && !ends.cancelled() && !keep(phase, clock->monotonic_now() - started)) {
        state->stop.request_stop();
        co_return PhasedReply{std::nullopt, phase};
      }
      continue;
    }
    if (phase == RequestPhase::head && !state->done.cancelled()) {
      phase = RequestPhase::body;
      started = clock->monotonic_now();
      if (observer) observer(phase);
      continue;
    }
    break;
  }
  std::lock_guard lock(state->mu);
  co_return PhasedReply{std::move(state->reply), phase};
}

}  // namespace gax_inference
