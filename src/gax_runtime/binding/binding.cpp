#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <pythread.h>
#include <signal.h>
#include <structmember.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gax_async/blocking.hpp"
#include "gax_async/cancel.hpp"
#include "gax_async/cpu_budget.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"

namespace gax_runtime::binding {

// ---------------------------------------------------------------------------
// References released without the GIL.
namespace {
// Never destroyed: a thread the interpreter ends at exit lets go of its
// references while it unwinds, possibly after static objects are gone.
struct Pending {
  // Taken before a fork, so a forked child never inherits it locked by a thread that did not come
  // along.
  gax_base::ForkSafeMutex& m = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::vector<PyObject*> refs;
  // Thread states kept by threads of ours that have ended (see GilScope).
  std::vector<PyThreadState*> states;
};
Pending& pending() {
  static Pending* const p = new Pending();
  return *p;
}
std::atomic<bool> g_has_pending{false};
// The child's interpreter deletes every thread state but the forking thread's: the queued ones
// are gone there.
[[maybe_unused]] const bool g_pending_fork_safe =
    (gax_base::on_fork(gax_base::ForkLevel::state,
                       {nullptr, nullptr, [](void*) { pending().states.clear(); }, nullptr}),
     true);

// Counts the interpreters that finalized: a state kept from an earlier one
// was deleted along with it. Read and changed under pending().m.
unsigned g_interpreter_epoch = 0;

// The thread state a thread of ours keeps from one Python call to the next.
// When the thread ends it is queued for whoever holds the GIL next, which
// deletes it: the ending thread must not wait for the GIL (the interpreter
// may be exiting, and it would end the thread inside its own exit).
struct KeptState {
  PyThreadState* ts = nullptr;
  unsigned epoch = 0;
  ~KeptState() {
    if (!ts) return;
    Pending& pend = pending();
    std::lock_guard lock(pend.m);
    if (epoch != g_interpreter_epoch) return;
    pend.states.push_back(ts);
    g_has_pending.store(true, std::memory_order_release);
  }
};
thread_local KeptState t_kept;

// Run by the interpreter at the end of its finalization, which deleted every
// thread state, kept ones included.
void forget_kept_states() {
  Pending& pend = pending();
  std::lock_guard lock(pend.m);
  pend.states.clear();
  ++g_interpreter_epoch;
}
}  // namespace

bool this_thread_holds_gil() {
  if (!Py_IsInitialized()) return false;
  // The thread state that holds the GIL, and whether it is this thread's:
  // PyGILState_Check() alone answers yes on every thread once a
  // subinterpreter exists.
  PyThreadState* ts = _PyThreadState_UncheckedGet();
  return ts != nullptr && ts->thread_id == PyThread_get_thread_ident();
}

void Ref::reset() {
  PyObject* p = std::exchange(p_, nullptr);
  if (!p) return;
  if (this_thread_holds_gil()) {
    Py_DECREF(p);
    return;
  }
  Pending& pend = pending();
  std::lock_guard lock(pend.m);
  pend.refs.push_back(p);
  g_has_pending.store(true, std::memory_order_release);
}

void release_pending() {
  GAX_ASSERT_GIL();
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> take;
  std::vector<PyThreadState*> states;
  {
    Pending& pend = pending();
    std::lock_guard lock(pend.m);
    take.swap(pend.refs);
    states.swap(pend.states);
    g_has_pending.store(false, std::memory_order_release);
  }
  for (PyObject* p : take) Py_DECREF(p);
  // A finalizing interpreter deletes every thread state itself.
  if (!interpreter_alive()) return;
  for (PyThreadState* ts : states) {
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
  }
}

// ---------------------------------------------------------------------------
// Exception types.
namespace {
PyObject* make_type(const char* qualified, PyObject* base) {
  PyObject* t = PyErr_NewException(qualified, base, nullptr);
  if (!t) {
    PyErr_Clear();
    throw std::logic_error("Failed to initialize new exception type.");
  }
  return t;
}
}  // namespace

PyObject* internal_failure_type() {
  static PyObject* t = make_type("gax_runtime.InternalError", PyExc_BaseException);
  return t;
}

PyObject* exception_type(Exc kind) {
  switch (kind) {
    case Exc::type: return PyExc_TypeError;
    case Exc::value: return PyExc_ValueError;
    case Exc::runtime: return PyExc_RuntimeError;
    case Exc::overflow: return PyExc_OverflowError;
    case Exc::key: return PyExc_KeyError;
    case Exc::os: return PyExc_OSError;
    case Exc::keyboard_interrupt: return PyExc_KeyboardInterrupt;
    case Exc::daemon_rpc: {
      static PyObject* t = make_type("gax_runtime.DaemonRpcError", PyExc_Exception);
      return t;
    }
    case Exc::terminal_tool: {
      static PyObject* t = make_type("gax_runtime.TerminalToolError", PyExc_Exception);
      return t;
    }
  }
  return PyExc_RuntimeError;
}

namespace {
void raise_daemon_rpc(const DaemonRpcFailure& f) {
  PyObject* type = exception_type(Exc::daemon_rpc);
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(f.message.data(), static_cast<Py_ssize_t>(f.message.size()), "replace"));
  if (!msg) return;
  Ref exc = Ref::steal(PyObject_CallOneArg(type, msg.get()));
  if (!exc) return;
  Ref code = Ref::steal(PyLong_FromLongLong(f.code));
  if (!code || PyObject_SetAttrString(exc.get(), "code", code.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "message", msg.get()) < 0)
    return;
  if (f.data_json) {
    // Data the interpreter cannot decode leaves the attribute out rather than
    // hiding the daemon's error behind a decoding one.
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref();
    Ref text =
        Ref::steal(PyUnicode_DecodeUTF8(f.data_json->data(), static_cast<Py_ssize_t>(f.data_json->size()), "replace"));
    Ref data = loads && text ? Ref::steal(PyObject_CallOneArg(loads.get(), text.get())) : Ref();
    if (!data || PyObject_SetAttrString(exc.get(), "data", data.get()) < 0) PyErr_Clear();
  }
  PyErr_SetObject(type, exc.get());
}

void set_error_text(PyObject* type, const std::string& text) {
  Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!msg) return;
  PyErr_SetObject(type, msg.get());
}
}  // namespace

void set_python_error_from_current() {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) set_error_text(internal_failure_type(), "a Python error was reported but none is set");
  } catch (const PyError& e) {
    set_error_text(exception_type(e.kind), e.message);
  } catch (const DaemonRpcFailure& f) {
    raise_daemon_rpc(f);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const gax_base::HeldAcrossFork& e) {
    // An object inherited from the parent process whose lock a parent thread held at the fork:
    // the call fails as calls of the module fail, not as an internal fault, and says so.
    PyErr_Clear();
    set_error_text(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    // Out of memory is the interpreter's MemoryError, which callers know
    // how to catch, not an internal failure.
    PyErr_Clear();
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Clear();
    set_error_text(internal_failure_type(), e.what());
  } catch (...) {
    PyErr_Clear();
    set_error_text(internal_failure_type(), "internal failure without a message");
  }
}

// ---------------------------------------------------------------------------
// Results.
namespace {
bool all_ascii(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  std::uint64_t high = 0;
  for (; e - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; p != e; ++p) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}
}  // namespace

PyObject* str(std::string_view s) {
  // Long texts from the runtime (a run's result document) are ASCII as a rule: checked here in
  // one pass and copied into the new str as they are, which is what decoding them would give.
  if (s.size() >= 256 && all_ascii(s)) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (!o) throw PyErrorSet{};
    std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
  }
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!o) throw PyErrorSet{};
  return o;
}
PyObject* str_in_one_block(std::string_view s) {
  if (all_ascii(s)) {
    PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
    if (!o) throw PyErrorSet{};
    std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
  }
  // First the length in characters and the widest one, then each character written in its place.
  Py_ssize_t length = 0;
  char32_t widest = 0;
  for (std::size_t at = 0; at < s.size(); ++length) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(s, at, valid);
    if (!valid) return str(s);  // raises
    widest = std::max(widest, c);
  }
  PyObject* o = PyUnicode_New(length, static_cast<Py_UCS4>(widest));
  if (!o) throw PyErrorSet{};
  const int kind = PyUnicode_KIND(o);
  void* data = PyUnicode_DATA(o);
  Py_ssize_t i = 0;
  for (std::size_t at = 0; at < s.size(); ++i) PyUnicode_WRITE(kind, data, i, gax_base::next_code_point(s, at));
  return o;
}
PyObject* none() { Py_RETURN_NONE; }
PyObject* boolean(bool b) { return PyBool_FromLong(b); }
PyObject* integer(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) throw PyErrorSet{};
  return o;
}
PyObject* integer_signed(std::int64_t v) {
  PyObject* o = PyLong_FromLongLong(v);
  if (!o) throw PyErrorSet{};
  return o;
}
PyObject* str_list(const std::vector<std::string>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) throw PyErrorSet{};
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str(v[i]));
  return list.release();
}
PyObject* optional_str(const std::optional<std::string>& s) { return s ? str(*s) : none(); }

namespace {
std::string utf8_lossy(PyObject* s) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &n)) return std::string(p, static_cast<std::size_t>(n));
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return "?";
  }
  return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

const char* type_name_for_error(PyObject* o) { return o == Py_None ? "None" : Py_TYPE(o)->tp_name; }
}  // namespace

std::string exception_display(PyObject* exc) {
  std::string out;
  Ref qual = Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (qual)
    out = utf8_lossy(qual.get());
  else {
    PyErr_Clear();
    out = Py_TYPE(exc)->tp_name;
  }
  out += ": ";
  Ref s = Ref::steal(PyObject_Str(exc));
  if (s)
    out += utf8_lossy(s.get());
  else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

Ref fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return {};
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

namespace {
// Set when a callback run on the main thread was stopped by Ctrl-C: the
// waiting call that ran it then stops as well and raises KeyboardInterrupt.
thread_local bool t_interrupted = false;
bool on_main_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }
}  // namespace

bool interpreter_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

GilScope::GilScope() {
  const bool fresh = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (fresh) {
    // A second hold that is never let go: the state outlives this scope, and
    // the thread's next scope takes it up again.
    (void)PyGILState_Ensure();
    static const bool forget_registered = Py_AtExit(forget_kept_states) == 0;
    (void)forget_registered;
    std::lock_guard lock(pending().m);
    t_kept.ts = PyGILState_GetThisThreadState();
    t_kept.epoch = g_interpreter_epoch;
  }
  release_pending();
}
GilScope::~GilScope() {
  // A thread that asks for the GIL again (inside the callable) once the
  // interpreter is finalizing is ended by it with a forced unwind, without
  // the GIL: there is nothing to release then. While this thread holds the
  // GIL, finalizing cannot begin.
  if (interpreter_alive()) PyGILState_Release(state_);
}

namespace {
PyCallError raised_now(PyCallError::Kind kind = PyCallError::Kind::raised) {
  PyCallError out{kind, {}, false};
  Ref exc = fetch_exception();
  if (!exc) {
    out.text = "SystemError: error return without exception set";
    return out;
  }
  out.text = exception_display(exc.get());
  int t = PyObject_IsInstance(exc.get(), exception_type(Exc::terminal_tool));
  if (t < 0) PyErr_Clear();
  out.terminal = t > 0;
  // Told by its type, not its text: a subclass is an interrupt too, a
  // look-alike name is not.
  if (kind == PyCallError::Kind::raised && PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyboardInterrupt)) {
    out.kind = PyCallError::Kind::interrupted;
    if (on_main_thread()) {
      out.terminal = true;  // not worth a retry: the whole call is being stopped
      t_interrupted = true;
    }
  }
  return out;
}
}  // namespace

namespace {
// A callable that forked, and whose child came back to us instead of exiting: the child is a copy
// of this process with none of its threads, so the work this thread would go on with (the calls
// queued behind this one, the wait that runs it) belongs to the parent. The child ends here, as a
// child process that returns from its work would: its output flushed, exit status 0 (1 when the
// callable raised, reported first).
[[noreturn]] void end_forked_child(bool returned) {
  if (!returned) PyErr_Print();
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  std::fflush(nullptr);
  ::_exit(returned ? 0 : 1);
}
}  // namespace

PyCallResult call_held(PyObject* fn, std::span<const std::string_view> args, Want want) {
  GAX_ASSERT_GIL();
  // Our own reference for the call: whoever holds the callable may let it go
  // (a collector pass, a close()) while the call runs.
  Ref hold = Ref::borrow(fn);
  if (!fn) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not callable");
    return std::unexpected(raised_now());
  }
  PyObject* argv[4] = {};
  std::size_t n = 0;
  for (auto a : args) {
    if (n == std::size(argv)) break;
    // Texts from the runtime are UTF-8; a stray byte must not cost the call.
    argv[n] = PyUnicode_DecodeUTF8(a.data(), static_cast<Py_ssize_t>(a.size()), "replace");
    if (!argv[n]) {
      for (std::size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
      return std::unexpected(raised_now());
    }
    ++n;
  }
  const unsigned generation = gax_async::process_generation();
  Ref result = Ref::steal(PyObject_Vectorcall(fn, argv, n, nullptr));
  if (gax_async::process_generation() != generation) end_forked_child(static_cast<bool>(result));
  for (std::size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
  if (!result) return std::unexpected(raised_now());
  if (want == Want::nothing) return std::string();
  if (!PyUnicode_Check(result.get())) {
    return std::unexpected(PyCallError{PyCallError::Kind::not_str,
                                       std::string("TypeError: expected str, got ") + Py_TYPE(result.get())->tp_name,
                                       false});
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(result.get(), &len);
  // A str holding a lone surrogate has no UTF-8 form.
  if (!p) return std::unexpected(raised_now(PyCallError::Kind::not_str));
  return std::string(p, static_cast<std::size_t>(len));
}

// ---------------------------------------------------------------------------
// Slots.
void Slot::set(Ref v) {
  Ref old;
  {
    std::lock_guard lock(m_);
    old = std::exchange(value_, std::move(v));
  }
}
Ref Slot::take() {
  std::lock_guard lock(m_);
  return std::exchange(value_, Ref());
}
Ref Slot::get() const {
  std::lock_guard lock(m_);
  return value_.clone();
}
bool Slot::is_set() const {
  std::lock_guard lock(m_);
  return static_cast<bool>(value_);
}
// Leaked on purpose: the objects they hold live until the process ends and
// must not be released after the interpreter is gone.
Slot& tool_handler_slot() {
  static Slot* s = new Slot;
  return *s;
}
Slot& tool_cancel_handler_slot() {
  static Slot* s = new Slot;
  return *s;
}
Slot& chat_handler_slot() {
  static Slot* s = new Slot;
  return *s;
}
Slot& voice_event_handler_slot() {
  static Slot* s = new Slot;
  return *s;
}
Slot& agent_runner_slot() {
  static Slot* s = new Slot;
  return *s;
}

// ---------------------------------------------------------------------------
// Argument binding and conversion.
namespace {

std::string full_name(const Entry& e, const char* cls) {
  std::string n;
  if (cls) {
    n += cls;
    n += '.';
  }
  n += e.name;
  n += "()";
  return n;
}

[[noreturn]] void bad_argument(const Param& p, const std::string& reason) {
  throw type_error("argument '" + p.name + "': " + reason);
}

// Re-raises the pending TypeError with the argument's name in front; other
// errors (OverflowError, UnicodeEncodeError) pass on unchanged.
[[noreturn]] void prefix_pending_type_error(const Param& p) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    Ref exc = fetch_exception();
    Ref s = exc ? Ref::steal(PyObject_Str(exc.get())) : Ref();
    std::string reason = s ? utf8_lossy(s.get()) : "conversion failed";
    PyErr_Clear();
    bad_argument(p, reason);
  }
  throw PyErrorSet{};
}

std::string to_text(const Param& p, PyObject* o) {
  if (!PyUnicode_Check(o)) bad_argument(p, std::string("must be str, not ") + type_name_for_error(o));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PyErrorSet{};  // lone surrogates: the interpreter's UnicodeEncodeError
  return std::string(s, static_cast<std::size_t>(n));
}

bool is_numpy_bool(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

void convert(const Param& p, PyObject* o, Value& out) {
  if (o == Py_None && p.def == Default::none) return;  // absent
  switch (p.kind) {
    case Kind::text:
    case Kind::json: out = to_text(p, o); return;
    case Kind::u32:
    case Kind::u64: {
      Ref idx = Ref::steal(PyNumber_Index(o));
      if (!idx) prefix_pending_type_error(p);
      if (p.kind == Kind::u32) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // CPython has no range-checked 32-bit conversion of its own, so the
        // text names the argument and the range it missed.
        if (overflow != 0 || v < 0 || v > 0xffffffffLL)
          throw PyError(Exc::overflow, p.name + " must be between 0 and 4294967295");
        out = static_cast<std::uint64_t>(v);
      } else {
        unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
        out = static_cast<std::uint64_t>(v);
      }
      return;
    }
    case Kind::f64: {
      double v = PyFloat_AsDouble(o);
      if (v == -1.0 && PyErr_Occurred()) prefix_pending_type_error(p);
      out = v;
      return;
    }
    case Kind::boolean:
      if (o == Py_True)
        out = true;
      else if (o == Py_False)
        out = false;
      else if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) throw PyErrorSet{};
        out = t > 0;
      } else {
        bad_argument(p, std::string("must be bool, not ") + type_name_for_error(o));
      }
      return;
    case Kind::text_list: {
      if (PyUnicode_Check(o)) bad_argument(p, "must be a sequence of str, not str");
      if (!PySequence_Check(o))
        bad_argument(p, std::string("must be a sequence of str, not ") + type_name_for_error(o));
      Py_ssize_t n = PySequence_Size(o);
      if (n < 0) prefix_pending_type_error(p);
      std::vector<std::string> v;
      // The length is the caller's word (a __len__ may lie): reserve no more
      // than a modest start and let the items themselves grow the vector.
      v.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 256)));
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item) prefix_pending_type_error(p);
        if (!PyUnicode_Check(item.get()))
          bad_argument(p, "item " + std::to_string(i) + " must be str, not " + type_name_for_error(item.get()));
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(item.get(), &len);
        if (!s) throw PyErrorSet{};
        v.emplace_back(s, static_cast<std::size_t>(len));
      }
      out = std::move(v);
      return;
    }
    case Kind::object: out = o; return;
    case Kind::instance: {
      PyTypeObject* t = find_class(p.class_name);
      if (!t || !PyObject_TypeCheck(o, t))
        bad_argument(p, "must be " + p.class_name + ", not " + type_name_for_error(o));
      out = o;
      return;
    }
  }
}

// Matches positional and keyword arguments to the parameters with CPython's
// texts, then converts them in parameter order.
void bind(const Entry& e, const char* cls, Call& call, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = call.signature();
  const std::size_t np = sig.params.size();
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (const std::size_t npos = sig.max_positional(); given > npos) {
    std::string m = full_name(e, cls) + " takes ";
    if (npos == sig.required)
      m += std::to_string(npos);
    else
      m += "from " + std::to_string(sig.required) + " to " + std::to_string(npos);
    m += npos == 1 && npos == sig.required ? " positional argument" : " positional arguments";
    m += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    throw type_error(m);
  }
  PyObject* bound[32] = {};
  std::vector<PyObject*> bound_big;
  PyObject** slots = bound;
  if (np > 32) {
    bound_big.assign(np, nullptr);
    slots = bound_big.data();
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t klen = 0;
      const char* kname = PyUnicode_AsUTF8AndSize(key, &klen);
      if (!kname) throw PyErrorSet{};
      std::string_view kv(kname, static_cast<std::size_t>(klen));
      std::size_t idx = np;
      for (std::size_t i = 0; i < np; ++i)
        if (sig.params[i].name == kv) {
          idx = i;
          break;
        }
      if (idx == np)
        throw type_error(full_name(e, cls) + " got an unexpected keyword argument '" + std::string(kv) + "'");
      if (slots[idx])
        throw type_error(full_name(e, cls) + " got multiple values for argument '" + std::string(kv) + "'");
      slots[idx] = args[given + static_cast<std::size_t>(k)];
    }
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!slots[i]) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    throw type_error(full_name(e, cls) + " missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     quoted_name_list(missing));
  }
  for (std::size_t i = 0; i < np; ++i) {
    const Param& p = sig.params[i];
    if (!slots[i]) {
      if (p.def == Default::true_)
        call.slot(i) = true;
      else if (p.def == Default::false_)
        call.slot(i) = false;
      else if (p.def == Default::integer)
        call.slot(i) = std::uint64_t{p.integer_default};
      continue;
    }
    convert(p, slots[i], call.slot(i));
  }
}

[[noreturn]] void abort_at_boundary() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

}  // namespace

namespace detail {

PyObject* dispatch(const Entry& e, const Signature& sig, const char* cls, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
  try {
    try {
      release_pending();
      Call call(self, sig);
      bind(e, cls, call, args, nargs, kwnames);
      PyObject* r = e.handler(call);
      if (!r && !PyErr_Occurred()) throw std::logic_error(std::string(e.name) + " returned no result");
      return r;
    } catch (abi::__forced_unwind&) {
      // The interpreter ends a daemon thread at exit by unwinding it: let it go.
      throw;
    } catch (...) {
      set_python_error_from_current();
      return nullptr;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_at_boundary();
  }
}

const Signature& signature(const Entry& e) {
  static auto& m = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  static auto* parsed = [] {
    // One slot per entry of the module (a few hundred), filled at import.
    auto* map = new std::unordered_map<const Entry*, std::unique_ptr<Signature>>();
    map->reserve(512);
    return map;
  }();
  std::lock_guard lock(m);
  auto& slot = (*parsed)[&e];
  if (!slot) {
    auto s = parse_signature(e.params ? e.params : "");
    if (!s) throw std::logic_error(std::string("bad parameter list of ") + e.name + ": " + s.error());
    slot = std::make_unique<Signature>(std::move(*s));
  }
  return *slot;
}

void fill_def(PyMethodDef& def, const Entry& e, bool is_method, PyCFunction fast, PyCFunction noargs) {
  static auto* docs = new std::deque<std::string>();
  const Signature& sig = signature(e);
  const bool self_marker = is_method && !(e.flags & kStatic);
  const std::string text_sig = sig.text_signature(self_marker);
  const std::string_view name = e.name, body = e.doc ? e.doc : "", marker = "\n--\n\n";
  std::string& doc = docs->emplace_back();
  doc.reserve(name.size() + text_sig.size() + marker.size() + body.size());
  doc.append(name).append(text_sig).append(marker).append(body);
  def.ml_name = e.name;
  def.ml_doc = docs->back().c_str();
  if (sig.params.empty()) {
    def.ml_meth = noargs;
    def.ml_flags = METH_NOARGS;
  } else {
    def.ml_meth = fast;
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  }
  if (e.flags & kStatic) def.ml_flags |= METH_STATIC;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Module registration.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  Ref v = Ref::steal(value);
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  return text && PyList_Append(all.get(), text.get()) == 0 && PyObject_SetAttrString(module, name, v.get()) == 0;
}

PyMethodDef* joined_methods(const PyMethodDef* base, const PyMethodDef* more) {
  auto* out = new std::vector<PyMethodDef>();  // kept for the life of the process
  for (const PyMethodDef* d = base; d->ml_name; ++d) out->push_back(*d);
  for (const PyMethodDef* d = more; d->ml_name; ++d) out->push_back(*d);
  out->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return out->data();
}

bool add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return false;
  return add_to_module(module, def->ml_name, PyCFunction_NewEx(def, module, modname.get()));
}

namespace {
gax_base::ForkSafeMutex& g_classes_m = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::map<std::string, PyTypeObject*, std::less<>>& classes() {
  static auto* m = new std::map<std::string, PyTypeObject*, std::less<>>();
  return *m;
}
}  // namespace

void register_class(const char* name, PyTypeObject* type) {
  std::lock_guard lock(g_classes_m);
  Py_INCREF(type);
  classes()[name] = type;
}

PyTypeObject* find_class(std::string_view name) {
  std::lock_guard lock(g_classes_m);
  auto it = classes().find(name);
  return it == classes().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Classes.
namespace {
struct ClassInfo {
  Entry ctor_entry;
  void* (*make)(Call&);
  void (*destroy)(void*);
  int (*traverse)(void*, visitproc, void*) = nullptr;
  void (*clear)(void*) = nullptr;
};
gax_base::ForkSafeMutex& g_info_m = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::map<PyTypeObject*, ClassInfo*>& infos() {
  static auto* m = new std::map<PyTypeObject*, ClassInfo*>();
  return *m;
}
ClassInfo* info_of(PyTypeObject* t) {
  std::lock_guard lock(g_info_m);
  for (; t; t = t->tp_base) {
    auto it = infos().find(t);
    if (it != infos().end()) return it->second;
  }
  return nullptr;
}

PyObject* handler_unused(Call&) { return nullptr; }

PyObject* class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    try {
      release_pending();
      ClassInfo* info = info_of(type);
      if (!info) throw std::logic_error("class without construction info");
      const Signature& sig = detail::signature(info->ctor_entry);
      std::vector<PyObject*> flat;
      Ref kwnames;
      Py_ssize_t nargs = PyTuple_GET_SIZE(args);
      for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
      if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames) throw PyErrorSet{};
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
          Py_INCREF(key);
          PyTuple_SET_ITEM(kwnames.get(), k++, key);
          flat.push_back(value);
        }
      }
      Call call(nullptr, sig);
      bind(info->ctor_entry, nullptr, call, flat.data(), nargs, kwnames.get());
      void* value = info->make(call);
      PyObject* o = type->tp_alloc(type, 0);
      if (!o) {
        info->destroy(value);
        throw PyErrorSet{};
      }
      reinterpret_cast<Instance<void>*>(o)->value = value;
      return o;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      set_python_error_from_current();
      return nullptr;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_at_boundary();
  }
}

// A class made only by a factory refuses construction from Python.
PyObject* class_no_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : type->tp_name);
  return nullptr;
}

int class_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  void* value = reinterpret_cast<Instance<void>*>(self)->value;
  ClassInfo* info = value ? info_of(Py_TYPE(self)) : nullptr;
  if (info && info->traverse) return info->traverse(value, visit, arg);
  return 0;
}

int class_clear(PyObject* self) {
  void* value = reinterpret_cast<Instance<void>*>(self)->value;
  ClassInfo* info = value ? info_of(Py_TYPE(self)) : nullptr;
  if (info && info->clear) info->clear(value);
  return 0;
}

void class_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Instance<void>*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  void* value = std::exchange(reinterpret_cast<Instance<void>*>(self)->value, nullptr);
  if (value) {
    if (ClassInfo* info = info_of(type)) {
      // The C++ object may join its threads, which may need the GIL.
      Py_BEGIN_ALLOW_THREADS info->destroy(value);
      Py_END_ALLOW_THREADS
    }
  }
  type->tp_free(self);
  Py_DECREF(type);
}
}  // namespace

PyObject* make_class(const ClassSpec& spec, std::size_t basic_size, void* (*make)(Call&), void (*destroy)(void*)) {
  auto* info = new ClassInfo{Entry{spec.name, spec.ctor_params ? spec.ctor_params : "", "", handler_unused}, make,
                             destroy, spec.traverse, spec.clear};
  static auto* names = new std::deque<std::string>();
  names->push_back(std::string("gax_runtime.") + spec.name);
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(make ? &class_new : &class_no_new)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&class_dealloc)});
  const bool gc = spec.traverse != nullptr;
  if (gc) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&class_traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&class_clear)});
  }
  static PyMemberDef weak_members[] = {{"__weaklistoffset__", T_PYSSIZET,
                                        static_cast<Py_ssize_t>(offsetof(Instance<void>, weakrefs)), READONLY, nullptr},
                                       {nullptr, 0, 0, 0, nullptr}};
  slots.push_back({Py_tp_members, weak_members});
  slots.push_back({0, nullptr});
  PyType_Spec ts{};
  ts.name = names->back().c_str();
  ts.basicsize = static_cast<int>(basic_size);
  ts.flags = Py_TPFLAGS_DEFAULT | (gc ? Py_TPFLAGS_HAVE_GC : 0);
  ts.slots = slots.data();
  PyObject* type = PyType_FromSpec(&ts);
  if (!type) return nullptr;
  {
    std::lock_guard lock(g_info_m);
    infos()[reinterpret_cast<PyTypeObject*>(type)] = info;
  }
  if (make) (void)detail::signature(info->ctor_entry);
  register_class(spec.name, reinterpret_cast<PyTypeObject*>(type));
  return type;
}

// ---------------------------------------------------------------------------
// Blocking on the shared runtime.
namespace detail {

using LaneJob = std::move_only_function<void(bool run)>;

// One blocking call's lane, shared only with the task it waits for and the Python calls that task
// queues: a forked child never reaches a lane of its parent's calls (the waiting thread stayed
// behind, and what a call of the parent was doing is not carried on in the child), so `m` is a
// plain mutex.
struct BlockState {
  std::atomic<bool> done{false};
  gax_async::CallerLoop* loop = nullptr;  // the waiting thread's loop, which runs the task
  std::mutex m;
  std::exception_ptr error;
  gax_async::CancellationToken cancel;
  std::optional<gax_async::CancellationToken> stop;  // the caller's, cancelled on interrupt
  // Python calls for the waiting thread, each called with true to run it or
  // false to drop it. Once the thread stops waiting (`serving` false) they go
  // to the blocking pool instead, or, after an interrupt (`dropping`), are
  // dropped: no Python call starts once the caller was stopped.
  std::deque<LaneJob> jobs;
  bool serving = true;
  bool dropping = false;
  bool sleeping = false;  // the waiter waits in its loop: producers on other threads wake it
  bool poked = false;     // the thread's own work has something queued
};

namespace {

// The lane the calling thread is serving right now (nested waits stack up).
thread_local const BlockState* t_serving = nullptr;

// Runs a job on the blocking pool, from any thread. The job's own handler holds its awaiting
// coroutines until it is called, so nothing it refers to goes before it has run; its wait here is
// never cancelled.
void to_pool(LaneJob job) {
  auto run = [](LaneJob j) -> gax_async::Task<void> {
    auto call = [j = std::move(j)](std::stop_token) mutable { j(true); };
    co_await gax_async::spawn_blocking(std::move(call));
  };
  gax_async::spawn(run(std::move(job)));
}

gax_async::Task<void> run_guarded(gax_async::Task<void> body, Lane st) {
  try {
    if (st->stop) {
      co_await std::move(body);
    } else {
      auto stop = st->cancel.wait_cancelled();
      bool finished = co_await gax_async::until(std::move(stop), std::move(body));
      if (!finished) throw PyError(Exc::keyboard_interrupt, "");
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  // Set on the loop's own thread: whoever runs the loop sees it once this step returns.
  st->done.store(true, std::memory_order_release);
}

// Stops serving the lane. What is queued goes to the pool, or, when the
// caller was interrupted (`drop`), is dropped along with every later job:
// its awaiting task resumes and hears that the call never started.
void close_lane(const Lane& st, bool drop) {
  std::deque<LaneJob> rest;
  {
    std::lock_guard lock(st->m);
    st->serving = false;
    if (drop) st->dropping = true;
    rest.swap(st->jobs);
  }
  for (auto& j : rest) {
    if (drop)
      j(false);
    else
      to_pool(std::move(j));
  }
}

}  // namespace

void block_begin(const Lane& st, gax_async::Task<void> body, std::optional<gax_async::CancellationToken> stop) {
  // A runtime worker that waited here could be the one the task needs: a
  // clear internal failure instead of a hang.
  gax_async::detail::check_not_runtime_thread("a blocking Python entry");
  st->stop = std::move(stop);
  // The task runs on this thread's own loop, which block_wait() runs; the
  // shared runtime's workers (built on first use, with the termination
  // signals blocked) only see what the task spawns there.
  st->loop = &gax_async::CallerLoop::acquire();
  st->loop->start(run_guarded(std::move(body), st));
}

namespace {
thread_local ThreadWork* t_thread_work = nullptr;
// The wakers of the nested waits on this thread, innermost last.
thread_local std::vector<std::function<void()>> t_wakers;

// While a wait runs, the thread's own work wakes that wait; when it ends, the
// enclosing wait (if any) is woken again.
struct ThreadWorkScope {
  ThreadWork* work;
  explicit ThreadWorkScope(const Lane& st) : work(t_thread_work) {
    if (!work) return;
    std::weak_ptr<BlockState> weak = st;
    t_wakers.push_back([weak] {
      if (auto s = weak.lock()) {
        bool wake = false;
        {
          std::lock_guard lock(s->m);
          s->poked = true;
          wake = s->sleeping;
        }
        if (wake) s->loop->wake();
      }
    });
    work->set_waker(t_wakers.back());
  }
  ~ThreadWorkScope() {
    if (!work) return;
    t_wakers.pop_back();
    work->set_waker(t_wakers.empty() ? std::function<void()>() : t_wakers.back());
  }
};

// How often the main thread looks for a pending Ctrl-C while it runs or
// waits: Python runs signal handlers only on the main thread, with the GIL.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);
constexpr std::size_t kStepsPerRound = 256;
}  // namespace

bool block_wait(const Lane& st) {
  const bool main = on_main_thread();
  gax_async::CallerLoop& loop = *st->loop;
  // Left by anything but the normal paths below (the interpreter ending this
  // thread at exit unwinds it): nothing queued may run after that, and the
  // task finishes on a pool thread.
  struct CloseOnUnwind {
    const Lane& st;
    bool armed = true;
    ~CloseOnUnwind() {
      if (!armed) return;
      close_lane(st, true);
      st->cancel.cancel();
      if (st->stop) st->stop->cancel();
      // Ended by the interpreter at exit: the process is going away, and a
      // hand-off would start pool threads (or build the whole runtime) while
      // static objects are being destroyed. The loop and the task stay as
      // they are, unfinished.
      if (!interpreter_alive()) return;
      st->loop->hand_off([s = st] { return s->done.load(std::memory_order_acquire); });
    }
  } close_on_unwind{st};
  ThreadWorkScope own_work(st);
  ThreadWork* tw = own_work.work;
  const BlockState* outer = std::exchange(t_serving, st.get());
  struct RestoreServing {
    const BlockState* outer;
    ~RestoreServing() { t_serving = outer; }
  } restore_serving{outer};
  bool interrupted = false;
  bool raise_interrupt = false;  // a callback took the Ctrl-C; raise it here
  auto next_check = std::chrono::steady_clock::now() + kSignalCheck;
  // The queue taken in one go, kept across rounds: swapping it with the lane's
  // (empty again after each round) hands back storage already allocated, so a
  // sequential run's one job per action costs the deque no allocation.
  std::deque<LaneJob> batch;
  Py_BEGIN_ALLOW_THREADS std::unique_lock lock(st->m, std::defer_lock);
  for (;;) {
    // The task's ready steps, on this thread, a bounded number per round: a
    // task that always has a next step ready (a workflow of built-in stages)
    // would otherwise keep this thread from its Ctrl-C check until it ends.
    std::size_t steps = 0;
    while (steps < kStepsPerRound && loop.poll_one() != 0) ++steps;
    const bool more_ready = steps == kStepsPerRound;
    // Set when this round ran Python calls: their callers' resumptions were
    // posted to the loop, so the next round polls at once instead of waiting.
    bool ran_jobs = false;
    lock.lock();
    if (!st->jobs.empty()) {
      // Everything queued, in one go (the jobs of one dependency level
      // usually arrive together).
      batch.swap(st->jobs);
      lock.unlock();
      // A batch of several calls holds the GIL from the first to the last (each job takes it
      // again, which then costs nothing), instead of taking and dropping it once per call.
      struct BatchGil {
        PyThreadState*& save;
        bool held = false;
        // Left by an exception: without the GIL again, as the rest of the wait expects. Not once
        // the interpreter is finalizing: a thread ended by it then (a forced unwind) holds no GIL.
        ~BatchGil() {
          if (held && interpreter_alive()) save = PyEval_SaveThread();
        }
      } batch_gil{_save};
      if (batch.size() > 1 && interpreter_alive()) {
        PyEval_RestoreThread(_save);
        batch_gil.held = true;
      }
      while (!batch.empty()) {
        auto job = std::move(batch.front());
        batch.pop_front();
        job(true);  // takes the GIL itself
        ran_jobs = true;
        if (std::exchange(t_interrupted, false)) {
          interrupted = true;
          raise_interrupt = true;
          break;
        }
      }
      if (batch_gil.held) {
        batch_gil.held = false;
        _save = PyEval_SaveThread();
      }
      if (interrupted) {
        // Not run: the rest are dropped when the lane closes.
        lock.lock();
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) st->jobs.push_front(std::move(*it));
        lock.unlock();
        batch.clear();
        break;
      }
    } else {
      lock.unlock();
    }
    if (tw) {
      lock.lock();
      st->poked = false;
      lock.unlock();
      while (tw->run_pending()) {
        if (std::exchange(t_interrupted, false)) {
          interrupted = true;
          raise_interrupt = true;
          break;
        }
      }
      if (interrupted) break;
    }
    if (st->done.load(std::memory_order_acquire)) break;
    const auto now = std::chrono::steady_clock::now();
    if (main && now >= next_check) {
      next_check = now + kSignalCheck;
      PyEval_RestoreThread(_save);
      int rc = PyErr_CheckSignals();
      _save = PyEval_SaveThread();
      if (rc < 0) {
        interrupted = true;
        break;
      }
    }
    if (ran_jobs || more_ready) continue;
    // Nothing ready: wait in the loop for the next step, a job posted from
    // another thread, or (on the main thread) the next look for Ctrl-C.
    lock.lock();
    if (!st->jobs.empty() || st->poked) {
      lock.unlock();
      continue;
    }
    st->sleeping = true;
    lock.unlock();
    if (main) {
      loop.run_one_for(std::max(next_check - now, std::chrono::steady_clock::duration(0)));
    } else {
      loop.run_one();
    }
    lock.lock();
    st->sleeping = false;
    lock.unlock();
  }
  // Still without the GIL: what the loop has left runs here or elsewhere,
  // never while this thread holds the interpreter.
  close_on_unwind.armed = false;
  close_lane(st, interrupted);
  if (interrupted) {
    // Stop waiting; cancel what can be cancelled. The task winds down on a
    // pool thread and keeps its state alive until then.
    st->cancel.cancel();
    if (st->stop) st->stop->cancel();
    loop.hand_off([s = st] { return s->done.load(std::memory_order_acquire); });
  } else {
    loop.release();
  }
  Py_END_ALLOW_THREADS if (interrupted) {
    if (raise_interrupt && !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return false;
  }
  if (st->error) {
    try {
      std::rethrow_exception(st->error);
    } catch (const PyError& e) {
      if (e.kind == Exc::keyboard_interrupt) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return false;
      }
      throw;
    }
  }
  return true;
}

}  // namespace detail

void detail::JobEnd::set() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
}

bool detail::JobEnd::wait_for(std::chrono::milliseconds limit) {
  bool done = false;
  Py_BEGIN_ALLOW_THREADS std::unique_lock lock(m_);
  done = cv_.wait_for(lock, limit, [this] { return done_; });
  Py_END_ALLOW_THREADS return done;
}

Lane make_lane() { return std::make_shared<detail::BlockState>(); }

void set_thread_work(ThreadWork* work) { detail::t_thread_work = work; }

gax_async::Task<bool> run_on_lane(Lane lane, std::move_only_function<void()> job) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  // In this frame: the handler below owns the awaiting coroutines (this one
  // included) until it is called or destroyed, so the flag outlives the job.
  bool ran = false;
  auto initiate = [&lane, &job, &ran](auto handler) {
    // The awaiting task resumes on its own executor, which counts the job as
    // outstanding work until then. On the waiting thread itself (a step of
    // the task it runs) that costs no wake-up; from a worker it is one post.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    detail::LaneJob wrapped = [job = std::move(job), ran = &ran, work, h = std::move(handler)](bool run) mutable {
      if (run) {
        job();
        *ran = true;
      }
      job = nullptr;
      asio::post(work, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
    };
    bool queued = false, wake = false, drop = false;
    {
      std::lock_guard lock(lane->m);
      if (lane->serving) {
        lane->jobs.push_back(std::move(wrapped));
        queued = true;
        // The waiting thread looks at the queue after each step it runs.
        wake = lane->sleeping && detail::t_serving != lane.get();
      } else {
        drop = lane->dropping;
      }
    }
    if (queued) {
      if (wake) lane->loop->wake();
    } else if (drop) {
      wrapped(false);
    } else {
      detail::to_pool(std::move(wrapped));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate, asio::use_awaitable);
  co_return ran;
}

namespace {

// The Python calls of concurrent work, served by threads of the blocking pool.
// A server takes the GIL once and runs the calls queued meanwhile one after
// another before it lets the GIL go: calls that return at once cost one
// hand-over of the GIL for a run of them, as a thread pool's busy worker takes
// its next job without letting go, instead of a wake-up and a fight over the
// GIL each. A call that waits (and so releases the GIL) does not hold up the
// rest: whenever a server starts a call with more queued and no other server
// on its way, it sends for another, so calls that wait overlap as they would
// on a pool of their own.
class PyCallQueue {
 public:
  static void submit(std::move_only_function<void()> job) { instance().push(std::move(job)); }

 private:
  // One per process generation: a child forked while calls were queued has
  // none of the parent's servers, and the parent's lock may be held there.
  // Leaked: pool threads may serve a queue at exit.
  static PyCallQueue& instance() {
    static std::atomic<PyCallQueue*> current{nullptr};
    const unsigned gen = gax_async::process_generation();
    PyCallQueue* q = current.load(std::memory_order_acquire);
    while (q == nullptr || q->generation_ != gen) {
      auto* fresh = new PyCallQueue(gen);
      if (current.compare_exchange_strong(q, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;  // another thread made it first: `q` is its queue
    }
    return *q;
  }
  explicit PyCallQueue(unsigned generation) : generation_(generation) {}

  void push(std::move_only_function<void()> job) {
    bool send = false;
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
      send = coming_ == 0;
      if (send) ++coming_;
    }
    if (send) send_server();
  }

  void send_server() {
    gax_async::detail::submit_blocking([this] { serve(); });
  }

  // Counted in `coming_` whenever it is not inside a call: it looks at the
  // queue again before it leaves.
  void serve() {
    {
      std::lock_guard lock(m_);
      if (jobs_.empty()) {
        --coming_;
        return;
      }
    }
    // Taken before the first call and kept across the calls that follow. Once
    // the interpreter is finalizing, the calls run without it and make no
    // Python call (see call_here()).
    std::optional<GilScope> gil;
    if (interpreter_alive()) gil.emplace();
    bool counted = true;
    // A server ended inside a call (a forced unwind at exit) leaves its count,
    // and another server for what is still queued.
    struct Leave {
      PyCallQueue& q;
      bool& counted;
      ~Leave() {
        if (std::uncaught_exceptions() == 0) return;
        bool send = false;
        {
          std::lock_guard lock(q.m_);
          if (counted) --q.coming_;
          send = !q.jobs_.empty() && q.coming_ == 0;
          if (send) ++q.coming_;
        }
        if (send) q.send_server();
      }
    } leave{*this, counted};
    std::unique_lock lock(m_);
    for (;;) {
      if (jobs_.empty()) {
        --coming_;
        counted = false;
        break;
      }
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --coming_;
      counted = false;
      const bool send = !jobs_.empty() && coming_ == 0;
      if (send) ++coming_;
      lock.unlock();
      if (send) send_server();
      // A failure of the job is logged by the job itself (run_blocking_via()) and ends only this call.
      job();
      job = nullptr;
      lock.lock();
      ++coming_;
      counted = true;
    }
    lock.unlock();
  }

  const unsigned generation_;
  // This process's: a forked child makes a queue of its own (see instance()) and never takes this
  // lock, which a thread of the parent may have held at the fork.
  std::mutex m_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned coming_ = 0;  // servers sent for, or between two calls, that will look at the queue again
};

}  // namespace

gax_async::Task<bool> run_on_pool(Lane lane, gax_async::OwnedJob job, std::shared_ptr<gax_async::Mutex> one_at_a_time) {
  auto dropped = [](const Lane& lane) {
    if (!lane) return false;
    std::lock_guard lock(lane->m);
    return lane->dropping;
  };
  // Checked before waiting for a turn as well: after Ctrl-C a call hears at
  // once that it will not start, instead of waiting behind one the caller
  // left running.
  if (dropped(lane)) co_return false;
  gax_async::Mutex::Guard turn;
  if (one_at_a_time) {
    turn = co_await one_at_a_time->lock();
    if (dropped(lane)) co_return false;
  }
  struct Shared {
    std::atomic<bool> abandoned{false};  // the awaiting task is gone: do not start
    std::atomic<bool> ran{false};
  };
  auto sh = std::make_shared<Shared>();
  // The call holds the turn until it ends, even when the awaiting task has
  // left by then: calls of one function never overlap.
  gax_async::OwnedJob call = gax_async::owned_job(
      [](std::shared_ptr<Shared>& sh, Lane& lane, gax_async::Mutex::Guard& turn, gax_async::OwnedJob& job) {
        bool was_dropped = false;
        if (lane) {
          std::lock_guard lock(lane->m);
          was_dropped = lane->dropping;
        }
        if (!sh->abandoned.load(std::memory_order_acquire) && !was_dropped) {
          job.run();
          sh->ran.store(true, std::memory_order_release);
        }
        turn.unlock();
      },
      sh, lane, std::move(turn), std::move(job));
  // Set however this frame ends: a cancelled wait leaves by an exception.
  struct Abandon {
    Shared& s;
    ~Abandon() { s.abandoned.store(true, std::memory_order_release); }
  } abandon{*sh};
  co_await gax_async::detail::run_blocking_via(&PyCallQueue::submit, std::move(call));
  co_return sh->ran.load(std::memory_order_acquire);
}

}  // namespace gax_runtime::binding
