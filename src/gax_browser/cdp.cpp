#include "gax_browser/cdp.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "gax_async/runtime.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/reply.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_browser::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor e) : ex(e), ws(e) {}

  asio::any_io_executor ex;
  beast::websocket::stream<beast::tcp_stream> ws;

  mutable std::mutex mu;
  bool closed = false;
  std::string reason;
  std::int64_t next_id = 1;
  struct Pending {
    std::string session;
    std::string method;
    gax_async::OneshotSender<Reply> tx;
  };
  std::map<std::int64_t, Pending> pending;
  struct EventWait {
    std::string session, method;
    gax_async::OneshotSender<json::object> tx;
    EventMatcher match;  // when set, decides in place of the method
  };
  std::vector<EventWait> event_waits;
  // Ids of posted commands: their replies are expected and dropped.
  std::set<std::int64_t> posted;
  std::shared_ptr<const EventListener> listener;
  std::atomic<std::uint64_t> unmatched{0};

  // Only on `ex`.
  std::deque<std::string> outbox;
  bool writing = false;

  // Ends every wait with `why`; the first reason sticks.
  void fail_all(std::string why) {
    std::map<std::int64_t, Pending> calls;
    std::vector<EventWait> events;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = true;
        reason = std::move(why);
      }
      calls.swap(pending);
      events.swap(event_waits);
      posted.clear();
      listener.reset();
    }
    std::string r = reason_copy();
    for (auto& [id, p] : calls) p.tx.send(Reply(std::unexpect, r));
    // Dropping the event senders wakes their receivers with none.
  }
  std::string reason_copy() const {
    std::lock_guard lock(mu);
    return reason;
  }

  // A session whose target went away answers nothing more: its calls fail and its event waits end.
  void drop_session(const std::string& session) {
    std::vector<EventWait> gone;
    std::vector<gax_async::OneshotSender<Reply>> calls;
    {
      std::lock_guard lock(mu);
      for (auto it = event_waits.begin(); it != event_waits.end();) {
        if (it->session == session) {
          gone.push_back(std::move(*it));
          it = event_waits.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.session == session) {
          calls.push_back(std::move(it->second.tx));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& tx : calls) tx.send(Reply(std::unexpect, std::string("target closed")));
  }

  void dispatch(json::value msg) {
    if (!msg.is_object()) return;
    json::object& o = msg.get_object();
    if (const json::value* id = o.if_contains("id")) {
      std::int64_t key =
          id->is_int64() ? id->get_int64() : (id->is_uint64() ? static_cast<std::int64_t>(id->get_uint64()) : -1);
      gax_async::OneshotSender<Reply> tx;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(key);
        if (it == pending.end()) {
          if (posted.erase(key) == 0) unmatched.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        tx = std::move(it->second.tx);
        pending.erase(it);
      }
      if (const json::value* err = o.if_contains("error")) {
        std::string text = "unknown DevTools error";
        if (err->is_object())
          if (const json::value* m = err->get_object().if_contains("message"); m && m->is_string())
            text = gax_base::excerpt(m->get_string());
        tx.send(Reply(std::unexpect, std::move(text)));
      } else if (json::value* result = o.if_contains("result")) {
        tx.send(Reply(std::move(*result)));
      } else {
        tx.send(Reply(json::object{}));
      }
      return;
    }
    const json::value* method = o.if_contains("method");
    if (!method || !method->is_string()) return;
    std::string session;
    if (const json::value* s = o.if_contains("sessionId"); s && s->is_string()) session = std::string(s->get_string());
    std::string_view name = method->get_string();
    if (name == "Target.detachedFromTarget") {
      if (const json::value* p = o.if_contains("params"); p && p->is_object())
        if (const json::value* s = p->get_object().if_contains("sessionId"); s && s->is_string())
          drop_session(std::string(s->get_string()));
      return;
    }
    static const json::object kNoParams;
    const json::value* given = o.if_contains("params");
    const json::object& seen = given && given->is_object() ? given->get_object() : kNoParams;
    std::shared_ptr<const EventListener> listen;
    {
      std::lock_guard lock(mu);
      listen = listener;
    }
    if (listen && *listen) (*listen)(session, name, seen);
    std::vector<gax_async::OneshotSender<json::object>> ready;
    {
      std::lock_guard lock(mu);
      for (auto it = event_waits.begin(); it != event_waits.end();) {
        if (it->tx.is_closed()) {
          it = event_waits.erase(it);  // nobody waits any more
        } else if (it->session == session && (it->match ? it->match(name, seen) : it->method == name)) {
          ready.push_back(std::move(it->tx));
          it = event_waits.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (ready.empty()) return;
    json::object params;
    if (json::value* p = o.if_contains("params"); p && p->is_object()) params = std::move(p->get_object());
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i].send(i + 1 == ready.size() ? std::move(params) : params);
  }

  // A message that is not JSON even when read leniently: when it names a command (its "id"),
  // that command fails now instead of waiting out its limit; anything else is dropped.
  void fail_unreadable(std::string_view text, const std::string& why) {
    auto id = gax_json::top_level_integer(text, "id");
    if (!id) return;
    Pending p;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*id);
      if (it == pending.end()) {
        if (posted.erase(*id) == 0) unmatched.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      p = std::move(it->second);
      pending.erase(it);
    }
    p.tx.send(Reply(std::unexpect, "the browser's reply to " + p.method + " could not be read: " + why));
  }

  static gax_async::Task<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      beast::flat_buffer buf;
      error_code ec;
      co_await self->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->fail_all(ec == beast::websocket::error::closed || ec == asio::error::operation_aborted ||
                               ec == asio::error::eof
                           ? std::string("connection closed")
                           : "connection lost: " + ec.message());
        co_return;
      }
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      // The browser quotes what pages hold (a lone surrogate of a script's string above all):
      // read as far as it can be, and a reply that still cannot be read fails its own command.
      auto msg = gax_json::parse_lenient(text);
      if (!msg) {
        self->fail_unreadable(text, msg.error());
        continue;
      }
      self->dispatch(std::move(*msg));
    }
  }

  static gax_async::Task<void> write_loop(std::shared_ptr<Impl> self) {
    while (!self->outbox.empty()) {
      std::string text = std::move(self->outbox.front());
      self->outbox.pop_front();
      error_code ec;
      self->ws.text(true);
      co_await self->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->outbox.clear();
        self->fail_all("connection lost: " + ec.message());
        beast::get_lowest_layer(self->ws).close();
        break;
      }
    }
    self->writing = false;
  }

  void send(std::string text) {
    asio::post(ex, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->outbox.push_back(std::move(text));
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->ex, write_loop(self), asio::detached);
    });
  }

  void close_socket() {
    asio::post(ex, [self = shared_from_this()] {
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws).close();
    });
  }
};

namespace {

struct WsUrl {
  std::string host, port, target;
};

std::optional<WsUrl> split_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::nullopt;
  url.remove_prefix(5);
  std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return WsUrl{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)), std::string(target)};
}

gax_async::Task<std::string> open(std::shared_ptr<Connection::Impl> impl, WsUrl url, std::chrono::milliseconds limit) {
  error_code ec;
  tcp::resolver resolver(impl->ex);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  auto& low = beast::get_lowest_layer(impl->ws);
  low.expires_after(limit);
  co_await low.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec == beast::error::timeout ? std::string("DevTools connection timed out") : ec.message();
  low.socket().set_option(tcp::no_delay(true), ec);
  co_await impl->ws.async_handshake(url.host + ":" + url.port, url.target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec == beast::error::timeout ? std::string("DevTools handshake timed out") : ec.message();
  low.expires_never();
  // Replies carry whole accessibility trees and screenshots.
  impl->ws.read_message_max(512u << 20);
  impl->ws.auto_fragment(false);
  co_return std::string();
}

}  // namespace

gax_async::Task<std::expected<std::shared_ptr<Connection>, std::string>> Connection::connect(
    std::string ws_url, std::chrono::milliseconds limit) {
  auto url = split_ws_url(ws_url);
  if (!url) co_return std::unexpected("not a DevTools WebSocket URL: " + ws_url);
  // The connection lives on one worker of the runtime: its reads and writes run there, one at a time.
  auto impl = std::make_shared<Impl>(gax_async::executor());
  std::string err = co_await asio::co_spawn(impl->ex, open(impl, std::move(*url), limit), asio::use_awaitable);
  if (!err.empty()) {
    impl->close_socket();
    co_return std::unexpected(std::move(err));
  }
  asio::co_spawn(impl->ex, Impl::read_loop(impl), asio::detached);
  co_return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() {
  impl_->fail_all("connection closed");
  impl_->close_socket();
}

Connection::Pending Connection::send(std::string method, json::object params, std::string session_id) {
  auto [tx, rx] = gax_async::oneshot<Reply>();
  std::int64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) {
      tx.send(Reply(std::unexpect, impl_->reason));
      return Pending{0, std::move(method), std::move(rx)};
    }
    id = impl_->next_id++;
    impl_->pending.emplace(id, Impl::Pending{session_id, method, std::move(tx)});
  }
  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session_id.empty()) msg["sessionId"] = session_id;
  impl_->send(json::serialize(msg));
  return Pending{id, std::move(method), std::move(rx)};
}

void Connection::post(std::string method, json::object params, std::string session_id) {
  std::int64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    id = impl_->next_id++;
    impl_->posted.insert(id);
  }
  json::object msg;
  msg["id"] = id;
  msg["method"] = std::move(method);
  msg["params"] = std::move(params);
  if (!session_id.empty()) msg["sessionId"] = std::move(session_id);
  impl_->send(json::serialize(msg));
}

void Connection::set_event_listener(EventListener listener) {
  auto shared = std::make_shared<const EventListener>(std::move(listener));
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->listener = std::move(shared);
}

namespace {
// A wait's entry goes when the wait ends however it ends (a reply, the limit, cancellation).
struct ForgetPending {
  Connection::Impl* impl;
  std::int64_t id;
  ~ForgetPending() {
    std::lock_guard lock(impl->mu);
    impl->pending.erase(id);
  }
};
}  // namespace

gax_async::Task<Reply> Connection::wait(Pending pending, std::chrono::milliseconds limit) {
  co_return co_await wait(std::move(pending), limit, limit, {});
}

gax_async::Task<Reply> Connection::wait(Pending pending, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds stall_after, std::function<void()> stalled) {
  ForgetPending forget{impl_.get(), pending.id};
  stall_after = std::min(stall_after, limit);
  auto got = co_await gax_async::timeout(stall_after, pending.reply.recv());
  if (!got && stall_after < limit) {
    if (stalled) stalled();
    got = co_await gax_async::timeout(limit - stall_after, pending.reply.recv());
  }
  if (!got)
    co_return Reply(std::unexpect, pending.method + " timed out after " + std::to_string(limit.count()) + " ms");
  if (!*got) co_return Reply(std::unexpect, impl_->reason_copy());
  co_return std::move(**got);
}

gax_async::Task<Reply> Connection::call(std::string method, json::object params, std::string session_id,
                                        std::chrono::milliseconds limit) {
  co_return co_await wait(send(std::move(method), std::move(params), std::move(session_id)), limit);
}

gax_async::OneshotReceiver<json::object> Connection::next_event(std::string session_id, std::string method) {
  auto [tx, rx] = gax_async::oneshot<json::object>();
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed)
    impl_->event_waits.push_back(Impl::EventWait{std::move(session_id), std::move(method), std::move(tx), {}});
  return std::move(rx);
}

gax_async::OneshotReceiver<json::object> Connection::watch_events(std::string session_id, EventMatcher match) {
  auto [tx, rx] = gax_async::oneshot<json::object>();
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed)
    impl_->event_waits.push_back(Impl::EventWait{std::move(session_id), {}, std::move(tx), std::move(match)});
  return std::move(rx);
}

void Connection::close() {
  impl_->fail_all("connection closed");
  impl_->close_socket();
}

bool Connection::is_closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::string Connection::close_reason() const { return impl_->reason_copy(); }

std::uint64_t Connection::unmatched_replies() const { return impl_->unmatched.load(std::memory_order_relaxed); }

}  // namespace gax_browser::cdp

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
