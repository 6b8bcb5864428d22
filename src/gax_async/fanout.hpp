// The one bounded fan-out: job(i) for every i in [0, n) with at most `limit` jobs in flight, on
// the awaiting task's executor. Only `limit` worker coroutines exist at once, however large n is,
// so a fan-out over thousands of items holds a bounded number of frames.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_async {

// What the fan-out does once a job has thrown: start the remaining jobs anyway (each job's
// failure is its own), or start no further job (a thrown job fails the whole fan-out, so the
// rest would only do work that is thrown away). Jobs already in flight finish either way.
enum class AfterThrow { run_rest, start_no_more };

// Runs the jobs (a `limit` of 0 counts as 1) and returns, in index order, the exception each job
// ended with: null for a job that completed or, under start_no_more, was never started. A
// cancellation of the awaiting operation (Ctrl-C, a dropped run) is not a job's failure: it ends
// the fan-out and propagates. Compiled once: the spawning and joining is the costly part.
Task<std::vector<std::exception_ptr>> run_bounded_jobs(std::size_t n, std::size_t limit,
                                                       std::function<Task<void>(std::size_t)> job,
                                                       AfterThrow after_throw = AfterThrow::run_rest);

// The results of a fan-out of jobs with a value, in index order: `values[i]` is set when job i
// completed, `errors[i]` when it threw.
template <class T>
struct BoundedResults {
  std::vector<std::optional<T>> values;
  std::vector<std::exception_ptr> errors;

  // The exception of the lowest-indexed job that threw, if any.
  std::exception_ptr first_error() const {
    for (const auto& e : errors)
      if (e) return e;
    return nullptr;
  }
};

namespace detail {
template <class T>
Task<void> store_bounded_result(std::shared_ptr<std::vector<std::optional<T>>> values,
                                std::shared_ptr<std::function<Task<T>(std::size_t)>> job, std::size_t i) {
  T value = co_await (*job)(i);
  (*values)[i].emplace(std::move(value));
}
}  // namespace detail

// run_bounded_jobs over jobs with a value.
template <class T>
Task<BoundedResults<T>> run_bounded(std::size_t n, std::size_t limit, std::function<Task<T>(std::size_t)> job,
                                    AfterThrow after_throw = AfterThrow::run_rest) {
  auto values = std::make_shared<std::vector<std::optional<T>>>(n);
  auto shared_job = std::make_shared<std::function<Task<T>(std::size_t)>>(std::move(job));
  std::function<Task<void>(std::size_t)> store = [values, shared_job](std::size_t i) {
    return detail::store_bounded_result<T>(values, shared_job, i);
  };
  auto errors = co_await run_bounded_jobs(n, limit, std::move(store), after_throw);
  co_return BoundedResults<T>{std::move(*values), std::move(errors)};
}

}  // namespace gax_async
