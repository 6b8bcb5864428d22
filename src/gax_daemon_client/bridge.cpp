#include "gax_daemon_client/bridge.hpp"

#include "gax_base/fork.hpp"
#include "gax_base/log_format.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "gax_async/oneshot.hpp"
#include "gax_async/thread.hpp"
#include "gax_base/log.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client {

namespace {
// A handler's exception text may carry what the daemon sent: logged escaped
// (no forged lines, no terminal sequences) and cut.
constexpr std::size_t kLoggedTextLimit = 4096;
}  // namespace

std::shared_ptr<spdlog::logger> runtime_log() {
  static const std::shared_ptr<spdlog::logger>& log = gax_base::logger(gax_base::log_target::runtime);
  return log;
}

// ---------------------------------------------------------------------------------------------
// Drain queues and their threads

namespace {

thread_local DrainQueue t_current_queue;
std::atomic<int> g_live_drains{0};
gax_base::ForkSafeMutex& g_fail_mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
std::optional<std::string>& g_fail_next = *new std::optional<std::string>();

// A delivery never lets a failure end the thread; the item is lost, the next
// one runs. A thread being unwound by the system (an interpreter that exits
// a thread asking for its lock during shutdown) is let go.
void run_item(DrainItem& item) {
  try {
    item();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    runtime_log()->error("drain thread item failed: {}", e.what());
  } catch (...) {
    runtime_log()->error("drain thread item failed");
  }
}

std::atomic<DrainThreadHook> g_thread_hook{nullptr};

void drain(DrainQueue q) {
  t_current_queue = q;
  DrainThreadHook hook = g_thread_hook.load(std::memory_order_acquire);
  if (hook) hook(&q);
  while (auto item = q->recv_blocking()) {
    run_item(*item);
  }
  if (hook) hook(nullptr);
  t_current_queue.reset();
}

}  // namespace

DrainQueue make_drain_queue(std::size_t capacity) { return std::make_shared<DrainChannel>(capacity); }

namespace {
std::atomic<std::size_t> g_handler_capacity{kHandlerQueueCapacity};
}  // namespace

std::size_t handler_queue_capacity() { return g_handler_capacity.load(std::memory_order_relaxed); }

void set_handler_queue_capacity_for_testing(std::size_t capacity) {
  g_handler_capacity.store(capacity, std::memory_order_relaxed);
}

bool spawn_drain_thread(const std::string& name, DrainQueue q) {
  std::optional<std::string> injected;
  {
    std::lock_guard lk(g_fail_mu);
    injected.swap(g_fail_next);
  }
  std::string error;
  if (injected) {
    error = *injected;
  } else {
    try {
      g_live_drains.fetch_add(1);
      std::thread t([q]() mutable {
        drain(std::move(q));
        g_live_drains.fetch_sub(1);
      });
      // Named from here, so the name is in place once this returns.
      pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
      t.detach();
      return true;
    } catch (const std::system_error& e) {
      g_live_drains.fetch_sub(1);
      error = e.what();
    }
  }
  runtime_log()->error("failed to spawn {} drain thread: {}", name, error);
  q->close();
  // What was queued before the failure can never run; drop it now so the
  // waiting sides hear of it.
  while (q->try_recv()) {
  }
  return false;
}

DrainQueue current_drain_queue() { return t_current_queue; }

void run_drain_item(DrainItem& item) { run_item(item); }

void set_drain_thread_hook(DrainThreadHook hook) { g_thread_hook.store(hook, std::memory_order_release); }

bool serve_queue_until(const DrainQueue& q, const std::function<bool()>& done) {
  while (!done()) {
    auto item = q->recv_blocking();
    if (!item) return false;
    run_item(*item);
  }
  return true;
}

void fail_next_drain_spawn_for_testing(std::string error) {
  std::lock_guard lk(g_fail_mu);
  g_fail_next = std::move(error);
}

int live_drain_threads() { return g_live_drains.load(); }

namespace detail {

bool wait_for(BlockState& st, const std::function<bool()>& interrupted, std::chrono::milliseconds poll) {
  if (st.wake) {
    // Re-entrant wait: work queued for this thread runs here, one item at a
    // time as usual, until our own call completes.
    serve_queue_until(st.wake, [&] { return st.is_done(); });  // closed: plain wait below
  }
  std::unique_lock lk(st.mu);
  if (!interrupted) {
    st.cv.wait(lk, [&] { return st.done; });
    return true;
  }
  while (!st.done) {
    if (st.cv.wait_for(lk, poll, [&] { return st.done; })) break;
    lk.unlock();
    bool stop = interrupted();
    lk.lock();
    if (stop && !st.done) return false;
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Runtime channels

std::pair<std::string, std::string> voice_event_item(const Json& params) {
  std::string session, event;
  if (const auto* o = params.if_object()) {
    if (const auto* s = o->if_contains("session_id"); s && s->is_string()) session = std::string(s->get_string());
    if (const auto* e = o->if_contains("event")) event = gax_json::write(*e);
  }
  return {std::move(session), std::move(event)};
}

std::optional<std::string> tool_cancel_item(const Json& params) {
  const auto* o = params.if_object();
  if (!o) return std::nullopt;
  const auto* r = o->if_contains("request_id");
  if (!r || !r->is_string() || r->get_string().empty()) return std::nullopt;
  return std::string(r->get_string());
}

std::string compact_json_or_empty(const Json& params) {
  try {
    return gax_json::write(params);
  } catch (...) {
    return {};
  }
}

std::string chat_session_id(const std::string& params_json) {
  auto v = gax_json::parse(params_json);
  if (!v || !v->is_object()) return {};
  const auto* s = v->get_object().if_contains("session_id");
  if (!s || !s->is_string()) return {};
  return std::string(s->get_string());
}

Json chat_failure_report(const std::string& session_id, const std::string& rendered) {
  return boost::json::object{
      {"delta", "agent chat handler raised: " + rendered}, {"kind", "error"}, {"session_id", session_id}};
}

namespace {

void report_chat_failure(const std::weak_ptr<DaemonClient>& weak, const std::string& session_id,
                         const std::string& rendered) {
  auto client = weak.lock();
  if (!client) return;  // the runtime object is gone: nobody to report through
  auto send = [](std::shared_ptr<DaemonClient> c, Json params) -> gax_async::Task<std::optional<std::string>> {
    auto r = co_await c->notify("agent.chat.event", std::move(params));
    if (!r) co_return r.error();
    co_return std::optional<std::string>();
  };
  std::optional<std::string> err;
  try {
    err = gax_async::block_on(send(std::move(client), chat_failure_report(session_id, rendered)));
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (err) runtime_log()->warn("failed to report agent.chat handler failure to the daemon: {}", *err);
}

}  // namespace

DrainLane::DrainLane(std::string thread_name) : name_(std::move(thread_name)) {}

DrainLane::~DrainLane() { close(); }

DrainQueue DrainLane::queue() {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  const unsigned now = gax_async::process_generation();
  if (!q_ || generation_ != now) {
    // The parent's queue stays as it is, never closed from here: what it holds is its own.
    if (q_) new DrainQueue(std::move(q_));  // leaked on purpose
    q_ = make_drain_queue(handler_queue_capacity());
    generation_ = now;
    spawn_drain_thread(name_, q_);
  }
  return q_;
}

void DrainLane::close() noexcept {
  // Also run by the destructor: where a thread of the parent held the lock at the fork, this
  // process has no queue of its own here (making one takes the lock), and the parent's is left.
  auto lk = gax_base::lock_unless_inherited(mu_);
  if (!lk.owns_lock()) return;
  closed_ = true;
  if (q_ && generation_ == gax_async::process_generation()) q_->close();
}

std::unique_ptr<RuntimeChannels> RuntimeChannels::install(const std::shared_ptr<DaemonClient>& client,
                                                          RuntimeDeliveries d) {
  std::unique_ptr<RuntimeChannels> out(new RuntimeChannels());
  auto shared = std::make_shared<RuntimeDeliveries>(std::move(d));

  auto voice = std::make_shared<DrainLane>("gax-voice-event");
  client->register_notification_handler_async("voice.event", [voice, shared](Json params) -> gax_async::Task<void> {
    auto item = voice_event_item(params);
    DrainItem deliver = [shared, item = std::move(item)] {
      if (auto raised = shared->voice(item.first, item.second))
        runtime_log()->warn("voice.event Python handler raised: {}",
                            text::escape_for_display(*raised, kLoggedTextLimit));
    };
    auto q = voice->queue();
    if (q) co_await q->send_waiting(std::move(deliver));
  });

  auto cancel = std::make_shared<DrainLane>("gax-tools-cancel");
  client->register_notification_handler_async("tools.cancel", [cancel, shared](Json params) -> gax_async::Task<void> {
    auto id = tool_cancel_item(params);
    if (!id) co_return;
    DrainItem deliver = [shared, id = std::move(*id)] {
      if (auto raised = shared->tool_cancel(id))
        runtime_log()->warn("tools.cancel Python handler raised: {}",
                            text::escape_for_display(*raised, kLoggedTextLimit));
    };
    auto q = cancel->queue();
    if (q) co_await q->send_waiting(std::move(deliver));
  });

  auto chat = std::make_shared<DrainLane>("gax-agent-chat");
  {
    std::weak_ptr<DaemonClient> weak = client;
    client->register_typed_handler("agent.chat", [chat, shared, weak](Json params) -> gax_async::Task<RequestResult> {
      if (!shared->chat_handler_set())
        co_return RequestResult(std::unexpect,
                                ServerRequestFailure{"no agent.chat handler registered on this agent", false});
      std::string text = compact_json_or_empty(params);
      auto q = chat->queue();
      const bool queued = q && q->send([shared, weak, text = std::move(text)] {
        std::string session = chat_session_id(text);
        auto raised = shared->chat(text);
        if (!raised) return;
        runtime_log()->warn("agent.chat Python handler raised: {}",
                            text::escape_for_display(*raised, kLoggedTextLimit));
        if (!session.empty()) report_chat_failure(weak, session, *raised);
      });
      if (!queued)
        co_return RequestResult(
            std::unexpect, ServerRequestFailure{!q || !q->accepting() ? "agent.chat handler thread has ended"
                                                                      : "agent.chat queue is full; try again later",
                                                false});
      co_return RequestResult(boost::json::object{{"accepted", true}});
    });
  }

  // The threads start now in the process that installs them, as they always did.
  for (const auto& lane : {voice, cancel, chat}) (void)lane->queue();
  out->lanes_ = {voice, cancel, chat};
  return out;
}

RuntimeChannels::~RuntimeChannels() {
  for (auto& lane : lanes_) lane->close();
}

// ---------------------------------------------------------------------------------------------
// The tools.execute bridge

namespace {

// A non-negative integer written without fraction or exponent, within 64 bits.
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

std::string tool_request_json(const Json& params) {
  const auto* o = params.if_object();
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!o) return std::nullopt;
    const auto* v = o->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto u64 = [&](const char* key) -> std::optional<std::uint64_t> {
    if (!o) return std::nullopt;
    const auto* v = o->if_contains(key);
    return v ? as_u64(*v) : std::nullopt;
  };
  boost::json::object out;
  out["action_id"] = str("action_id").value_or("");
  out["attempt"] = u64("attempt").value_or(1);
  const Json* p = o ? o->if_contains("parameters") : nullptr;
  out["params"] = p ? *p : Json(nullptr);
  out["request_id"] = str("request_id").value_or("");
  auto session = str("session_id");
  out["session_id"] = session ? Json(*session) : Json(nullptr);
  auto timeout = u64("timeout_ms");
  out["timeout_ms"] = timeout ? Json(*timeout) : Json(nullptr);
  out["tool"] = str("tool").value_or("");
  return gax_json::write(out);
}

std::shared_ptr<ToolBridge> ToolBridge::start(ToolServe serve) {
  auto b = std::make_shared<ToolBridge>();
  b->serve_ = std::move(serve);
  auto q = make_drain_queue(handler_queue_capacity());
  b->sender_ = std::make_shared<QueueSender>(q);
  spawn_drain_thread("gax-tools-execute", q);
  return b;
}

RequestHandler ToolBridge::handler() const {
  auto sender = sender_;
  auto serve = serve_;
  return [sender, serve](Json params) -> gax_async::Task<RequestResult> {
    auto fail = [](const char* text) { return RequestResult(std::unexpect, ServerRequestFailure{text, false}); };
    if (!sender) co_return fail("tool handler drain task not initialized");
    std::string request = tool_request_json(params);
    // The daemon's limit for this call, when above zero: past it the call is
    // answered as timed out, not held for ever.
    const Json* limit_v = params.is_object() ? params.get_object().if_contains("timeout_ms") : nullptr;
    std::optional<std::uint64_t> limit_ms = limit_v ? as_u64(*limit_v) : std::nullopt;
    if (limit_ms && *limit_ms == 0) limit_ms.reset();
    auto [tx, rx] = gax_async::oneshot<RequestResult>();
    auto item = [serve, request = std::move(request), tx = std::move(tx)]() mutable { tx.send(serve(request)); };
    if (!sender->push(std::move(item))) {
      if (!sender->queue()->accepting()) co_return fail("tool handler drain task ended before request could be queued");
      co_return fail("tool handler queue is full; try again later");
    }
    std::optional<RequestResult> reply;
    if (limit_ms) {
      // Capped so that the conversion to nanoseconds cannot wrap (about 31 years).
      auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(*limit_ms, std::uint64_t{1} << 40));
      auto got = co_await gax_async::timeout(wait, rx.recv());
      if (!got) {
        co_return RequestResult(
            std::unexpect,
            ServerRequestFailure{"tool execution timed out after " + std::to_string(*limit_ms) + "ms", false});
      }
      reply = std::move(*got);
    } else {
      reply = co_await rx.recv();
    }
    if (!reply) co_return fail("tool handler drain task dropped the response channel before answering");
    co_return std::move(*reply);
  };
}

void ToolBridge::install(DaemonClient& client, std::atomic<bool>& installed) const {
  if (installed.exchange(true)) return;
  client.register_typed_handler("tools.execute", handler());
}

// ---------------------------------------------------------------------------------------------
// Daemon handlers on their own threads

DrainQueue register_queued_request_handler(DaemonClient& client, const std::string& method, TextServe serve) {
  auto q = make_drain_queue(handler_queue_capacity());
  auto sender = std::make_shared<QueueSender>(q);
  auto shared_serve = std::make_shared<TextServe>(std::move(serve));
  client.register_handler(
      method, [sender, shared_serve](Json params) -> gax_async::Task<std::expected<Json, std::string>> {
        using R = std::expected<Json, std::string>;
        std::string text = compact_json_or_empty(params);
        auto [tx, rx] = gax_async::oneshot<R>();
        auto item = [shared_serve, text = std::move(text), tx = std::move(tx)]() mutable {
          tx.send((*shared_serve)(text));
        };
        if (!sender->push(std::move(item))) {
          if (!sender->queue()->accepting()) co_return R(std::unexpect, "Python daemon handler drain stopped");
          co_return R(std::unexpect, "Python daemon handler queue is full (" + std::to_string(sender->queue()->size()) +
                                         " requests waiting); try again later");
        }
        auto reply = co_await rx.recv();
        if (!reply) co_return R(std::unexpect, "Python daemon handler response channel closed");
        co_return std::move(*reply);
      });
  spawn_drain_thread("gax-daemon-handler-" + method, q);
  return q;
}

DrainQueue register_queued_notification_handler(DaemonClient& client, const std::string& method,
                                                NotificationDelivery deliver) {
  auto q = make_drain_queue(handler_queue_capacity());
  auto sender = std::make_shared<QueueSender>(q);
  auto shared = std::make_shared<NotificationDelivery>(std::move(deliver));
  client.register_notification_handler_async(method, [sender, shared](Json params) -> gax_async::Task<void> {
    DrainItem item = [shared, text = compact_json_or_empty(params)] {
      if (auto raised = (*shared)(text))
        runtime_log()->warn("daemon notification Python handler raised: {}",
                            text::escape_for_display(*raised, kLoggedTextLimit));
    };
    co_await sender->queue()->send_waiting(std::move(item));
  });
  spawn_drain_thread("gax-daemon-notification-" + method, q);
  return q;
}

// ---------------------------------------------------------------------------------------------
// Raw daemon call errors

// ---------------------------------------------------------------------------------------------
// Scoped inference clients

std::expected<std::shared_ptr<DaemonClient>, std::string> build_scoped_client(
    const std::string& daemon_url, std::string_view receipt_json, std::string_view expected_parent_agent_id,
    std::string_view expected_resource_key, std::string_view expected_work_context_json,
    std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock) {
  auto receipt = gax_json::parse(receipt_json);
  if (!receipt) return std::unexpected("malformed consumer receipt JSON");
  auto ctx_value = gax_json::parse(expected_work_context_json);
  if (!ctx_value) return std::unexpected("malformed original work context JSON");
  if (!is_loopback_ws_url(daemon_url)) return std::unexpected("scoped consumers require a loopback daemon URL");
  auto ctx = gax_context::work_context_from_json(expected_work_context_json);
  if (!ctx) return std::unexpected("malformed expected original work context");
  auto consumer = ScopedConsumer::create(std::move(*receipt), expected_parent_agent_id, expected_resource_key, *ctx,
                                         std::move(clock));
  if (!consumer) return std::unexpected(consumer.error());
  auto client = DaemonClient::build(daemon_url, std::nullopt, std::nullopt, false, {}, std::move(env));
  client->install_scoped_consumer(std::make_shared<const ScopedConsumer>(std::move(*consumer)));
  return client;
}

}  // namespace gax_daemon_client
