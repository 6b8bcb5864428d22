// The binding layer against an embedded interpreter: argument binding and
// conversion texts, error mapping, the failure guard, blocking with the GIL
// released, and classes.
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"

#include "gax_async/coro.hpp"
#include "gax_async/oneshot.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/fork.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gax_runtime::binding {
namespace {

// Echoes its converted arguments as one text, so the tests see what the
// handler saw.
PyObject* echo(Call& c) {
  std::string out;
  const auto& sig = c.signature();
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (i) out += "|";
    if (!c.present(i)) {
      out += "-";
      continue;
    }
    switch (sig.params[i].kind) {
      case Kind::text:
      case Kind::json: out += c.text(i); break;
      case Kind::u32:
      case Kind::u64: out += std::to_string(c.u64(i)); break;
      case Kind::f64: out += std::to_string(c.f64(i)); break;
      case Kind::boolean: out += c.flag(i) ? "T" : "F"; break;
      case Kind::text_list:
        out += "[";
        for (const auto& t : c.texts(i)) out += t + ",";
        out += "]";
        break;
      case Kind::object:
      case Kind::instance: out += Py_TYPE(c.object(i))->tp_name; break;
    }
  }
  return str(out);
}

PyObject* raises_value(Call&) { throw value_error("bad value"); }
PyObject* raises_internal(Call&) { throw std::out_of_range("index 9 out of range"); }
PyObject* raises_rpc(Call& c) { throw DaemonRpcFailure(-32601, "no such method", c.opt_text(0)); }
// An inherited object's lock refusing in a forked child, thrown by the entry itself or by the task
// it waits for.
PyObject* raises_held_across_fork(Call& c) {
  if (!c.flag(0)) throw gax_base::HeldAcrossFork("held when this process was forked");
  block([]() -> gax_async::Task<void> {
    throw gax_base::HeldAcrossFork("held when this process was forked");
    co_return;
  }());
  return none();
}
PyObject* blocks(Call& c) {
  auto v = c.u64(0);
  auto r = block([](std::uint64_t x) -> gax_async::Task<std::uint64_t> { co_return x * 2; }(v));
  return integer(r);
}
// Raises SIGINT at the process once its task runs on the runtime, then waits:
// the interrupt must end the wait. The 20 s sleep only bounds a missed one.
PyObject* blocks_until_interrupted(Call&) {
  auto interrupted_wait = []() -> gax_async::Task<void> {
    ::kill(::getpid(), SIGINT);  // to the process: the runtime's own threads block it
    co_await gax_async::sleep_for(std::chrono::seconds(20));
  };
  block(interrupted_wait());
  return none();
}

// A callback thread's own queue: work queued for the thread while one of its
// callbacks blocks must still run, or a callback waiting for it would hang.
struct OwnQueue : ThreadWork {
  std::mutex m;
  std::deque<std::function<void()>> q;
  std::function<void()> waker;
  bool run_pending() override {
    std::function<void()> f;
    {
      std::lock_guard lock(m);
      if (q.empty()) return false;
      f = std::move(q.front());
      q.pop_front();
    }
    f();
    return true;
  }
  void set_waker(std::function<void()> w) override {
    std::lock_guard lock(m);
    waker = std::move(w);
  }
  void push(std::function<void()> f) {
    std::function<void()> w;
    {
      std::lock_guard lock(m);
      q.push_back(std::move(f));
      w = waker;
    }
    if (w) w();
  }
};

PyObject* serves_own_work(Call&) {
  OwnQueue own;
  set_thread_work(&own);
  auto [tx, rx] = gax_async::oneshot<int>();
  auto shared_tx = std::make_shared<gax_async::OneshotSender<int>>(std::move(tx));
  auto task = [](OwnQueue* q, std::shared_ptr<gax_async::OneshotSender<int>> tx,
                 gax_async::OneshotReceiver<int> rx) -> gax_async::Task<int> {
    // Queued from a runtime thread for the waiting thread; it answers only
    // when that thread runs it.
    q->push([tx] { tx->send(7); });
    auto got = co_await gax_async::timeout(std::chrono::seconds(20), rx.recv());
    co_return got&&* got ? **got : -1;
  };
  int r = block(task(&own, shared_tx, std::move(rx)));
  set_thread_work(nullptr);
  return integer_signed(r);
}

PyObject* raises_bad_alloc(Call&) { throw std::bad_alloc(); }

// Ends the calling thread the way the interpreter ends a daemon thread at
// exit: a forced unwind through the entry's guards (the GIL released first,
// as a thread asking for it back would have it).
PyObject* exits_thread(Call&) {
  PyEval_SaveThread();
  ::pthread_exit(nullptr);
}

// Calls `fn()` on the blocking pool under a time limit of `ms`: "ran:<its
// text>" when it answered in time, "limit" when the limit passed first.
PyObject* pool_call_within(Call& c) {
  auto fn = PyFunction::on_pool(Ref::borrow(c.object(0)), nullptr, false);
  auto limited = [](PyFunction fn, std::uint64_t ms) -> gax_async::Task<std::optional<PyCallResult>> {
    auto call = fn.call({});
    co_return co_await gax_async::timeout(std::chrono::milliseconds(ms), std::move(call));
  };
  auto r = block(limited(std::move(fn), c.u64(1)));
  if (!r) return str("limit");
  return str("ran:" + (*r ? **r : (*r).error().text));
}

// Set by `bt.started()`, which the callable of pool_call_within_once_started calls first.
std::shared_ptr<gax_async::Event>& started_event() {
  static std::shared_ptr<gax_async::Event> event;
  return event;
}

PyObject* started(Call&) {
  if (auto e = started_event()) e->set();
  return none();
}

gax_async::Task<void> limit_once_started(std::shared_ptr<gax_async::Event> started, std::uint64_t ms) {
  co_await started->wait();
  co_await gax_async::sleep_for(std::chrono::milliseconds(ms));
}

// As pool_call_within, with the limit of `ms` counted from the moment the callable calls
// `bt.started()`: it then ends the wait while Python runs, however long the pool took to start
// the call on a busy machine.
PyObject* pool_call_within_once_started(Call& c) {
  auto fn = PyFunction::on_pool(Ref::borrow(c.object(0)), nullptr, false);
  started_event() = std::make_shared<gax_async::Event>();
  auto limited = [](PyFunction fn, std::shared_ptr<gax_async::Event> started,
                    std::uint64_t ms) -> gax_async::Task<std::optional<PyCallResult>> {
    auto call = fn.call({});
    co_return co_await gax_async::until(limit_once_started(std::move(started), ms), std::move(call));
  };
  auto r = block(limited(std::move(fn), started_event(), c.u64(1)));
  if (!r) return str("limit");
  return str("ran:" + (*r ? **r : (*r).error().text));
}

const char* kind_name(PyCallError::Kind k) {
  switch (k) {
    case PyCallError::Kind::raised: return "raised";
    case PyCallError::Kind::interrupted: return "interrupted";
    case PyCallError::Kind::not_str: return "not_str";
    case PyCallError::Kind::interpreter_gone: return "interpreter_gone";
    case PyCallError::Kind::not_started: return "not_started";
    case PyCallError::Kind::absent: return "absent";
  }
  return "?";
}

// "ok:<text>" or "<kind>:<text>" (with "!" after the kind when terminal).
std::string outcome_text(const PyCallResult& r) {
  if (r) return "ok:" + *r;
  return std::string(kind_name(r.error().kind)) + (r.error().terminal ? "!" : "") + ":" + r.error().text;
}

gax_async::Task<PyCallResult> call_task(PyFunction fn, std::vector<std::string> args) {
  co_return co_await fn.call(std::move(args));
}

// Calls `fn("a", "b")` where `where` says: "pool" (a pool thread) or "lane"
// (this thread, which waits on the lane).
PyObject* call_outcome(Call& c) {
  Lane lane = make_lane();
  const bool pool = c.text(1) == "pool";
  auto fn = pool ? PyFunction::on_pool(Ref::borrow(c.object(0)), lane, true)
                 : PyFunction::on_lane(Ref::borrow(c.object(0)), lane);
  return str(outcome_text(block(call_task(std::move(fn), {"a", "b"}), std::nullopt, lane)));
}

// Calls `fn()` on the pool through a lane switch in `state`: "fresh" (before
// any Ctrl-C), "moved" (the caller stopped serving the first lane),
// "compensating" (moved, the run undoing its work, the second lane not yet
// served), "served" (... and served). The outcome, then "|stop" when the
// run's token was cancelled.
PyObject* switched_outcome(Call& c) {
  gax_async::CancellationToken stop;
  auto sw = std::make_shared<LaneSwitch>(stop);
  const std::string& state = c.text(1);
  if (state != "fresh") sw->moved.cancel();
  if (state == "compensating" || state == "served") sw->compensating.store(true);
  if (state == "served") sw->served.store(true);
  Lane lane = make_lane();
  auto fn = PyFunction::on_pool(Ref::borrow(c.object(0)), lane, true).switching(sw);
  std::string out = outcome_text(block(call_task(std::move(fn), {}), std::nullopt, lane));
  return str(out + (stop.cancelled() ? "|stop" : ""));
}

const Entry kTable[] = {
    {"call_outcome", "fn: object, where: str", "", call_outcome},
    {"switched_outcome", "fn: object, state: str", "", switched_outcome},
    {"pool_call_within", "fn: object, ms: u64", "", pool_call_within},
    {"pool_call_within_once_started", "fn: object, ms: u64", "", pool_call_within_once_started},
    {"started", "", "", started},
    {"echo",
     "s: str, j: json | None = None, a: u32 | None = None, b: u64 | None = None, f: f64 | None = None, "
     "flag: bool = True, names: list[str] | None = None, obj: object | None = None",
     "Echoes.", echo},
    {"not_built", "x: str", "", nullptr},
    {"raises_value", "", "", raises_value},
    {"raises_internal", "", "", raises_internal},
    {"raises_rpc", "data: str | None = None", "", raises_rpc},
    {"raises_held_across_fork", "in_task: bool", "", raises_held_across_fork},
    {"blocks", "n: u64", "", blocks},
    {"blocks_until_interrupted", "", "", blocks_until_interrupted},
    {"serves_own_work", "", "", serves_own_work},
    {"raises_bad_alloc", "", "", raises_bad_alloc},
    {"exits_thread", "", "", exits_thread},
};

struct Thing {
  std::string label;
  static std::atomic<int> alive;
  explicit Thing(std::string l) : label(std::move(l)) { ++alive; }
  ~Thing() { --alive; }
};
std::atomic<int> Thing::alive{0};

PyObject* thing_label(Call& c) { return str(self_as<Thing>(c.self()).label); }
PyObject* thing_same(Call& c) { return boolean(&self_as<Thing>(c.self()) == &self_as<Thing>(c.object(0))); }
const Entry kThingMethods[] = {
    {"label", "", "The label.", thing_label},
    {"same", "other: Thing", "", thing_same},
};
Thing* make_thing(Call& c) {
  if (c.opt_text(0) == "exit-thread") {
    PyEval_SaveThread();
    ::pthread_exit(nullptr);
  }
  return new Thing(c.opt_text(0).value_or("none"));
}

// A class's methods from two tables: every row of the first, then of the second, then the end.
TEST(BindingTables, JoinedMethodsKeepBothTablesInOrder) {
  const PyMethodDef* joined = joined_methods(method_defs<kThingMethods>("Thing"), method_defs<kThingMethods>("Thing"));
  std::vector<std::string> names;
  for (const PyMethodDef* d = joined; d->ml_name; ++d) names.emplace_back(d->ml_name);
  EXPECT_EQ(names, (std::vector<std::string>{"label", "same", "label", "same"}));
  const PyMethodDef empty[] = {{nullptr, nullptr, 0, nullptr}};
  EXPECT_EQ(joined_methods(empty, empty)->ml_name, nullptr);
}

class Binding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Py_InitializeEx(0);
    module_ = PyModule_New("bt");
    PyMethodDef* defs = method_defs<kTable>(nullptr);
    for (PyMethodDef* d = defs; d->ml_name; ++d) ASSERT_TRUE(add_function(module_, d));
    static const ClassSpec spec{"Thing", "Thing(label=None)\n--\n\n", "label: str | None = None",
                                method_defs<kThingMethods>("Thing")};
    ASSERT_TRUE(add_to_module(module_, "Thing", make_class<Thing>(spec, &make_thing)));
    PyObject* main = PyImport_AddModule("__main__");
    globals_ = PyModule_GetDict(main);
    PyDict_SetItemString(globals_, "bt", module_);
  }

  // Runs `expr` and returns "ok:<repr>" or "<ExceptionType>:<message>".
  static std::string run(const std::string& expr) {
    std::string code =
        "try:\n    __r = 'ok:' + str(" + expr +
        ")\nexcept BaseException as __x:\n    __e = __x\n    __r = type(__e).__name__ + ':' + str(__e)\n";
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals_, globals_);
    if (!r) {
      PyErr_Print();
      return "<python failure>";
    }
    Py_DECREF(r);
    PyObject* v = PyDict_GetItemString(globals_, "__r");
    return PyUnicode_AsUTF8(v);
  }

  // An interrupt by another name (Stop), and a look-alike of one.
  static void define_interrupts() {
    run("(globals().__setitem__('Stop', type('Stop', (KeyboardInterrupt,), {})),"
        " globals().__setitem__('KeyboardInterruptish', type('KeyboardInterruptish', (Exception,), {})))");
  }

  static PyObject* module_;
  static PyObject* globals_;
};
PyObject* Binding::module_ = nullptr;
PyObject* Binding::globals_ = nullptr;

TEST_F(Binding, ConvertsEveryKind) {
  EXPECT_EQ(run("bt.echo('x')"), "ok:x|-|-|-|-|T|-|-");
  EXPECT_EQ(run("bt.echo('x', '{}', 7, 2**64-1, 1, False, ('a','b'), len)"),
            "ok:x|{}|7|18446744073709551615|1.000000|F|[a,b,]|builtin_function_or_method");
  EXPECT_EQ(run("bt.echo(s='y', a=True, names=[])"), "ok:y|-|1|-|-|T|[]|-");
  // __index__ is honoured for integers, __float__ for floats.
  EXPECT_EQ(run("bt.echo('x', a=type('I', (), {'__index__': lambda s: 5})())"), "ok:x|-|5|-|-|T|-|-");
  EXPECT_EQ(run("bt.echo('x', j=None, a=None, b=None, f=None, names=None, obj=None)"), "ok:x|-|-|-|-|T|-|-");
}

TEST_F(Binding, TextsBecomeTheStrTheirUtf8Decodes) {
  // Short and long, plain ASCII and not, valid UTF-8 or not: str() gives what decoding gives.
  const std::string long_ascii = std::string(300, 'a') + "\"\\\n\x7f" + std::string(5, 'z');
  const std::string cases[] = {"",
                               "short",
                               long_ascii,
                               long_ascii + "\xC3\xA9",
                               "\xF0\x9F\x98\x80" + long_ascii,
                               std::string(255, 'b') + "\xE2\x82\xAC",
                               long_ascii + "\xFF",
                               std::string(9, 'c') + "\xC3"};
  for (const auto& text : cases) {
    Ref want = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!want) {
      Ref want_exc = fetch_exception();
      EXPECT_THROW(str(text), PyErrorSet) << text.size();
      Ref got_exc = fetch_exception();
      ASSERT_TRUE(got_exc) << text.size();
      EXPECT_EQ(exception_display(got_exc.get()), exception_display(want_exc.get()));
      continue;
    }
    Ref got = Ref::steal(str(text));
    EXPECT_EQ(PyUnicode_Compare(got.get(), want.get()), 0) << text.size();
    EXPECT_EQ(PyUnicode_KIND(got.get()), PyUnicode_KIND(want.get())) << text.size();
    EXPECT_EQ(PyUnicode_IS_ASCII(got.get()), PyUnicode_IS_ASCII(want.get())) << text.size();
  }
}

TEST_F(Binding, ArgumentErrorsUseCPythonTexts) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"bt.echo()", "TypeError:echo() missing 1 required positional argument: 's'"},
      {"bt.echo(1)", "TypeError:argument 's': must be str, not int"},
      {"bt.echo(None)", "TypeError:argument 's': must be str, not None"},
      {"bt.echo(b'x')", "TypeError:argument 's': must be str, not bytes"},
      {"bt.echo('x', 1)", "TypeError:argument 'j': must be str, not int"},
      {"bt.echo('x', s='y')", "TypeError:echo() got multiple values for argument 's'"},
      {"bt.echo('x', nope=1)", "TypeError:echo() got an unexpected keyword argument 'nope'"},
      {"bt.echo(*'abcdefghi')", "TypeError:echo() takes from 1 to 8 positional arguments but 9 were given"},
      {"bt.echo('x', a=-1)", "OverflowError:a must be between 0 and 4294967295"},
      {"bt.echo('x', a=2**32)", "OverflowError:a must be between 0 and 4294967295"},
      {"bt.echo('x', a=2**64)", "OverflowError:a must be between 0 and 4294967295"},
      {"bt.echo('x', a=4294967295)", "ok:x|-|4294967295|-|-|T|-|-"},
      {"bt.echo('x', a='5')", "TypeError:argument 'a': 'str' object cannot be interpreted as an integer"},
      {"bt.echo('x', a=1.5)", "TypeError:argument 'a': 'float' object cannot be interpreted as an integer"},
      {"bt.echo('x', b=-1)", "OverflowError:can't convert negative int to unsigned"},
      {"bt.echo('x', b=2**64)", "OverflowError:int too big to convert"},
      {"bt.echo('x', b=10**400)", "OverflowError:int too big to convert"},
      {"bt.echo('x', f='1')", "TypeError:argument 'f': must be real number, not str"},
      {"bt.echo('x', flag=1)", "TypeError:argument 'flag': must be bool, not int"},
      {"bt.echo('x', flag=None)", "TypeError:argument 'flag': must be bool, not None"},
      {"bt.echo('x', names='ab')", "TypeError:argument 'names': must be a sequence of str, not str"},
      {"bt.echo('x', names=5)", "TypeError:argument 'names': must be a sequence of str, not int"},
      {"bt.echo('x', names=['a', 2])", "TypeError:argument 'names': item 1 must be str, not int"},
      {"bt.echo('x', names=['a', None])", "TypeError:argument 'names': item 1 must be str, not None"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr;
  // Lone surrogates: the interpreter's own UnicodeEncodeError.
  EXPECT_EQ(run("bt.echo('\\udc80')").rfind("UnicodeEncodeError:", 0), 0u);
  EXPECT_EQ(run("bt.echo('x', names=['\\ud800'])").rfind("UnicodeEncodeError:", 0), 0u);
}

TEST_F(Binding, SignaturesAndUnbuiltRows) {
  EXPECT_EQ(run("bt.echo.__text_signature__"),
            "ok:(s, j=None, a=None, b=None, f=None, flag=True, names=None, obj=None)");
  EXPECT_EQ(run("bt.echo.__doc__"), "ok:Echoes.");
  EXPECT_EQ(run("hasattr(bt, 'not_built')"), "ok:False");
  EXPECT_EQ(run("bt.raises_value(1)"), "TypeError:bt.raises_value() takes no arguments (1 given)");
}

TEST_F(Binding, ErrorsMapToPythonExceptions) {
  EXPECT_EQ(run("bt.raises_value()"), "ValueError:bad value");
  // An internal failure derives from BaseException only.
  EXPECT_EQ(run("bt.raises_internal()"), "InternalError:index 9 out of range");
  EXPECT_EQ(run("issubclass(type(__e), Exception)"), "ok:False");
  // A lock inherited held by a forked child fails the call as the module's calls fail.
  EXPECT_EQ(run("bt.raises_held_across_fork(False)"), "RuntimeError:held when this process was forked");
  EXPECT_EQ(run("bt.raises_held_across_fork(True)"), "RuntimeError:held when this process was forked");
  EXPECT_EQ(run("bt.raises_rpc()"), "DaemonRpcError:no such method");
  EXPECT_EQ(run("(__e.code, __e.message, hasattr(__e, 'data'))"), "ok:(-32601, 'no such method', False)");
  EXPECT_EQ(run("bt.raises_rpc('{\"terminal\": true}')"), "DaemonRpcError:no such method");
  EXPECT_EQ(run("__e.data"), "ok:{'terminal': True}");
  // Data that does not decode leaves the attribute out.
  EXPECT_EQ(run("bt.raises_rpc('{')"), "DaemonRpcError:no such method");
  EXPECT_EQ(run("hasattr(__e, 'data')"), "ok:False");
}

TEST_F(Binding, BlocksOnTheRuntimeWithTheGilReleased) {
  EXPECT_EQ(run("bt.blocks(21)"), "ok:42");
  // Several Python threads block at once.
  EXPECT_EQ(
      run("(lambda: (__import__('concurrent.futures').futures.ThreadPoolExecutor(8).map(bt.blocks, range(200))))()"
          " and sorted(__import__('concurrent.futures').futures.ThreadPoolExecutor(8).map(bt.blocks, range(200)))"
          " == [2*i for i in range(200)]"),
      "ok:True");
}

TEST_F(Binding, PoolCallsTakeTheGilThereAndATimeLimitDropsALateOne) {
  // Not on the waiting thread: a pool thread takes the GIL for the call.
  EXPECT_EQ(run("(__waiter := __import__('threading').get_ident())"
                " and bt.pool_call_within(lambda: str(__import__('threading').get_ident() == __waiter), 60000)"),
            "ok:ran:False");
  // The call blocks until released, and the release comes only after the
  // wait has returned: the limit ends the wait while Python runs, and the
  // late answer is dropped. (The limit counts from the call's start: a call
  // the limit ends before it starts never runs at all.)
  EXPECT_EQ(run("(__ev := __import__('threading').Event(), __done := __import__('threading').Event())"
                " and bt.pool_call_within_once_started("
                "lambda: (bt.started(), __ev.wait(30), __done.set(), 'late')[3], 50)"),
            "ok:limit");
  EXPECT_EQ(run("__done.is_set()"), "ok:False");
  EXPECT_EQ(run("__ev.set() or __done.wait(30)"), "ok:True");
}

// Every callback reaches Python one way: what it returned, or why not, with
// a KeyboardInterrupt told by its type (a subclass is one, a look-alike name
// is not).
TEST_F(Binding, ACallsOutcomeCarriesItsKind) {
  define_interrupts();
  struct Case {
    const char* fn;
    const char* want;
  } cases[] = {
      {"lambda a, b: a + b", "ok:ab"},
      {"lambda a, b: 5", "not_str:TypeError: expected str, got int"},
      {"lambda a, b: {}[a]", "raised:KeyError: 'a'"},
      {"lambda: 'no'", "raised:TypeError: <lambda>() takes 0 positional arguments but 2 were given"},
      {"lambda a, b: (_ for _ in ()).throw(KeyboardInterrupt('x'))", "interrupted:KeyboardInterrupt: x"},
      {"lambda a, b: (_ for _ in ()).throw(Stop('y'))", "interrupted:Stop: y"},
      {"lambda a, b: (_ for _ in ()).throw(KeyboardInterruptish('z'))", "raised:KeyboardInterruptish: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("bt.call_outcome(") + c.fn + ", 'pool')"), std::string("ok:") + c.want) << c.fn;
    // On the lane the call runs on this (the main) thread, with the same outcome, except an interrupt:
    if (std::string_view(c.want).starts_with("interrupted")) continue;
    EXPECT_EQ(run(std::string("bt.call_outcome(") + c.fn + ", 'lane')"), std::string("ok:") + c.want) << c.fn;
  }
  // ... a KeyboardInterrupt raised on the main thread stops the wait too, and reaches the caller.
  EXPECT_EQ(run("bt.call_outcome(lambda a, b: (_ for _ in ()).throw(Stop('y')), 'lane')"), "KeyboardInterrupt:");
}

// A run that must undo its work after Ctrl-C: an interrupt raised by a
// callable stops the run; after the switch only the undoing's calls start,
// on the second lane once the caller serves it.
TEST_F(Binding, LaneSwitchStartsOnlyTheUndoing) {
  define_interrupts();
  run("(__calls := [])");
  const std::string fn = "lambda: __calls.append(1) or 'done'";
  const std::string refused = "not_started!:" + std::string(kNotStartedInterrupted);
  EXPECT_EQ(run("bt.switched_outcome(" + fn + ", 'fresh')"), "ok:ok:done");
  EXPECT_EQ(run("bt.switched_outcome(lambda: (_ for _ in ()).throw(Stop('s')), 'fresh')"),
            "ok:interrupted:Stop: s|stop");
  EXPECT_EQ(run("bt.switched_outcome(lambda: {}[0], 'fresh')"), "ok:raised:KeyError: 0");
  EXPECT_EQ(run("bt.switched_outcome(lambda: (_ for _ in ()).throw(KeyboardInterruptish('k')), 'fresh')"),
            "ok:raised:KeyboardInterruptish: k");
  EXPECT_EQ(run("bt.switched_outcome(" + fn + ", 'moved')"), "ok:" + refused);
  EXPECT_EQ(run("bt.switched_outcome(" + fn + ", 'compensating')"), "ok:" + refused);
  EXPECT_EQ(run("len(__calls)"), "ok:1");
  EXPECT_EQ(run("bt.switched_outcome(" + fn + ", 'served')"), "ok:ok:done");
  EXPECT_EQ(run("len(__calls)"), "ok:2");
}

TEST_F(Binding, WaitServesTheThreadsOwnWork) {
  EXPECT_EQ(run("bt.serves_own_work()"), "ok:7");
  // Also from another thread (the wait without signal checks).
  EXPECT_EQ(run("__import__('concurrent.futures').futures.ThreadPoolExecutor(1).submit(bt.serves_own_work).result(60)"),
            "ok:7");
}

TEST_F(Binding, PendingInterruptStopsTheWait) {
  // A SIGINT that arrives while the call waits is seen by the wait's next look
  // at the signals: the call raises KeyboardInterrupt instead of returning.
  EXPECT_EQ(run("(__import__('signal').signal(__import__('signal').SIGINT, __import__('signal').default_int_handler),"
                " bt.blocks_until_interrupted())"),
            "KeyboardInterrupt:");
}

TEST_F(Binding, ClassesHoldTheirObjectAndFreeIt) {
  int before = Thing::alive.load();
  EXPECT_EQ(run("bt.Thing('a').label()"), "ok:a");
  EXPECT_EQ(run("bt.Thing().label()"), "ok:none");
  EXPECT_EQ(run("bt.Thing(1)"), "TypeError:argument 'label': must be str, not int");
  EXPECT_EQ(run("bt.Thing('a', 'b')"), "TypeError:Thing() takes from 0 to 1 positional arguments but 2 were given");
  EXPECT_EQ(run("bt.Thing('a').label(1)"), "TypeError:Thing.label() takes no arguments (1 given)");
  EXPECT_EQ(run("(lambda t: t.same(t))(bt.Thing())"), "ok:True");
  EXPECT_EQ(run("bt.Thing().same(5)"), "TypeError:argument 'other': must be Thing, not int");
  EXPECT_EQ(run("bt.Thing().same(other=bt.Thing())"), "ok:False");
  EXPECT_EQ(run("bt.Thing.label.__text_signature__"), "ok:($self)");
  EXPECT_EQ(run("__import__('weakref').ref(bt.Thing('w'))() is None"), "ok:True");
  EXPECT_EQ(Thing::alive.load(), before);
}

TEST_F(Binding, OutOfMemoryIsMemoryErrorAndALyingLengthReservesNothing) {
  EXPECT_EQ(run("bt.raises_bad_alloc()"), "MemoryError:");
  // A sequence that claims 10**12 items: the items themselves decide.
  EXPECT_EQ(run("bt.echo('x', names=type('L', (list,), {'__len__': lambda s: 10**12})())"),
            "IndexError:list index out of range");
  EXPECT_EQ(run("bt.echo('x', names=type('L', (list,), {'__len__': lambda s: 10**12})(['a']))"),
            "IndexError:list index out of range");
}

// A thread ended by a forced unwind inside an entry (a function, a
// constructor) ends quietly; swallowing the unwind would abort the process.
TEST_F(Binding, ForcedUnwindPassesThroughTheEntryGuards) {
  for (const char* expr : {"bt.exits_thread()", "bt.Thing('exit-thread')"}) {
    struct Arg {
      const char* expr;
      PyObject* globals;
    } arg{expr, globals_};
    pthread_t t;
    PyThreadState* saved = PyEval_SaveThread();
    ASSERT_EQ(::pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                    auto* a = static_cast<Arg*>(p);
                    PyGILState_Ensure();
                    PyRun_String(a->expr, Py_eval_input, a->globals, a->globals);
                    return reinterpret_cast<void*>(1);  // not reached
                  },
                  &arg),
              0);
    void* ret = nullptr;
    ASSERT_EQ(::pthread_join(t, &ret), 0);
    PyEval_RestoreThread(saved);
    EXPECT_EQ(ret, nullptr) << expr;         // ended by pthread_exit, not by returning
    EXPECT_EQ(run("bt.blocks(2)"), "ok:4");  // the interpreter goes on
  }
}

// Once a subinterpreter exists, PyGILState_Check() answers yes on every
// thread: a reference dropped on a thread without the GIL must still wait
// for a thread that holds it.
// Whether the main interpreter lists `ts` among its thread states (the caller holds the GIL).
bool listed(PyThreadState* ts) {
  for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); t; t = PyThreadState_Next(t))
    if (t == ts) return true;
  return false;
}

TEST_F(Binding, AThreadOfOursKeepsItsThreadStateUntilItEnds) {
  PyThreadState* first = nullptr;
  PyThreadState* second = nullptr;
  Py_BEGIN_ALLOW_THREADS std::thread([&] {
    {
      GilScope gil;
      first = PyThreadState_Get();
    }
    GilScope gil;
    second = PyThreadState_Get();
  }).join();
  Py_END_ALLOW_THREADS EXPECT_EQ(first, second);
  // Kept past the thread's last scope; once the thread ended, a holder of the GIL deletes it.
  EXPECT_TRUE(listed(second));
  release_pending();
  EXPECT_FALSE(listed(second));
}

TEST_F(Binding, ReferenceDroppedWithoutTheGilWaitsForItEvenWithASubinterpreter) {
  PyThreadState* main_ts = PyThreadState_Get();
  PyThreadState* sub = Py_NewInterpreter();
  ASSERT_NE(sub, nullptr);
  PyThreadState_Swap(main_ts);
  EXPECT_TRUE(this_thread_holds_gil());
  PyObject* obj = PyList_New(0);
  Ref ref = Ref::borrow(obj);
  ASSERT_EQ(Py_REFCNT(obj), 2);
  bool held_elsewhere = true;
  Py_BEGIN_ALLOW_THREADS std::thread([&] {
    held_elsewhere = this_thread_holds_gil();
    ref.reset();
  }).join();
  Py_END_ALLOW_THREADS EXPECT_FALSE(held_elsewhere);
  EXPECT_EQ(Py_REFCNT(obj), 2);  // queued, not dropped off the GIL
  release_pending();
  EXPECT_EQ(Py_REFCNT(obj), 1);
  Py_DECREF(obj);
}

}  // namespace
}  // namespace gax_runtime::binding
