// Blocking jobs that their waiter may leave behind: the Python calls of concurrent work, whose
// waiter gives up at a time limit while the call runs on and its late result is dropped. The one
// exception to spawn_blocking()'s rule that a job never outlives its wait (coro.hpp), so the job
// cannot capture: it is a plain function called with values moved into the job.
#pragma once

#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <utility>

#include "gax_async/coro.hpp"

namespace gax_async {

// The stop token of the blocking job (spawn_blocking, run_blocking) this thread is running, or an
// empty token (stop_possible() false) outside one. For a wait deep inside a job whose callers hand
// down no token (the daemon's secret broker asked by a credential lookup): it ends when the job is
// asked to stop, as the job's own token would.
std::stop_token current_job_stop();

namespace detail {
template <class T>
struct is_reference_wrapper : std::false_type {};
template <class T>
struct is_reference_wrapper<std::reference_wrapper<T>> : std::true_type {};
template <class T>
struct is_span : std::false_type {};
template <class T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};
template <class T>
struct is_string_view : std::false_type {};
template <class C, class Tr>
struct is_string_view<std::basic_string_view<C, Tr>> : std::true_type {};

// What an OwnedJob may hold: values (owning smart pointers included), never something that
// refers to memory another owner frees.
template <class T>
inline constexpr bool owned_argument_v =
    !std::is_pointer_v<T> && !std::is_member_pointer_v<T> && !is_reference_wrapper<T>::value && !is_span<T>::value &&
    !is_string_view<T>::value;
}  // namespace detail

// A function without captures and the values it runs with, owned by the job.
class OwnedJob {
 public:
  OwnedJob() = default;
  void run() { run_(); }
  explicit operator bool() const { return static_cast<bool>(run_); }

  template <class... Args>
  requires(detail::owned_argument_v<Args>&&...) friend OwnedJob
      owned_job(void (*fn)(std::type_identity_t<Args>&...), Args... args);

 private:
  explicit OwnedJob(std::move_only_function<void()> run) : run_(std::move(run)) {}
  std::move_only_function<void()> run_;
};

// `fn(args...)` as a job owning `args` (a captureless lambda converts to `fn`). Refused for an
// argument that refers to memory it does not own (a raw pointer, a reference wrapper, a string_view,
// a span): what it refers to may be gone when the job runs.
template <class... Args>
requires(detail::owned_argument_v<Args>&&...) OwnedJob
    owned_job(void (*fn)(std::type_identity_t<Args>&...), Args... args) {
  return OwnedJob([fn, ... args = std::move(args)]() mutable { fn(args...); });
}

namespace detail {

// Where run_blocking_via() hands its job: `submit` runs the job it is given exactly once, on a
// thread of its choosing (it may hold it in a queue of its own first).
using BlockingSubmit = void (*)(std::move_only_function<void()> job);
// Runs `job` through `submit` and completes once it has run, or at once with operation_aborted
// when the awaiting operation is cancelled: the job then runs on, on its own, and a failure of it
// is logged.
Task<void> run_blocking_via(BlockingSubmit submit, OwnedJob job);
// Runs `job` once on a thread of the blocking pool, without waiting for it.
void submit_blocking(std::move_only_function<void()> job);

}  // namespace detail
}  // namespace gax_async
