// Sleeping on the one clock from a task: the real clock is followed on the runtime's timers, a
// test's clock wakes the sleeper when the test moves it to the deadline.
#pragma once

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"

namespace gax_async {

// Waits until `clock`'s monotonic time reaches `deadline`: true then (at once for a deadline
// already past), false when `cancel` fired first. The clock must outlive the wait.
Task<bool> sleep_until(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline, CancellationToken cancel);

// A stopper for until() and race(): ends when `clock` reaches `deadline`, so that one deadline can
// bound several steps in turn. The clock must outlive the wait.
Task<void> reach(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline);

}  // namespace gax_async
