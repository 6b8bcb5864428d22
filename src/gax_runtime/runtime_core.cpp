#include "gax_runtime/runtime_core.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>

#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"

namespace gax_runtime {

namespace b = binding;
namespace dc = gax_daemon_client;
using Json = boost::json::value;

namespace {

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

using Fail = b::PyCallError::Kind;

// A notification's outcome: the display text of what the handler raised,
// else nothing (no handler, or no interpreter any more, is no failure).
dc::Delivery delivery_of(const b::PyCallResult& r) {
  if (!r && (r.error().kind == Fail::raised || r.error().kind == Fail::interrupted)) return r.error().text;
  return std::nullopt;
}

// One delivery of the fixed callbacks: the slot read at delivery time, the
// GIL taken before the slot's lock.
dc::Delivery deliver(b::Slot& slot, std::initializer_list<std::string_view> args) {
  return delivery_of(b::call_here([&slot] { return slot.get(); }, args, b::Want::nothing));
}

dc::RequestResult tool_failure(std::string message, bool terminal = false) {
  return dc::RequestResult(std::unexpect, dc::ServerRequestFailure{std::move(message), terminal});
}

}  // namespace

dc::RequestResult serve_tool_request(const std::string& request) {
  b::PyCallResult r = b::call_here([] { return b::tool_handler_slot().get(); }, {request}, b::Want::str);
  if (!r) {
    const b::PyCallError& e = r.error();
    switch (e.kind) {
      case Fail::interpreter_gone:
      case Fail::absent:
      case Fail::not_started:
        return tool_failure("tool handler was unregistered before the request could be dispatched");
      case Fail::not_str: return tool_failure("Python tool callback must return str, got: " + e.text);
      case Fail::raised:
      case Fail::interrupted: return tool_failure("Python tool callback raised: " + e.text, e.terminal);
    }
  }
  auto v = gax_json::parse(*r);
  if (!v) return tool_failure(gax_json::invalid_json("tool result", v.error()));
  return dc::RequestResult(std::move(*v));
}

namespace {

// The process's bridge; a forked child, which has not its parent's thread,
// starts its own on first use (GIL held: never while the process forks).
std::shared_ptr<dc::ToolBridge> tool_bridge() {
  static std::shared_ptr<dc::ToolBridge>* bridge = nullptr;
  static unsigned generation = 0;
  if (!bridge || generation != gax_async::process_generation()) {
    // The parent's bridge stays behind untouched: its queue's thread is not here.
    bridge = new std::shared_ptr<dc::ToolBridge>(dc::ToolBridge::start(serve_tool_request));
    generation = gax_async::process_generation();
  }
  return *bridge;
}

}  // namespace

void ensure_tool_drain_task() { (void)tool_bridge(); }

// ---------------------------------------------------------------------------------------------

RuntimeCore* RuntimeCore::create(const gax_services::Services& services) {
  auto* core = new RuntimeCore(dc::DaemonClient::create(services.env));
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

namespace {

// A queue of the parent process, in a forked child: neither closed nor dropped here (the last
// reference going would close it), as its thread and perhaps a hold of its lock stayed behind.
void leave_to_parent(dc::DrainQueue& q) { new dc::DrainQueue(std::move(q)); }  // leaked on purpose

}  // namespace

RuntimeCore::~RuntimeCore() {
  channels_.reset();
  auto lk = gax_base::lock_unless_inherited(queues_mu_);
  if (!lk.owns_lock()) {
    // A thread of the parent was changing them at the fork: left as they are.
    new std::vector<Registration>(std::move(handlers_));  // leaked on purpose
    return;
  }
  for (auto& r : handlers_) {
    if (r.ours())
      r.queue->close();
    else
      leave_to_parent(r.queue);
  }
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
  // The Python handlers go first: a handler that holds its runtime must not
  // keep it alive after close().
  release_handlers();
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
  // In a child whose parent held it at the fork: fails before anything is registered.
  { std::lock_guard probe(queues_mu_); }
  auto fn = std::make_shared<HandlerRef>(b::Ref::borrow(handler));
  dc::TextServe serve = [fn](const std::string& params) -> std::expected<Json, std::string> {
    using R = std::expected<Json, std::string>;
    // Read with the GIL held: close() releases it.
    b::PyCallResult r = b::call_here([&fn] { return fn->fn.clone(); }, {params}, b::Want::str);
    if (!r) {
      const b::PyCallError& e = r.error();
      switch (e.kind) {
        case Fail::interpreter_gone:
        case Fail::not_started: return R(std::unexpect, "Python daemon handler drain stopped");
        case Fail::absent: return R(std::unexpect, "Python daemon handler was released (its runtime was closed)");
        case Fail::not_str: return R(std::unexpect, "Python daemon handler must return str: " + e.text);
        case Fail::raised:
        case Fail::interrupted: return R(std::unexpect, "Python daemon handler raised: " + e.text);
      }
    }
    auto v = gax_json::parse(*r);
    if (!v) return R(std::unexpect, "Python daemon handler returned invalid JSON: " + v.error().message());
    return R(std::move(*v));
  };
  auto q = dc::register_queued_request_handler(*client_, method, std::move(serve));
  // A Python handler of tools.execute replaces the bridge: the bridge is
  // installed again by the next call that needs it.
  if (method == "tools.execute") tool_bridge_installed_.store(false);
  keep_handler(std::move(q), std::move(fn));
}

void RuntimeCore::register_daemon_notification_handler(const std::string& method, PyObject* handler) {
  { std::lock_guard probe(queues_mu_); }  // as in register_daemon_handler
  auto fn = std::make_shared<HandlerRef>(b::Ref::borrow(handler));
  dc::NotificationDelivery deliver_one = [fn](const std::string& params) -> dc::Delivery {
    // A handler released with its runtime delivers nothing.
    return delivery_of(b::call_here([&fn] { return fn->fn.clone(); }, {params}, b::Want::nothing));
  };
  auto q = dc::register_queued_notification_handler(*client_, method, std::move(deliver_one));
  keep_handler(std::move(q), std::move(fn));
}

void RuntimeCore::keep_handler(dc::DrainQueue q, std::shared_ptr<HandlerRef> fn) {
  std::vector<Registration> gone;  // released after the lock
  {
    std::lock_guard lk(queues_mu_);
    // A replaced registration's queue was closed with its sender; its thread
    // still serves what was queued before, with the callable it holds.
    // The parent's registrations are kept as they are (see Registration).
    auto it = std::partition(handlers_.begin(), handlers_.end(),
                             [](const Registration& r) { return !r.ours() || !r.queue->is_closed(); });
    std::move(it, handlers_.end(), std::back_inserter(gone));
    handlers_.erase(it, handlers_.end());
    handlers_.push_back(Registration{std::move(q), std::move(fn)});
  }
}

int RuntimeCore::traverse(visitproc visit, void* arg) {
  // Called by the collector, which cannot take a failure: in a child that inherited the lock held,
  // the handlers (perhaps half changed) are not looked at, so the collector keeps them alive.
  auto lk = gax_base::lock_unless_inherited(queues_mu_);
  if (!lk.owns_lock()) return 0;
  for (const auto& r : handlers_) Py_VISIT(r.fn->fn.get());
  return 0;
}

void RuntimeCore::release_handlers() {
  std::vector<Registration> gone;
  {
    std::lock_guard lk(queues_mu_);
    gone.swap(handlers_);
  }
  release(std::move(gone));
}

void RuntimeCore::clear_handlers() noexcept {
  std::vector<Registration> gone;
  {
    auto lk = gax_base::lock_unless_inherited(queues_mu_);
    if (!lk.owns_lock()) return;
    gone.swap(handlers_);
  }
  release(std::move(gone));
}

void RuntimeCore::release(std::vector<Registration> gone) {
  // Their threads end after what they hold; a delivery that finds its
  // callable gone does nothing.
  for (auto& r : gone) {
    if (r.ours())
      r.queue->close();
    else
      leave_to_parent(r.queue);
  }
  std::vector<b::Ref> refs;
  for (auto& r : gone) refs.push_back(std::move(r.fn->fn));
  refs.clear();  // the GIL is held: released now (a finalizer may run)
}

void RuntimeCore::install_tool_bridge() {
  // Installed in a parent process, it is the parent's bridge: install this
  // process's own.
  const unsigned generation = gax_async::process_generation();
  if (bridge_generation_.exchange(generation) != generation) tool_bridge_installed_.store(false);
  tool_bridge()->install(*client_, tool_bridge_installed_);
}

}  // namespace gax_runtime
