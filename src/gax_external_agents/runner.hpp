// One task run on one external agent: admission (detection, the chain guard, isolation), each
// agent's launch as a child in its own process group, the reading of its output while it runs, and
// the race of the run against its time-out and a cancellation flag. Whatever the outcome, the
// child's whole process group is ended and reaped and the run's temporary files are removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gax_async/task.hpp"
#include "gax_external_agents/host.hpp"
#include "gax_external_agents/options.hpp"
#include "gax_external_agents/result.hpp"

namespace gax_external_agents::runner {

using Outcome = std::variant<InvokeResult, InvokeError>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The longest line of an agent's output that is read whole; a longer one is skipped (its bytes are
// read and dropped) and counted.
inline constexpr std::size_t kLineCap = 8u << 20;
// The most bytes kept of the output an agent collects at exit (Gemini CLI's answer, mini-swe-agent's
// stderr); past it the pipe is closed and the cut is logged.
inline constexpr std::size_t kCollectCap = 16u << 20;
// The most bytes kept of a streaming agent's standard error.
inline constexpr std::size_t kStderrCap = 262144;

gax_async::Task<Outcome> invoke(Host host, std::string id, std::string task, InvokeOptions options);
gax_async::Task<Outcome> invoke_with_emitter(Host host, std::string id, std::string task, InvokeOptions options,
                                             Emitter emitter);
gax_async::Task<Outcome> invoke_with_emitter_and_cancel(Host host, std::string id, std::string task,
                                                        InvokeOptions options, Emitter emitter, CancelFlag cancel);

}  // namespace gax_external_agents::runner
