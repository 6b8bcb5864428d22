#include "gax_runtime/binding/py_call.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "gax_async/blocking.hpp"
#include "gax_async/sync.hpp"

namespace gax_runtime::binding {

namespace {

PyCallError not_started_error() {
  // Final: no later attempt may start either.
  return PyCallError{PyCallError::Kind::not_started, std::string(kNotStartedInterrupted), true};
}

}  // namespace

PyFunction PyFunction::on_lane(Ref fn, Lane lane) {
  return PyFunction(std::make_shared<Ref>(std::move(fn)), Route{std::move(lane), false, nullptr});
}

PyFunction PyFunction::on_pool(Ref fn, Lane lane, bool one_at_a_time) {
  return PyFunction(std::make_shared<Ref>(std::move(fn)),
                    Route{std::move(lane), true, one_at_a_time ? std::make_shared<gax_async::Mutex>() : nullptr});
}

PyFunction PyFunction::switching(std::shared_ptr<LaneSwitch> sw) const {
  PyFunction f = *this;
  // Turns of its own on the second lane: the undoing after Ctrl-C does not
  // wait behind a call the run abandoned.
  f.second_ = Route{sw->second, first_.on_pool, first_.turn ? std::make_shared<gax_async::Mutex>() : nullptr};
  f.switch_ = std::move(sw);
  return f;
}

gax_async::Task<PyCallResult> PyFunction::call_on(std::shared_ptr<Ref> fn, Route route, std::vector<std::string> args) {
  // The job owns the reference to the callable, the texts and the outcome:
  // on the pool a time limit or the run's end may leave it running after
  // this task is gone, and a cancelled run may drop the function meanwhile.
  struct Shared {
    std::shared_ptr<Ref> fn;
    std::vector<std::string> args;
    PyCallResult out;
  };
  auto sh = std::make_shared<Shared>(Shared{std::move(fn), std::move(args), std::unexpected(not_started_error())});
  auto call = [](std::shared_ptr<Shared>& sh) {
    std::array<std::string_view, 4> views;
    const std::size_t n = std::min(views.size(), sh->args.size());
    std::copy_n(sh->args.begin(), n, views.begin());
    Ref* fn = sh->fn.get();
    sh->out = call_here([fn] { return fn->clone(); }, std::span<const std::string_view>(views.data(), n), Want::str);
  };
  // On the caller's lane the call runs on the thread waiting for the run,
  // never on a runtime worker: waiting for the GIL there would stall every
  // task of that worker, and a callable that itself blocks (execute(), a
  // daemon call) would deadlock it.
  bool ran = false;
  if (route.on_pool) {
    ran = co_await run_on_pool(route.lane, gax_async::owned_job(+call, sh), route.turn);
  } else {
    std::move_only_function<void()> job = [sh, call]() mutable { call(sh); };
    ran = co_await run_on_lane(route.lane, std::move(job));
  }
  if (!ran) co_return std::unexpected(not_started_error());
  co_return std::move(sh->out);
}

gax_async::Task<PyCallResult> PyFunction::call(std::vector<std::string> args) const {
  // A copy in this frame: the holder may be gone by the time a call ends.
  const PyFunction self = *this;
  if (!self.switch_) co_return co_await call_on(self.fn_, self.first_, std::move(args));
  LaneSwitch& sw = *self.switch_;
  if (!sw.moved.cancelled()) {
    PyCallResult r = co_await call_on(self.fn_, self.first_, args);
    // The run hears of the Ctrl-C before the failure, which it may keep as
    // data: its stage fails as interrupted instead of going on as if the
    // callable had answered.
    if (!r && r.error().interrupted()) sw.stop.cancel();
    // Only the undoing of a stopped run starts a call after Ctrl-C, and only
    // a call that never started is tried again.
    if (r || !r.error().not_started() || !sw.compensating.load()) co_return r;
    co_await sw.moved.wait_cancelled();
  } else if (!sw.compensating.load()) {
    co_return std::unexpected(not_started_error());
  }
  if (!sw.served.load()) co_return std::unexpected(not_started_error());
  co_return co_await call_on(self.fn_, self.second_, std::move(args));
}

}  // namespace gax_runtime::binding
