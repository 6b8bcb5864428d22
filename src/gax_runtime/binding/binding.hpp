// The module's one binding layer over the CPython API.
//
// A Python entry is one table row (name, parameter list, doc string, handler)
// and one handler. The layer binds positional and keyword arguments with
// CPython's own TypeError texts, converts each argument by its declared kind
// (strict bool, no str for a list, None only where the default is None,
// __index__ for integers), runs the handler under the failure guards and
// maps C++ errors to Python exceptions. Handlers never parse arguments.
//
//   PyObject* py_execute(binding::Call& c) {
//     const std::string& proposal = c.text(0);
//     ...
//     auto result = binding::block(run(...));   // GIL released meanwhile
//     return binding::str(result);
//   }
//   const binding::Entry kFunctions[] = {
//       {"execute", "proposal_json: str, tool_names: list[str], tool_fn: object", "Runs ...", py_execute},
//   };
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/fork.hpp"
#include "gax_runtime/binding/signature.hpp"

namespace gax_async {
class Mutex;
class OwnedJob;
}  // namespace gax_async

namespace gax_runtime::binding {

class Call;
using Handler = PyObject* (*)(Call&);

enum EntryFlags : unsigned { kNone = 0, kStatic = 1 };

// One Python function or method. `handler` null: declared but not built yet,
// so it is not registered at all (no stub raising "not implemented").
struct Entry {
  const char* name;
  const char* params;  // see parse_signature(); "" for none
  const char* doc;     // description after the signature lines; may be ""
  Handler handler;
  unsigned flags = kNone;
};

// ---------------------------------------------------------------------------
// Whether the calling thread holds the GIL, decided from the thread state
// that holds it (never from PyGILState_Check() alone, which answers yes on
// every thread once a subinterpreter exists).
bool this_thread_holds_gil();

// Debug builds check that a reference is taken or released only under the GIL.
#ifdef NDEBUG
#define GAX_ASSERT_GIL() ((void)0)
#else
#define GAX_ASSERT_GIL() assert(::gax_runtime::binding::this_thread_holds_gil())
#endif

// Owned references. Dropping one without the GIL (on a runtime or pool
// thread) queues the release for the next time a Python entry runs.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    if (o) GAX_ASSERT_GIL();
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  // A new strong reference; only with the GIL held.
  Ref clone() const { return borrow(p_); }
  void reset();

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Releases the queued references; entries call it on the way in.
void release_pending();

// ---------------------------------------------------------------------------
// Errors a handler throws; the guard turns them into Python exceptions.
enum class Exc : std::uint8_t {
  type,
  value,
  runtime,
  overflow,
  key,
  os,
  keyboard_interrupt,
  daemon_rpc,
  terminal_tool
};

struct PyError : std::exception {
  Exc kind;
  std::string message;
  PyError(Exc k, std::string m) : kind(k), message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
};
// A Python exception is already set (a failed C API call): passed on as is.
struct PyErrorSet : std::exception {
  const char* what() const noexcept override { return "Python error set"; }
};

inline PyError type_error(std::string m) { return {Exc::type, std::move(m)}; }
inline PyError value_error(std::string m) { return {Exc::value, std::move(m)}; }
inline PyError runtime_error(std::string m) { return {Exc::runtime, std::move(m)}; }
// `DaemonRpcError` with its attributes code, message and (when not null) data.
struct DaemonRpcFailure : std::exception {
  std::int64_t code;
  std::string message;
  std::optional<std::string> data_json;  // the error's data as JSON text, or none for null/absent
  DaemonRpcFailure(std::int64_t c, std::string m, std::optional<std::string> d)
      : code(c), message(std::move(m)), data_json(std::move(d)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Anything else a handler throws (std::exception or not) is an internal
// failure: raised as the module's internal-failure exception, which derives
// from BaseException only, so `except Exception` does not swallow it.
PyObject* internal_failure_type();

// The module's exception types (created once per process).
PyObject* exception_type(Exc kind);

// Sets the Python exception for the exception in flight; call in a catch block.
void set_python_error_from_current();

// ---------------------------------------------------------------------------
// Arguments of one call, converted and owned by the call (texts are copies,
// so handlers may use them with the GIL released).
using Value =
    std::variant<std::monostate, std::string, std::uint64_t, double, bool, std::vector<std::string>, PyObject*>;

class Call {
 public:
  Call(PyObject* self, const Signature& sig) : self_(self), sig_(sig), values_(sig.params.size()) {}

  // The receiver: the module for module functions, the instance for methods.
  PyObject* self() const { return self_; }

  bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_[i]); }
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_[i]); }
  // The text argument itself, moved out of the call (one the handler wipes when done: a secret).
  std::string take_text(std::size_t i) { return std::move(std::get<std::string>(values_[i])); }
  std::optional<std::string> opt_text(std::size_t i) const {
    return present(i) ? std::optional<std::string>(text(i)) : std::nullopt;
  }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(std::get<std::uint64_t>(values_[i])); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_[i]); }
  std::optional<std::uint64_t> opt_u64(std::size_t i) const {
    return present(i) ? std::optional<std::uint64_t>(u64(i)) : std::nullopt;
  }
  double f64(std::size_t i) const { return std::get<double>(values_[i]); }
  bool flag(std::size_t i) const { return std::get<bool>(values_[i]); }
  const std::vector<std::string>& texts(std::size_t i) const { return std::get<std::vector<std::string>>(values_[i]); }
  std::optional<std::vector<std::string>> opt_texts(std::size_t i) const {
    return present(i) ? std::optional(texts(i)) : std::nullopt;
  }
  // Borrowed for the call; nullptr when absent (None for an optional one).
  PyObject* object(std::size_t i) const { return present(i) ? std::get<PyObject*>(values_[i]) : nullptr; }
  const Signature& signature() const { return sig_; }

  Value& slot(std::size_t i) { return values_[i]; }

 private:
  PyObject* self_;
  const Signature& sig_;
  std::vector<Value> values_;
};

// ---------------------------------------------------------------------------
// Results (new references; throw PyErrorSet when Python fails to build one).
PyObject* str(std::string_view s);
// A str of the UTF-8 text `s` (one holding a secret) made in one block: the decoder's own way
// writes a text past ASCII into interim blocks that it widens as wider characters come and gives
// up unwiped, each holding the text read so far. Text that is not UTF-8 raises as str does.
PyObject* str_in_one_block(std::string_view s);
PyObject* none();
PyObject* boolean(bool b);
PyObject* integer(std::uint64_t v);
PyObject* integer_signed(std::int64_t v);
PyObject* str_list(const std::vector<std::string>& v);
PyObject* optional_str(const std::optional<std::string>& s);

// The display text of a Python exception: "module.Type: str(e)" ("<exception
// str() failed>" when str() fails). GIL held.
std::string exception_display(PyObject* exc);
// The exception currently set, fetched and cleared (nullptr when none).
Ref fetch_exception();

// ---------------------------------------------------------------------------
// Blocking on the shared runtime. Releases the GIL and runs `task` on the
// calling thread: the thread runs an event loop of its own (see
// gax_async::CallerLoop) until the task is done, so the task's steps cost no
// hand-off; only what it spawns elsewhere (executor(), spawn(), blocking
// calls, a connection's reader) runs on the process-wide runtime, built on
// first use, and wakes the waiting thread once when it posts back. On the
// main thread a pending Ctrl-C stops the wait: the task is cancelled, winds
// down on a pool thread (a blocking job it waits for is asked to stop and
// waited for there, see gax_async::spawn_blocking), and KeyboardInterrupt is
// raised at once (PyErrorSet thrown). Exceptions of the task propagate.
//
// Calls into Python that run one at a time on the caller's thread (a
// proposal's Python tools in execute()) go through a Lane; calls made by
// concurrent work go to run_on_pool() below. The waiting thread runs a lane's
// calls between the task's steps (taking the GIL for each), so no runtime
// worker ever waits for the GIL, one thread keeps the GIL instead of a crowd
// fighting over it, and a callback that itself blocks (execute() again, a
// daemon call) simply waits on a loop and lane of its own. A call made by
// work running on a worker is handed to the waiting thread. Once the caller
// stops waiting, queued and later calls run on the blocking pool; once it was
// interrupted (Ctrl-C, or its thread ended), they are dropped and no call
// starts.
namespace detail {
struct BlockState;
}
using Lane = std::shared_ptr<detail::BlockState>;
Lane make_lane();
// Runs `job` on the lane (see above) and resumes on the awaiting task's
// executor once it is done: true when it ran, false when it was dropped
// (the caller was interrupted). A job, once started, runs to its end. From a
// step of the waiting thread's own task the job runs on that thread as soon
// as the step returns, with no wake-up.
gax_async::Task<bool> run_on_lane(Lane lane, std::move_only_function<void()> job);
// The failure text of a Python call dropped that way.
inline constexpr std::string_view kNotStartedInterrupted =
    "not started: the caller was interrupted (KeyboardInterrupt)";

// Runs `job` (a Python call, which takes the GIL itself, see
// py_call.hpp) on a thread of the blocking pool, for work that runs
// concurrently: calls made by several tasks at once then overlap as a thread
// pool's would, since a call that waits on I/O releases the GIL. A pool
// thread that holds the GIL runs the calls queued meanwhile one after another
// before letting it go; one that starts a call while others wait sends for
// another thread, so a call that waits never holds up the rest. The job owns
// what it uses (an OwnedJob, gax_async/blocking.hpp, cannot capture): it may
// outlive the awaiting task. True when it ran; false
// when it was dropped before it started because `lane`'s caller was
// interrupted (Ctrl-C). When the awaiting task is cancelled (a time limit
// passed, the run ended) it resumes at once: a call not yet started never
// starts, one under way runs to its end on its own and its result is dropped.
// Calls that share `one_at_a_time` run one after another, in the order they
// came; a call holds its turn until it ends, even one whose result is dropped.
gax_async::Task<bool> run_on_pool(Lane lane, gax_async::OwnedJob job,
                                  std::shared_ptr<gax_async::Mutex> one_at_a_time = nullptr);

// Work a thread serves besides its lane while it waits in block(): a callback
// thread's own queue, so that a callback that blocks (execute() or a daemon
// call from inside a handler) does not stall the work queued behind it on
// that thread. The thread installs it for as long as it serves its queue.
class ThreadWork {
 public:
  virtual ~ThreadWork() = default;
  // Runs queued work without waiting for more; false when there was none.
  virtual bool run_pending() = 0;
  // From now on, call `wake` whenever work is queued (empty: stop calling).
  virtual void set_waker(std::function<void()> wake) = 0;
};
// Installs the calling thread's own work (null removes it).
void set_thread_work(ThreadWork* work);

namespace detail {
// `stop`: with a token, an interrupt cancels only the token (the task winds
// down cooperatively); without one, the task itself is cancelled.
void block_begin(const Lane& st, gax_async::Task<void> body, std::optional<gax_async::CancellationToken> stop);
// Waits with the GIL released, serving the lane; false when interrupted (a
// Python error is set).
bool block_wait(const Lane& st);
}  // namespace detail

// As block(task), with a caller's token that an interrupt cancels (the task
// observes it) instead of tearing the task down at its next suspension
// point, and the lane that the task's Python calls use.
template <class T>
T block(gax_async::Task<T> task, std::optional<gax_async::CancellationToken> stop, Lane lane = nullptr);

template <class T>
T block(gax_async::Task<T> task) {
  return block(std::move(task), std::nullopt, nullptr);
}

template <class T>
T block(gax_async::Task<T> task, std::optional<gax_async::CancellationToken> stop, Lane lane) {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto out = std::make_shared<std::optional<V>>();
  auto body = [](gax_async::Task<T> t, std::shared_ptr<std::optional<V>> o) -> gax_async::Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o->emplace();
    } else {
      o->emplace(co_await std::move(t));
    }
  };
  if (!lane) lane = make_lane();
  detail::block_begin(lane, body(std::move(task), out), std::move(stop));
  if (!detail::block_wait(lane)) throw PyErrorSet{};
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

namespace detail {
// The end of a job run by block_stoppable(): set by the pool thread once the job has returned.
// One call's own (a plain mutex and condition variable): a forked child never waits on one its
// parent made, as the call that waits on it stayed in the parent.
class JobEnd {
 public:
  void set();
  // Waits up to `limit` for set(), without the GIL; true when it came.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};
}  // namespace detail

// How long an interrupted entry waits for its job to wind down before it raises all the same.
inline constexpr std::chrono::milliseconds kStopWait{10'000};

// Runs `job(stop)` on the blocking pool with the GIL released and returns what it returns. On
// Ctrl-C the wait is cancelled, which asks the job to stop (`stop`), and the entry waits for it to
// return (up to kStopWait) before KeyboardInterrupt is raised: a job that looks at its token
// between bounded steps leaves nothing running and nothing held behind the exception. Exceptions
// of the job propagate.
template <class F>
auto block_stoppable(F job) -> std::invoke_result_t<F&, std::stop_token> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  auto end = std::make_shared<detail::JobEnd>();
  auto run = [job = std::move(job), end](std::stop_token stop) mutable -> R {
    struct Ended {
      detail::JobEnd& end;
      ~Ended() { end.set(); }
    } ended{*end};
    return job(std::move(stop));
  };
  try {
    return block(gax_async::spawn_blocking(std::move(run)));
  } catch (const PyErrorSet&) {
    (void)end->wait_for(kStopWait);
    throw;
  }
}

// Runs `f` with the GIL released (for short blocking work off the runtime).
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  struct Release {
    PyThreadState* s = PyEval_SaveThread();
    // May end the thread with a forced unwind (the interpreter exiting):
    // not noexcept, or that unwind would terminate the process.
    ~Release() noexcept(false) { PyEval_RestoreThread(s); }
  } release;
  return f();
}

// The one way into Python from C++ threads.
//
// The guard for "the interpreter is still alive": false once it finalizes,
// when a thread that asks for the GIL is ended by the interpreter. Ask it
// before taking the GIL on a thread of ours.
bool interpreter_alive();

// Holds the GIL for a scope on a thread that does not hold it (releases the
// queued references on the way in). A thread the interpreter did not start
// keeps the thread state its first scope made until the thread ends: making
// one and freeing it again costs more than a short call.
class GilScope {
 public:
  GilScope();
  ~GilScope();
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

// The text of a call made once the interpreter is finalizing (none is made).
inline constexpr std::string_view kInterpreterGone = "RuntimeError: the interpreter is shutting down";
// Calls themselves: gax_runtime/binding/py_call.hpp.

// ---------------------------------------------------------------------------
// Process-wide callback slot: one Python object at most, under its own lock.
// Written with the GIL held; readers take a new reference while holding the
// GIL and never wait for the GIL under the lock.
class Slot {
 public:
  void set(Ref v);      // GIL held; the old object is released after unlocking
  Ref take();           // GIL held
  Ref get() const;      // GIL held: a new reference, or empty
  bool is_set() const;  // any thread
 private:
  // Every slot lives for the process; taken before a fork (its holders never wait for the GIL:
  // they hold it, or need none), so the child's is free.
  gax_base::ForkSafeMutex& m_ = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  Ref value_;
};
Slot& tool_handler_slot();
Slot& tool_cancel_handler_slot();
Slot& chat_handler_slot();
Slot& voice_event_handler_slot();
Slot& agent_runner_slot();

// ---------------------------------------------------------------------------
// Tables to Python objects.

// Builds the PyMethodDef array of a table (a static array with a terminating
// row) for PyType_Spec or for module registration. Rows without a handler
// are left out. `is_method`: the receiver is an instance ($self).
// `class_name` (null for module functions) names the receiver in error texts.
template <const auto& Table>
PyMethodDef* method_defs(const char* class_name);

// The rows of `base` then those of `more` (both ending in a terminating row) as one array with a
// terminating row, for a class whose methods come from several tables. Kept for the life of the
// process: Python reads a class's method array for as long as the class lives.
PyMethodDef* joined_methods(const PyMethodDef* base, const PyMethodDef* more);

// Adds a module function made from `def` to the module (and __all__).
bool add_function(PyObject* module, PyMethodDef* def);

// Appends `name` to __all__ and sets the attribute; steals `value`.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// Classes of this module, by name, for parameters annotated with a class.
void register_class(const char* name, PyTypeObject* type);
PyTypeObject* find_class(std::string_view name);

// A class whose instances hold one C++ object `T` by pointer. `ctor` builds
// it from the constructor's arguments (declared by `ctor_params`), or null
// for a class Python cannot construct (made only by a static factory, which
// uses wrap()). The C++ object is deleted with the GIL released.
struct ClassSpec {
  const char* name;         // "GaxRuntime"
  const char* doc;          // full doc string, signature lines included where wanted
  const char* ctor_params;  // parameters of the constructor, or nullptr for none allowed
  PyMethodDef* methods;     // from method_defs<Table>("Name")
  // A class whose object holds Python callables takes part in garbage
  // collection: `traverse` visits each reference the object holds, `clear`
  // drops them (both with the GIL held, on the C++ object).
  int (*traverse)(void* value, visitproc visit, void* arg) = nullptr;
  void (*clear)(void* value) = nullptr;
};
template <class T>
struct Instance {
  PyObject_HEAD T* value;
  PyObject* weakrefs;  // instances can be weakly referenced
};
// Creates the type; `make` builds T from a Call over ctor_params (may throw
// like a handler); `destroy` deletes it.
PyObject* make_class(const ClassSpec& spec, std::size_t basic_size, void* (*make)(Call&), void (*destroy)(void*));

template <class T>
PyObject* make_class(const ClassSpec& spec, T* (*make)(Call&)) {
  static T* (*maker)(Call&) = make;
  return make_class(
      spec, sizeof(Instance<T>), make ? +[](Call& c) -> void* { return maker(c); } : nullptr,
      +[](void* p) { delete static_cast<T*>(p); });
}
// The C++ object of an instance of a class made by make_class<T>.
template <class T>
T& self_as(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}
// A new instance of `type` owning `value` (for static factories).
template <class T>
PyObject* wrap(PyTypeObject* type, T* value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) {
    delete value;
    throw PyErrorSet{};
  }
  reinterpret_cast<Instance<T>*>(o)->value = value;
  return o;
}

// ---------------------------------------------------------------------------
namespace detail {
// Binds, converts, runs the handler under the guards. Never throws.
PyObject* dispatch(const Entry& e, const Signature& sig, const char* qualified, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames);
// The row's parsed parameters (parsed once; an unparsable row throws
// std::logic_error, which fails the import).
const Signature& signature(const Entry& e);

template <const auto& Table>
inline const char* table_class = nullptr;

template <const auto& Table, std::size_t I>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Entry& e = Table[I];
  static const Signature& sig = signature(e);
  return dispatch(e, sig, table_class<Table>, self, args, nargs, kwnames);
}
template <const auto& Table, std::size_t I>
PyObject* noargs(PyObject* self, PyObject*) {
  const Entry& e = Table[I];
  static const Signature& sig = signature(e);
  return dispatch(e, sig, table_class<Table>, self, nullptr, 0, nullptr);
}
// Fills `def` for a row.
void fill_def(PyMethodDef& def, const Entry& e, bool is_method, PyCFunction fast, PyCFunction noargs);
}  // namespace detail

template <const auto& Table>
PyMethodDef* method_defs(const char* class_name) {
  const bool is_method = class_name != nullptr;
  detail::table_class<Table> = class_name;
  constexpr std::size_t N = std::extent_v<std::remove_reference_t<decltype(Table)>>;
  static PyMethodDef defs[N + 1] = {};
  static bool built = false;
  if (!built) {
    std::size_t out = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((Table[I].handler ? (detail::fill_def(defs[out++], Table[I], is_method,
                                             reinterpret_cast<PyCFunction>(
                                                 reinterpret_cast<void (*)()>(&detail::fastcall<Table, I>)),
                                             &detail::noargs<Table, I>),
                            0)
                         : 0),
       ...);
    }
    (std::make_index_sequence<N>{});
    defs[out] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    built = true;
  }
  return defs;
}

}  // namespace gax_runtime::binding
