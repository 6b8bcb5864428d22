#include "gax_daemon_client/internal/client_state.hpp"

namespace gax_daemon_client {

bool same_executor(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  using IoEx = asio::io_context::executor_type;
  const auto* x = a.target<IoEx>();
  const auto* y = b.target<IoEx>();
  if (x && y) return &x->context() == &y->context();
  return a == b;
}

bool all_utf8(const Json& v) {
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* x = todo.back();
    todo.pop_back();
    if (x->is_string()) {
      if (!text::valid_utf8(x->get_string())) return false;
    } else if (x->is_array()) {
      for (const auto& e : x->get_array()) todo.push_back(&e);
    } else if (x->is_object()) {
      for (const auto& m : x->get_object()) {
        if (!text::valid_utf8(m.key())) return false;
        todo.push_back(&m.value());
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The request path

namespace {
std::optional<std::string> utf8_refusal(std::string_view kind, const std::string& method, const Json& params) {
  if (!text::valid_utf8(method)) return std::string(kind) + " method name is not valid UTF-8";
  if (!all_utf8(params))
    return std::string(kind) + " params for " + gax_base::excerpt(method) + " hold text that is not valid UTF-8";
  return std::nullopt;
}

// Handlers posted to it never run alongside each other or the task itself.
bool serial_executor(const asio::any_io_executor& ex) {
  return gax_async::is_serial_executor(ex) || ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// The request itself, on a serial executor, which its reply slot lives on.
// On the connection's own executor the receive task fills the slot inline;
// from elsewhere the reply crosses threads once (in a batch with the other
// replies read with it), and the frame too unless its worker writes it.
Task<std::expected<Json, DaemonCallError>> call_on(std::shared_ptr<DaemonClient::State> st,
                                                   std::shared_ptr<Connection> conn, std::string method, Json params,
                                                   MendedReply mended) {
  using R = std::expected<Json, DaemonCallError>;
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t id = st->next_id.fetch_add(1);
  auto slot = std::allocate_shared<ReplySlot>(PooledAllocator<ReplySlot>(), ex);
  slot->refuse_mended = mended == MendedReply::refuse;
  bool alone = false;  // no other call waits on this client
  {
    std::lock_guard lk(st->maps->pending_mu);
    st->maps->pending[id] = slot;
    alone = st->maps->pending.size() == 1;
  }
  struct Forget {
    Maps* maps;
    std::uint64_t id;
    ~Forget() { maps->forget(id); }
  } forget{st->maps.get(), id};
  IdleTimeout idle = client_read_timeout_for(method, params, *st->env);
  std::string frame = request_frame(id, method, params);
  if (conn->finished)
    co_return R(std::unexpect, DaemonCallError::transport("rpc channel closed for " + gax_base::excerpt(method)));
  if (same_executor(ex, conn->ex)) Connection::enqueue(conn, OutFrame{std::move(frame), slot});
  // A thread blocked on its own call, or a lone call, writes its frame itself:
  // handing it over would cost a wake-up of the connection's worker. Calls of
  // tasks with others in flight gather per worker: the frames of one pass of
  // that worker's loop leave together in one write.
  else if (!((alone || gax_async::is_caller_executor(ex)) && Connection::write_here(conn, frame, slot))) {
    if (gax_async::is_runtime_executor(ex))
      Connection::send_here(conn, OutFrame{std::move(frame), slot}, ex);
    else
      Connection::send(conn, OutFrame{std::move(frame), slot});
  }
  bool done = co_await slot->wait(idle, true);
  if (!done)
    co_return R(std::unexpect,
                DaemonCallError::transport("daemon read timeout on " + gax_base::excerpt(method) + " after " +
                                           std::to_string(whole_secs(*idle)) + "s of silence"));
  switch (slot->state) {
    case ReplySlot::State::send_failed:
      st->maps->forget(id);
      co_await st->reset();
      co_return R(std::unexpect,
                  DaemonCallError::transport("send " + gax_base::excerpt(method) + " request: " + slot->error));
    case ReplySlot::State::replied:
      if (!*slot->reply) co_return R(std::unexpect, DaemonCallError::rpc(std::move(slot->reply->error())));
      co_return std::move(**slot->reply);
    case ReplySlot::State::unreadable:
      // As JSON-RPC's parse error: the reply came, and what it says is not known.
      co_return R(std::unexpect, DaemonCallError::rpc(DaemonRpcError{kUnreadableReplyCode,
                                                                     "daemon reply to " + gax_base::excerpt(method) +
                                                                         " could not be read: " + slot->error,
                                                                     std::nullopt}));
    case ReplySlot::State::too_large:
      co_return R(std::unexpect,
                  DaemonCallError::transport("daemon reply to " + gax_base::excerpt(method) + " " + slot->error));
    default:
      co_return R(std::unexpect, DaemonCallError::transport("rpc channel closed for " + gax_base::excerpt(method)));
  }
}

}  // namespace

Task<std::expected<Json, DaemonCallError>> DaemonClient::call_structured(std::string method, Json params,
                                                                         MendedReply mended) {
  auto st = st_;  // keeps the client alive for the whole call
  if (auto bad = utf8_refusal("request", method, params)) co_return std::unexpected(DaemonCallError::transport(*bad));
  if (st->scoped)
    if (auto ok = st->scoped->admit(method); !ok) co_return std::unexpected(DaemonCallError::transport(ok.error()));
  // In a forked child, a lock of this client that a thread of the parent held at the fork fails
  // the call at once, as a transport failure saying so.
  std::string forked;
  try {
    // A live connection is taken without the establishing coroutine (a frame
    // per call); a scoped consumer goes through it for its expiry check.
    std::shared_ptr<Connection> live = st->scoped ? nullptr : st->live();
    if (!live) {
      auto conn = co_await st->ensure_connected();
      if (!conn) co_return std::unexpected(DaemonCallError::transport(conn.error()));
      live = std::move(*conn);
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn_ex = live->ex;
    auto task = call_on(std::move(st), std::move(live), std::move(method), std::move(params), mended);
    if (serial_executor(ex)) co_return co_await std::move(task);
    // A reply slot needs a serial executor: borrow the connection's.
    co_return co_await asio::co_spawn(conn_ex, std::move(task), asio::use_awaitable);
  } catch (const gax_base::HeldAcrossFork& e) {
    forked = e.what();
  }
  co_return std::unexpected(DaemonCallError::transport(std::move(forked)));
}

Task<std::expected<Json, std::string>> DaemonClient::call(std::string method, Json params) {
  auto r = co_await call_structured(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::move(*r);
}

Task<std::expected<void, std::string>> DaemonClient::notify(std::string method, Json params) {
  using R = std::expected<void, std::string>;
  auto st = st_;
  if (st->scoped) co_return R(std::unexpect, "scoped consumers cannot send application notifications");
  if (auto bad = utf8_refusal("notification", method, params)) co_return R(std::unexpect, *bad);
  std::string forked;
  try {
    auto conn = co_await st->ensure_connected();
    if (!conn) co_return R(std::unexpect, conn.error());
    std::string frame = notification_frame(method, params);
    auto send = [](std::shared_ptr<Connection> c, std::string frame) -> Task<std::optional<std::string>> {
      auto sent = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
      Connection::enqueue(c, OutFrame{std::move(frame), sent, true});
      co_await sent->wait(std::nullopt, false);
      if (sent->state == ReplySlot::State::send_failed) co_return std::move(sent->error);
      co_return std::nullopt;
    };
    auto conn_ex = (*conn)->ex;
    auto sending = send(std::move(*conn), std::move(frame));
    auto err = co_await asio::co_spawn(conn_ex, std::move(sending), asio::use_awaitable);
    if (err) {
      co_await st->reset();
      co_return R(std::unexpect, "send " + gax_base::excerpt(method) + " notification: " + *err);
    }
    co_return R();
  } catch (const gax_base::HeldAcrossFork& e) {
    forked = e.what();
  }
  co_return R(std::unexpect, std::move(forked));
}

// ---------------------------------------------------------------------------------------------
// Host-management calls

Task<std::expected<Json, DaemonCallError>> DaemonClient::call_host_management_structured(std::string method,
                                                                                         Json params) {
  using R = std::expected<Json, DaemonCallError>;
  auto st = st_;
  auto refuse = [](std::string t) { return R(std::unexpect, DaemonCallError::transport(std::move(t))); };
  if (st->agent || st->scoped) co_return refuse("supervised clients cannot acquire host-management authority");
  if (!method_accepts_host_authority(method))
    co_return refuse(gax_base::excerpt(method) + " is not a host-management method; refusing to send a host token");
  if (method == "session.clear_halt") co_return co_await call_structured(std::move(method), std::move(params));
  std::string host_token;
  if (st->host_token) {
    host_token = *st->host_token;
  } else if (is_loopback_ws_url(st->url)) {
    auto read = auth_token::read_host(*st->env);
    if (!read) co_return refuse("read host-management token: " + read.error().message());
    if (!*read)
      co_return refuse(
          "host-management token is unavailable; run the local GAX host or supply an explicit cross-host token");
    host_token = std::move(**read);
  } else {
    co_return refuse("refusing to send the local host-management token to non-loopback daemon URL " + st->shown_url +
                     "; supply an explicit cross-host host token");
  }
  std::vector<std::string> caps;
  if (method == "agent_permissions.evaluate_tool" || method == "agent_permissions.reset_tool" ||
      method == "agent_permissions.set_tool")
    caps.push_back("permissions.agent-tool-overrides.v1");
  auto fresh = build(st->url, std::move(host_token), std::nullopt, true, std::move(caps), st->env);
  auto out = co_await fresh->call_structured(std::move(method), std::move(params));
  // The connection served its one call: close it rather than leave it to the daemon.
  {
    auto guard = co_await fresh->st_->connection.lock();
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lk(fresh->st_->slot_mu);
      c = std::move(fresh->st_->slot);
    }
    if (c) {
      c->aborted = true;
      // Queued behind any frame still being written.
      auto close = [](std::shared_ptr<Connection> c) -> Task<void> {
        auto closed = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
        Connection::enqueue(c, OutFrame{{}, closed, true, true});
        co_await closed->wait(std::nullopt, false);
      };
      auto conn_ex = c->ex;
      auto closing = close(std::move(c));
      co_await asio::co_spawn(conn_ex, std::move(closing), asio::use_awaitable);
    }
  }
  co_return out;
}

Task<std::expected<Json, std::string>> DaemonClient::call_host_management(std::string method, Json params) {
  auto r = co_await call_host_management_structured(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::move(*r);
}

}  // namespace gax_daemon_client
