// The Python side of the tools.execute bridge against an embedded
// interpreter: what the tool handler receives and how each of its outcomes
// becomes the request's answer.
#include "gax_runtime/runtime_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "gax_async/channel.hpp"

#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;

class ToolServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    globals_ = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyDict_SetItemString(globals_, "TerminalToolError", b::exception_type(b::Exc::terminal_tool));
    run("seen = []\n"
        "class Later(TerminalToolError):\n    pass\n"
        "def tool(call):\n"
        "    seen.append(call)\n"
        "    import json\n"
        "    kind = json.loads(call)['tool']\n"
        "    if kind == 'ok': return '{\"b\": 1, \"a\": [null]}'\n"
        "    if kind == 'null': return 'null'\n"
        "    if kind == 'int': return 5\n"
        "    if kind == 'bytes': return b'{}'\n"
        "    if kind == 'surrogate': return '\"\\ud800\"'\n"
        "    if kind == 'bad': return '{'\n"
        "    if kind == 'terminal': raise TerminalToolError('stop')\n"
        "    if kind == 'sub': raise Later('later')\n"
        "    raise KeyError(kind)\n");
  }
  static void run(const std::string& code) {
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals_, globals_);
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
  }
  static void install(const char* name) {
    b::tool_handler_slot().set(b::Ref::borrow(PyDict_GetItemString(globals_, name)));
  }
  static std::string outcome(const std::string& tool) {
    auto r = serve_tool_request(
        R"({"action_id":"a","attempt":1,"params":null,"request_id":"r","session_id":null,"timeout_ms":null,"tool":")" +
        tool + "\"}");
    if (r) return "ok:" + gax_json::write(*r);
    return std::string(r.error().terminal ? "terminal:" : "error:") + r.error().message;
  }
  static PyObject* globals_;
};
PyObject* ToolServe::globals_ = nullptr;

TEST_F(ToolServe, EachOutcomeOfTheHandlerBecomesTheAnswer) {
  install("tool");
  struct Case {
    const char* tool;
    const char* want;
  } cases[] = {
      {"ok", R"(ok:{"a":[null],"b":1})"},
      {"null", "ok:null"},
      {"int", "error:Python tool callback must return str, got: TypeError: expected str, got int"},
      {"bytes", "error:Python tool callback must return str, got: TypeError: expected str, got bytes"},
      {"terminal", "terminal:Python tool callback raised: TerminalToolError: stop"},
      {"sub", "terminal:Python tool callback raised: Later: later"},
      {"other", "error:Python tool callback raised: KeyError: 'other'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.tool), c.want) << c.tool;
  EXPECT_TRUE(outcome("bad").starts_with("error:invalid tool result JSON: ")) << outcome("bad");
  EXPECT_TRUE(outcome("surrogate").starts_with("error:Python tool callback must return str, got: UnicodeEncodeError"))
      << outcome("surrogate");
  PyObject* seen = PyDict_GetItemString(globals_, "seen");
  ASSERT_GE(PyList_Size(seen), 1);
  EXPECT_STREQ(
      PyUnicode_AsUTF8(PyList_GetItem(seen, 0)),
      R"({"action_id":"a","attempt":1,"params":null,"request_id":"r","session_id":null,"timeout_ms":null,"tool":"ok"})");
}

// execute()'s tools and the daemon's tool requests reach Python one way:
// the same outcome, text and terminal flag for the same callable.
TEST_F(ToolServe, ExecuteAndTheBridgeCallPythonTheSameWay) {
  run("def five(*a): return 5\n"
      "def raw(*a): return b'{}'\n"
      "def lone(*a): return '\\udc80'\n"
      "def key(*a): raise KeyError('k')\n"
      "def stop(*a): raise TerminalToolError('quota')\n"
      "class Mute(Exception):\n    def __str__(self): raise ValueError('no')\n"
      "def mute(*a): raise Mute()\n");
  for (const char* name : {"five", "raw", "lone", "key", "stop", "mute"}) {
    PyObject* fn = PyDict_GetItemString(globals_, name);
    b::PyCallResult direct = b::call_here([fn] { return b::Ref::borrow(fn); }, {"t", "{}"}, b::Want::str);
    ASSERT_FALSE(direct) << name;
    install(name);
    std::string via = outcome("t");
    EXPECT_TRUE(via.ends_with(": " + direct.error().text)) << name << ": " << via << " vs " << direct.error().text;
    EXPECT_EQ(via.starts_with("terminal:"), direct.error().terminal) << name;
  }
  b::tool_handler_slot().take();
}

TEST_F(ToolServe, EmptySlotAndUncallableHandler) {
  b::tool_handler_slot().take();
  EXPECT_EQ(outcome("ok"), "error:tool handler was unregistered before the request could be dispatched");
  b::tool_handler_slot().set(b::Ref::steal(PyLong_FromLong(42)));
  EXPECT_EQ(outcome("ok"), "error:Python tool callback raised: TypeError: 'int' object is not callable");
  b::tool_handler_slot().take();
}

// The inner operations that forwarding methods build on, against the scripted daemon.
class InnerCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", tokens_.path().c_str(), 1);
    ::setenv("GAX_NO_VERSION_WARNING", "1", 1);
    ::unsetenv("GAX_AUTH_TOKEN");
  }
  // Runs `f`, returning "ok:<value>" or "<kind>:<text>" for the error it throws.
  template <class F>
  static std::string outcome(F f) {
    try {
      return "ok:" + f();
    } catch (const b::DaemonRpcFailure& e) {
      return "rpc:" + std::to_string(e.code) + ":" + e.message + ":" + e.data_json.value_or("-");
    } catch (const b::PyError& e) {
      return std::string(e.kind == b::Exc::value     ? "value:"
                         : e.kind == b::Exc::runtime ? "runtime:"
                                                     : "other:") +
             e.message;
    }
  }
  gax_daemon_client::testing::TempDir tokens_;
};

TEST_F(InnerCalls, ProxyModelsJsonRawCallsAndClose) {
  gax_daemon_client::testing::ScriptedDaemon d(boost::json::parse(
      R"({"methods":{"models.list":{"result":{"b":1,"a":2}},
                     "bad":{"error":{"code":-32602,"message":"bad params","data":{"x":1}}}}})"));
  std::unique_ptr<RuntimeCore> core(RuntimeCore::over(gax_daemon_client::DaemonClient::build(
      d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env())));
  EXPECT_EQ(outcome([&] { return core->proxy_models_json("models.list", boost::json::object{}); }),
            R"(ok:{"a":2,"b":1})");
  // A forwarded call never raises DaemonRpcError: the error's display text is a RuntimeError.
  EXPECT_EQ(outcome([&] { return core->proxy_models_json("bad", nullptr); }), "runtime:-32602 bad params");
  EXPECT_EQ(outcome([&] { return core->daemon_call("bad", "{}"); }), R"(rpc:-32602:bad params:{"x":1})");
  EXPECT_EQ(outcome([&] { return core->daemon_call("models.list", "[1,2]"); }), R"(ok:{"a":2,"b":1})");
  EXPECT_TRUE(
      outcome([&] { return core->daemon_call("m", "{"); }).starts_with("value:invalid params JSON for daemon_call: "));
  EXPECT_EQ(outcome([&] {
              core->close();
              core->close();
              return std::string("closed");
            }),
            "ok:closed");
  EXPECT_EQ(outcome([&] { return core->proxy_models_json("models.list", nullptr); }), R"(ok:{"a":2,"b":1})");
  EXPECT_EQ(d.count_events("connect"), 2);
}

// A Python handler registered for tools.execute replaces the bridge; the
// next call that needs the bridge puts it back instead of trusting a stale
// "installed" flag.
TEST_F(InnerCalls, TheToolBridgeIsInstalledAgainAfterAPythonHandlerReplacedIt) {
  namespace dc = gax_daemon_client;
  using boost::json::object;
  dc::testing::ScriptedDaemon d(object{
      {"methods",
       object{{"trigger",
               object{{"steps", boost::json::array{object{{"call", object{{"method", "tools.execute"},
                                                                          {"params", object{{"tool", "t"}}},
                                                                          {"timeout", 10}}}},
                                                   object{{"reply", object{{"result", "$last_client_reply"}}}}}}}}}}});
  std::unique_ptr<RuntimeCore> core(RuntimeCore::over(
      dc::DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env())));
  PyObject* g = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* r = PyRun_String(
      "def via_bridge(req): return '\"bridge\"'\n"
      "def via_handler(params): return '\"handler\"'\n",
      Py_file_input, g, g);
  ASSERT_NE(r, nullptr);
  Py_DECREF(r);
  b::tool_handler_slot().set(b::Ref::borrow(PyDict_GetItemString(g, "via_bridge")));
  auto trigger = [&] {
    std::string out;
    Py_BEGIN_ALLOW_THREADS auto v = gax_async::block_on(core->client()->call("trigger", nullptr));
    out = v ? gax_json::write(v->at("result")) : "ERR:" + v.error();
    Py_END_ALLOW_THREADS return out;
  };
  core->install_tool_bridge();
  EXPECT_EQ(trigger(), R"("bridge")");
  core->register_daemon_handler("tools.execute", PyDict_GetItemString(g, "via_handler"));
  EXPECT_EQ(trigger(), R"("handler")");
  core->install_tool_bridge();
  EXPECT_EQ(trigger(), R"("bridge")");
  b::tool_handler_slot().take();
  core->release_handlers();
}

// The collector's walk calls back under the handlers' lock: a callback that parks there holds it.
using Park = std::function<void()>;
int parking_visit(PyObject*, void* park) {
  (*static_cast<const Park*>(park))();
  return 0;
}
int counting_visit(PyObject*, void* count) {
  ++*static_cast<int*>(count);
  return 0;
}
int handlers_seen(RuntimeCore& core) {
  int n = 0;
  (void)core.traverse(&counting_visit, &n);
  return n;
}

// A runtime a forked child inherited while a thread of the parent was inside its handlers' lock:
// the child's calls on it fail at once saying so, the collector's hooks and the destructor neither
// wait nor fail, and a runtime whose lock was free at the fork works as usual there. The child
// starts no thread: a refused registration fails before it registers anything.
TEST_F(InnerCalls, AHandlersLockAParentThreadHeldAtTheForkFailsTheChildsCallsAtOnce) {
  namespace dc = gax_daemon_client;
  dc::testing::ScriptedDaemon d(boost::json::parse(R"({"methods":{}})"));
  auto client = [&] {
    return dc::DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, dc::testing::test_env());
  };
  // The clients outlive the runtimes, so dropping a runtime in the child drops only the runtime.
  auto held_client = client(), other_client = client();
  std::unique_ptr<RuntimeCore> held(RuntimeCore::over(held_client));
  std::unique_ptr<RuntimeCore> other(RuntimeCore::over(other_client));
  PyObject* g = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* r = PyRun_String("def on_note(params): return None\n", Py_file_input, g, g);
  ASSERT_NE(r, nullptr);
  Py_DECREF(r);
  PyObject* fn = PyDict_GetItemString(g, "on_note");
  held->register_daemon_notification_handler("note", fn);
  other->register_daemon_notification_handler("note", fn);
  ASSERT_EQ(handlers_seen(*held), 1);

  const int status = gax_testing::child_status_while_held(
      [&](const Park& park) { (void)held->traverse(&parking_visit, const_cast<Park*>(&park)); },
      [&] {
        using gax_testing::refused_across_fork;
        if (refused_across_fork([&] { held->register_daemon_handler("m", fn); }) != 0) return 10;
        if (refused_across_fork([&] { held->register_daemon_notification_handler("m", fn); }) != 0) return 11;
        if (refused_across_fork([&] { held->release_handlers(); }) != 0) return 12;
        if (handlers_seen(*held) != 0) return 13;  // not looked at: the collector keeps them alive
        held->clear_handlers();
        delete held.release();
        if (handlers_seen(*other) != 1) return 14;
        other->release_handlers();
        if (handlers_seen(*other) != 0) return 15;
        return 0;
      });
  EXPECT_EQ(status, 0);
  // The parent's runtimes go on: the holder has left.
  EXPECT_EQ(handlers_seen(*held), 1);
  held->release_handlers();
  other->release_handlers();
  EXPECT_EQ(handlers_seen(*held), 0);
}

// A daemon callback that blocks must keep serving both kinds of queued work
// while it waits: the Python calls of its own run (its lane) and the work the
// daemon queues behind it on its callback thread. Here the run's lane job
// queues an item on the callback thread's own queue and the run then waits
// for that item: it completes only if the one waiting thread serves both.
TEST(CallbackThreadWait, ServesItsLaneAndItsOwnQueue) {
  namespace dc = gax_daemon_client;
  using b::Lane;
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  auto q = dc::make_drain_queue();
  ASSERT_TRUE(dc::spawn_drain_thread("gax-test-drain", q));
  struct Seen {
    std::thread::id waiter, lane_job, queued_item;
    gax_async::Channel<int> signal;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<int> outcome;
  q->send([&outcome, seen, q] {
    PyGILState_STATE g = PyGILState_Ensure();
    seen->waiter = std::this_thread::get_id();
    Lane lane = b::make_lane();
    auto run = [](Lane ln, dc::DrainQueue own, std::shared_ptr<Seen> s) -> gax_async::Task<int> {
      std::move_only_function<void()> job = [own, s] {
        s->lane_job = std::this_thread::get_id();
        own->send([s] {
          s->queued_item = std::this_thread::get_id();
          s->signal.send(7);
        });
      };
      auto on_lane = b::run_on_lane(std::move(ln), std::move(job));
      co_await std::move(on_lane);
      auto next = s->signal.recv();
      auto got = co_await std::move(next);
      co_return got.value_or(-1);
    };
    int r = -2;
    try {
      r = b::block(run(lane, q, seen), std::nullopt, lane);
    } catch (...) {
      PyErr_Clear();
    }
    PyGILState_Release(g);
    outcome.set_value(r);
  });
  auto done = outcome.get_future();
  std::future_status status;
  Py_BEGIN_ALLOW_THREADS status = done.wait_for(std::chrono::seconds(60));
  Py_END_ALLOW_THREADS q->close();
  ASSERT_EQ(status, std::future_status::ready) << "the callback thread's wait served neither its lane nor its queue";
  EXPECT_EQ(done.get(), 7);
  EXPECT_EQ(seen->lane_job, seen->waiter);
  EXPECT_EQ(seen->queued_item, seen->waiter);
}

}  // namespace
}  // namespace gax_runtime
