// One HTTP request watched in its two phases, on the engine's clock: waiting for the reply's head,
// then reading its body. The request runs on its own while the caller looks at its bounds every
// slice; a phase the caller gives up on stops the transfer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "gax_async/task.hpp"
#include "gax_base/clock.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/remote_failure.hpp"

namespace gax_inference {

// Asked after each slice in which the phase has not ended, with the time the phase has lasted:
// true to wait on.
using PhaseKeep = std::function<bool(RequestPhase phase, gax_base::Clock::Duration lasted)>;

struct PhasedReply {
  // The client's answer; none when a phase was cut.
  std::optional<std::expected<gax_http::Response, gax_http::Error>> reply;
  // The phase that was cut, or (with a reply) the last phase that started.
  RequestPhase phase = RequestPhase::head;
};

gax_async::Task<PhasedReply> send_in_phases(std::shared_ptr<const gax_http::Client> client, gax_http::Request request,
                                            std::shared_ptr<gax_base::Clock> clock, PhaseKeep keep,
                                            PhaseObserver observer = {},
                                            std::chrono::milliseconds slice = std::chrono::milliseconds(200));

// The keep rule of a phase bounded by `bound` on its own.
PhaseKeep phase_bound(std::chrono::milliseconds bound);

}  // namespace gax_inference
