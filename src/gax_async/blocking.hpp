// Blocking jobs handed to a queue of the caller's choosing instead of the blocking pool (see
// run_blocking() in coro.hpp, whose completion and cancellation they share).
#pragma once

#include <functional>

#include "gax_async/coro.hpp"

namespace gax_async::detail {

// Where run_blocking_via() hands its job: `submit` runs the job it is given exactly once, on a
// thread of its choosing (it may hold it in a queue of its own first).
using BlockingSubmit = void (*)(std::move_only_function<void()> job);
// run_blocking() with `submit` in place of the blocking pool.
Task<void> run_blocking_via(BlockingSubmit submit, std::move_only_function<void()> job);
// Runs `job` once on a thread of the blocking pool, without waiting for it.
void submit_blocking(std::move_only_function<void()> job);

}  // namespace gax_async::detail
