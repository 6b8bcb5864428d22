#include "gax_runtime/runtime_core.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

namespace b = binding;
namespace dc = gax_daemon_client;
using Json = boost::json::value;

namespace {

// Once the interpreter is finalizing, a thread that asks for the GIL is
// stopped by the interpreter; such deliveries are dropped instead.
bool interpreter_gone() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// Holds the GIL for a scope on a thread of ours.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) { b::release_pending(); }
  // A thread that asks for the GIL again (inside the callable, after a
  // sleep) once the interpreter is finalizing is ended by the interpreter
  // with a forced unwind, without the GIL: there is nothing to release then.
  // While this thread holds the GIL, finalizing cannot begin.
  ~Gil() {
    if (!_Py_IsFinalizing()) PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// A daemon callback thread's queue as the thread's own work: while one of
// its callbacks blocks (execute(), a daemon call), the wait serves the
// requests queued behind it on this thread, or a request the daemon makes
// before answering would wait on itself.
class DrainWork final : public b::ThreadWork {
 public:
  explicit DrainWork(dc::DrainQueue q) : q_(std::move(q)) {}
  ~DrainWork() override { q_->set_waker({}); }
  bool run_pending() override {
    auto item = q_->try_recv();
    if (!item) return false;
    dc::run_drain_item(*item);
    return true;
  }
  void set_waker(std::function<void()> wake) override { q_->set_waker(std::move(wake)); }

 private:
  dc::DrainQueue q_;
};

void drain_thread_hook(const dc::DrainQueue* q) {
  thread_local std::unique_ptr<DrainWork> work;
  if (q) {
    work = std::make_unique<DrainWork>(*q);
    b::set_thread_work(work.get());
  } else {
    b::set_thread_work(nullptr);
    work.reset();
  }
}
// Every drain thread of the process installs its queue; set at load, before
// any thread exists.
[[maybe_unused]] const bool g_drain_hook_set = (dc::set_drain_thread_hook(&drain_thread_hook), true);

// The outcome of calling a Python callable with str arguments (GIL held).
struct PyOutcome {
  enum class Kind { ok, raised, not_str } kind = Kind::ok;
  std::string text;       // ok: the returned str (when wanted); raised: the exception's display; not_str: the TypeError's
  bool terminal = false;  // raised a TerminalToolError (or subclass)
};

PyOutcome raised_now() {
  PyOutcome out;
  out.kind = PyOutcome::Kind::raised;
  b::Ref exc = b::fetch_exception();
  if (!exc) {
    out.text = "SystemError: error return without exception set";
    return out;
  }
  out.text = b::exception_display(exc.get());
  int t = PyObject_IsInstance(exc.get(), b::exception_type(b::Exc::terminal_tool));
  if (t < 0) PyErr_Clear();
  out.terminal = t > 0;
  return out;
}

PyOutcome call_python(PyObject* fn, std::initializer_list<std::string_view> args, bool want_str) {
  PyObject* argv[2] = {};
  std::size_t n = 0;
  for (auto a : args) {
    argv[n] = PyUnicode_DecodeUTF8(a.data(), static_cast<Py_ssize_t>(a.size()), "strict");
    if (!argv[n]) {
      for (std::size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
      return raised_now();
    }
    ++n;
  }
  b::Ref result = b::Ref::steal(PyObject_Vectorcall(fn, argv, n, nullptr));
  for (std::size_t i = 0; i < n; ++i) Py_DECREF(argv[i]);
  if (!result) return raised_now();
  PyOutcome out;
  if (!want_str) return out;
  if (!PyUnicode_Check(result.get())) {
    out.kind = PyOutcome::Kind::not_str;
    out.text = std::string("TypeError: '") + Py_TYPE(result.get())->tp_name + "' object cannot be converted to 'str'";
    return out;
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(result.get(), &len);
  if (!p) {
    // A str holding a lone surrogate has no UTF-8 form.
    PyOutcome bad = raised_now();
    bad.kind = PyOutcome::Kind::not_str;
    bad.terminal = false;
    return bad;
  }
  out.text.assign(p, static_cast<std::size_t>(len));
  return out;
}

// One delivery of the fixed callbacks: the slot read at delivery time, the
// GIL taken before the slot's lock.
dc::Delivery deliver(b::Slot& slot, std::initializer_list<std::string_view> args) {
  if (interpreter_gone()) return std::nullopt;
  Gil gil;
  b::Ref fn = slot.get();
  if (!fn) return std::nullopt;
  PyOutcome r = call_python(fn.get(), args, false);
  if (r.kind == PyOutcome::Kind::raised) return r.text;
  return std::nullopt;
}

dc::RequestResult tool_failure(std::string message, bool terminal = false) {
  return dc::RequestResult(std::unexpect, dc::ServerRequestFailure{std::move(message), terminal});
}

}  // namespace

dc::RequestResult serve_tool_request(const std::string& request) {
  if (interpreter_gone()) return tool_failure("tool handler was unregistered before the request could be dispatched");
  Gil gil;
  b::Ref fn = b::tool_handler_slot().get();
  if (!fn) return tool_failure("tool handler was unregistered before the request could be dispatched");
  PyOutcome r = call_python(fn.get(), {request}, true);
  switch (r.kind) {
    case PyOutcome::Kind::raised:
      return tool_failure("Python tool callback raised: " + r.text, r.terminal);
    case PyOutcome::Kind::not_str:
      return tool_failure("Python tool callback must return str, got: " + r.text);
    case PyOutcome::Kind::ok:
      break;
  }
  auto v = gax_json::parse(r.text);
  if (!v) return tool_failure("invalid tool result JSON: " + v.error().message());
  return dc::RequestResult(std::move(*v));
}

namespace {

const std::shared_ptr<dc::ToolBridge>& tool_bridge() {
  static const std::shared_ptr<dc::ToolBridge> bridge = dc::ToolBridge::start(serve_tool_request);
  return bridge;
}

}  // namespace

void ensure_tool_drain_task() { (void)tool_bridge(); }

// ---------------------------------------------------------------------------------------------

RuntimeCore* RuntimeCore::create() {
  auto* core = new RuntimeCore(dc::DaemonClient::create());
  dc::RuntimeDeliveries d;
  d.voice = [](const std::string& session, const std::string& event) {
    return deliver(b::voice_event_handler_slot(), {session, event});
  };
  d.tool_cancel = [](const std::string& id) { return deliver(b::tool_cancel_handler_slot(), {id}); };
  d.chat = [](const std::string& params) { return deliver(b::chat_handler_slot(), {params}); };
  d.chat_handler_set = [] { return b::chat_handler_slot().is_set(); };
  core->channels_ = dc::RuntimeChannels::install(core->client_, std::move(d));
  return core;
}

RuntimeCore* RuntimeCore::over(std::shared_ptr<dc::DaemonClient> client) { return new RuntimeCore(std::move(client)); }

RuntimeCore::~RuntimeCore() {
  channels_.reset();
  std::lock_guard lk(queues_mu_);
  for (auto& q : handler_queues_) q->close();
}

std::string RuntimeCore::raw_call(const std::string& method, const std::string& params_json, bool host_management) {
  auto params = gax_json::parse(params_json);
  if (!params)
    throw b::value_error(std::string(host_management ? "invalid params JSON for daemon_call_host_management: "
                                                     : "invalid params JSON for daemon_call: ") +
                         params.error().message());
  auto run = [](std::shared_ptr<dc::DaemonClient> c, std::string m, Json p,
                bool hm) -> gax_async::Task<std::expected<Json, dc::DaemonCallError>> {
    if (hm) {
      auto r = co_await c->call_host_management_structured(std::move(m), std::move(p));
      co_return r;
    }
    auto r = co_await c->call_structured(std::move(m), std::move(p));
    co_return r;
  };
  auto r = b::block(run(client_, method, std::move(*params), host_management));
  if (!r) {
    const dc::DaemonCallError& e = r.error();
    if (e.is_rpc()) throw b::DaemonRpcFailure(e.rpc_error().code, e.rpc_error().message, e.rpc_error().data_json());
    throw b::runtime_error(e.transport_text());
  }
  return gax_json::write(*r);
}

std::string RuntimeCore::daemon_call(const std::string& method, const std::string& params_json) {
  return raw_call(method, params_json, false);
}

std::string RuntimeCore::daemon_call_host_management(const std::string& method, const std::string& params_json) {
  return raw_call(method, params_json, true);
}

std::string RuntimeCore::proxy_models_json(const std::string& method, Json params) {
  auto run = [](std::shared_ptr<dc::DaemonClient> c, std::string m,
                Json p) -> gax_async::Task<std::expected<Json, std::string>> {
    auto r = co_await c->call(std::move(m), std::move(p));
    co_return r;
  };
  auto r = b::block(run(client_, method, std::move(params)));
  if (!r) throw b::runtime_error(std::move(r.error()));
  try {
    return gax_json::write(*r);
  } catch (const std::exception& e) {
    throw b::runtime_error(e.what());
  }
}

void RuntimeCore::close() {
  // The slot and the client are shared with the task, which may outlive an
  // interrupted wait (and so this object).
  auto run = [](std::shared_ptr<BrowserSessionSlot> browser,
                std::shared_ptr<dc::DaemonClient> c) -> gax_async::Task<std::expected<void, std::string>> {
    auto closed = co_await browser->close();
    co_await c->reset();
    co_return closed;
  };
  auto r = b::block(run(browser_, client_));
  if (!r) throw b::runtime_error(std::move(r.error()));
}

void RuntimeCore::register_daemon_handler(const std::string& method, PyObject* handler) {
  auto fn = std::make_shared<b::Ref>(b::Ref::borrow(handler));
  dc::TextServe serve = [fn](const std::string& params) -> std::expected<Json, std::string> {
    using R = std::expected<Json, std::string>;
    if (interpreter_gone()) return R(std::unexpect, "Python daemon handler drain stopped");
    Gil gil;
    PyOutcome r = call_python(fn->get(), {params}, true);
    switch (r.kind) {
      case PyOutcome::Kind::raised:
        return R(std::unexpect, "Python daemon handler raised: " + r.text);
      case PyOutcome::Kind::not_str:
        return R(std::unexpect, "Python daemon handler must return str: " + r.text);
      case PyOutcome::Kind::ok:
        break;
    }
    auto v = gax_json::parse(r.text);
    if (!v) return R(std::unexpect, "Python daemon handler returned invalid JSON: " + v.error().message());
    return R(std::move(*v));
  };
  auto q = dc::register_queued_request_handler(*client_, method, std::move(serve));
  std::lock_guard lk(queues_mu_);
  std::erase_if(handler_queues_, [](const dc::DrainQueue& old) { return old->is_closed(); });
  handler_queues_.push_back(std::move(q));
}

void RuntimeCore::register_daemon_notification_handler(const std::string& method, PyObject* handler) {
  auto fn = std::make_shared<b::Ref>(b::Ref::borrow(handler));
  dc::NotificationDelivery deliver_one = [fn](const std::string& params) -> dc::Delivery {
    if (interpreter_gone()) return std::nullopt;
    Gil gil;
    PyOutcome r = call_python(fn->get(), {params}, false);
    if (r.kind == PyOutcome::Kind::raised) return r.text;
    return std::nullopt;
  };
  auto q = dc::register_queued_notification_handler(*client_, method, std::move(deliver_one));
  std::lock_guard lk(queues_mu_);
  std::erase_if(handler_queues_, [](const dc::DrainQueue& old) { return old->is_closed(); });
  handler_queues_.push_back(std::move(q));
}

void RuntimeCore::install_tool_bridge() { tool_bridge()->install(*client_, tool_bridge_installed_); }

}  // namespace gax_runtime
