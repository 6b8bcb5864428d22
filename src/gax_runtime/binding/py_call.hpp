// The one way the runtime calls a Python callable: tools, agents, the
// daemon's handlers and every later callback.
//
// A call takes str arguments and wants a str back (or nothing). Its outcome
// is the returned text or a PyCallError, whose kind tells a KeyboardInterrupt
// raised by the callable and a call dropped because its caller was
// interrupted apart from any other failure: callers branch on the kind, never
// on the text.
//
//   auto fn = binding::PyFunction::on_pool(binding::Ref::borrow(agent_fn), lane, false);
//   auto r = co_await fn.call({spec_json, task});   // the GIL taken on the pool thread
//   if (!r && r.error().interrupted()) ...
//
// From a thread of ours that does not hold the GIL (a daemon handler's
// thread), call_here() runs the call at once on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_async {
class Mutex;
}

namespace gax_runtime::binding {

// Why a Python call gave no result.
struct PyCallError {
  enum class Kind : std::uint8_t {
    raised,            // the callable raised (text: "module.Type: str(e)")
    interrupted,       // ... a KeyboardInterrupt (or subclass)
    not_str,           // it returned something else than the str wanted (text: the TypeError's)
    interpreter_gone,  // the interpreter is finalizing: no call was made (text: kInterpreterGone)
    not_started,       // dropped before it started: its caller was interrupted (kNotStartedInterrupted)
    absent,            // there was no callable to call (an empty slot, a released handler)
  };
  Kind kind = Kind::raised;
  std::string text;
  // Not worth a retry: a TerminalToolError (or subclass), a KeyboardInterrupt
  // on the main thread (the whole call is being stopped), or a call that
  // never started.
  bool terminal = false;

  bool interrupted() const { return kind == Kind::interrupted; }
  bool not_started() const { return kind == Kind::not_started; }
};

// The returned str (empty when no str was wanted), or why there is none.
using PyCallResult = std::expected<std::string, PyCallError>;

enum class Want : std::uint8_t { str, nothing };

// Calls `fn` with str arguments (UTF-8, bad bytes replaced); the calling
// thread holds the GIL. A KeyboardInterrupt raised on the main thread also
// stops the wait that runs this call (see block()).
PyCallResult call_held(PyObject* fn, std::span<const std::string_view> args, Want want);

// The same from a thread that does not hold the GIL: checks the interpreter
// is alive, takes the GIL, asks `pick` for the callable (a Ref, read with the
// GIL held, so a slot or a handler released meanwhile is seen as empty:
// Kind::absent), and calls it.
template <class Pick>
PyCallResult call_here(Pick&& pick, std::span<const std::string_view> args, Want want) {
  // Once the interpreter is finalizing, a thread that takes the GIL is ended
  // by the interpreter itself: do not call Python at all then.
  if (!interpreter_alive()) {
    return std::unexpected(PyCallError{PyCallError::Kind::interpreter_gone, std::string(kInterpreterGone), false});
  }
  GilScope gil;
  Ref fn = pick();
  if (!fn) return std::unexpected(PyCallError{PyCallError::Kind::absent, {}, false});
  return call_held(fn.get(), args, want);
}
template <class Pick>
PyCallResult call_here(Pick&& pick, std::initializer_list<std::string_view> args, Want want) {
  return call_here(std::forward<Pick>(pick), std::span(args.begin(), args.size()), want);
}

// The lanes of a run that must still undo its work after Ctrl-C. Until then
// its calls go through the caller's lane; an interrupt closes that lane and no
// call starts on it again, so the calls of the undoing move to `second`,
// which the caller serves while it waits for the run to end.
struct LaneSwitch {
  explicit LaneSwitch(gax_async::CancellationToken run_stop) : stop(std::move(run_stop)) {}
  Lane second = make_lane();
  // The run's own token: a callable that raises KeyboardInterrupt stops the
  // run, which hears of it before the failure, which it might keep as data.
  gax_async::CancellationToken stop;
  gax_async::CancellationToken moved;  // cancelled once the caller has stopped serving the first lane
  std::atomic<bool> served{false};     // ... and serves the second
  std::atomic<bool> compensating{false};
};

// One Python callable and where its calls run. Copies share the callable.
class PyFunction {
 public:
  // One at a time on the thread waiting on `lane` (see run_on_lane()).
  static PyFunction on_lane(Ref fn, Lane lane);
  // On threads of the blocking pool, each taking the GIL for its call, so
  // the waiting thread keeps its loop turning and a caller's time limit
  // holds while Python runs (a late result is dropped). `one_at_a_time`: the
  // calls of this function never overlap (see run_on_pool()). Once `lane`'s
  // caller was interrupted, no call starts.
  static PyFunction on_pool(Ref fn, Lane lane, bool one_at_a_time);
  // The same calls, switching to `sw`'s second lane for the undoing after
  // Ctrl-C (with turns of their own there).
  PyFunction switching(std::shared_ptr<LaneSwitch> sw) const;

  // Calls the function with `args`, wanting a str back; the caller need not hold the GIL.
  gax_async::Task<PyCallResult> call(std::vector<std::string> args) const;

  // Its calls run on the thread that drives the caller's run.
  bool on_caller_thread() const { return !first_.on_pool; }

 private:
  struct Route {
    Lane lane;
    bool on_pool = false;
    std::shared_ptr<gax_async::Mutex> turn;  // on the pool: held by the call under way
  };
  PyFunction(std::shared_ptr<Ref> fn, Route first) : fn_(std::move(fn)), first_(std::move(first)) {}
  static gax_async::Task<PyCallResult> call_on(std::shared_ptr<Ref> fn, Route route, std::vector<std::string> args);

  std::shared_ptr<Ref> fn_;
  Route first_;
  std::shared_ptr<LaneSwitch> switch_;
  Route second_;
};

}  // namespace gax_runtime::binding
