/*
 * Brings up the client's daemon connection and hands it out once the handshake has passed.
 * ensure_connected() returns a live connection if there is one; otherwise it chooses a credential,
 * registers the handshake slot and runs open_connection() on the connection's own executor. That
 * opens the transport, authenticates by reading frames directly, writes the handshake and only
 * then starts the receive task, which reads from there on. ensure_connected() waits for the
 * handshake reply in the slot and checks it. The client state carries the slot, the pending
 * replies and the work context, each under its own mutex.
 */
#include "gax_daemon_client/internal/client_state.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace proto = gax_proto::daemon;

// ---------------------------------------------------------------------------------------------
// Authentication (on the raw stream, before the receive task exists)
namespace {

struct Accepted {
  Json result;
};
// The daemon answered with an error. This is kept apart from the outer unexpected value, which
// means that no usable reply came, because authenticate() words a rejection by credential and may
// retry after one.
struct Rejected {
  std::string reason;
};
using AuthOutcome = std::variant<Accepted, Rejected>;

// Reads frames until the reply to `id`: pings, binary frames and frames that
// belong to something else are skipped (within the one deadline); a text that
// cannot be read as a frame fails.
Task<std::expected<IncomingFrame, std::string>> read_auth_reply(Transport& t, std::uint64_t id,
                                                                std::chrono::nanoseconds deadline,
                                                                std::string_view what) {
  using R = std::expected<IncomingFrame, std::string>;
  t.set_read_deadline(deadline);
  for (;;) {
    ReadResult m = co_await t.read();
    using K = ReadResult::Kind;
    switch (m.kind) {
      // The error text doubles as a code for send_auth(): "timeout", "closed", or a prefix
      // "error:" or "malformed:" before the detail. send_auth() cuts the prefixes off by length, 6
      // and 10 characters, so a change here needs one there.
      case K::timeout: co_return R(std::unexpect, "timeout");
      case K::eof:
      case K::closed: co_return R(std::unexpect, "closed");
      case K::error: co_return R(std::unexpect, "error:" + m.error);
      case K::binary: continue;
      case K::too_large:
        // An oversized message ends the wait only if the connection is closing over it or it is
        // addressed as the reply to this id. Any other one is skipped like an unrelated frame.
        if (m.closing || (m.to && !m.to->request && m.to->id == id))
          co_return R(std::unexpect,
                      "error:a daemon message " +
                          (m.closing ? std::string("in fragments") : "of " + std::to_string(m.size) + " bytes") +
                          " went past the client's limit of " + std::to_string(m.limit) + " bytes");
        continue;
      case K::text: break;
    }
    auto f = parse_incoming_frame(m.data);
    if (!f) co_return R(std::unexpect, "malformed:" + std::string(what) + ": " + f.error());
    if (f->method) continue;  // a daemon request or notification, not our reply
    auto fid = f->id ? numeric_id(*f->id) : std::nullopt;
    // A missing, negative or non-numeric id gives an empty optional, which never equals the
    // awaited id.
    if (fid != id) continue;
    // The deadline belongs to the transport and would carry over into the reads of the receive
    // task, so it is lifted here. The failing paths leave it set, because open_connection() then
    // closes the transport.
    t.set_read_deadline(std::nullopt);
    co_return std::move(*f);
  }
}

Task<std::expected<AuthOutcome, std::string>> send_auth(Transport& t, const gax_home::Env& env, std::string token,
                                                        std::optional<std::string> agent_id, std::uint64_t id,
                                                        bool host_flag) {
  using R = std::expected<AuthOutcome, std::string>;
  boost::json::object params;
  if (agent_id) params["agent_id"] = *agent_id;
  params[host_flag ? "host_token" : "token"] = token;
  // The memory namespace goes along with agent and client tokens, but not with a host token.
  if (!host_flag)
    if (auto ns = memory_namespace(env)) params["memory_namespace"] = *ns;
  std::string frame = request_frame(id, proto::kMethodSessionAuth, params);
  if (auto err = co_await t.write_text(std::move(frame))) co_return R(std::unexpect, "send session.auth: " + *err);
  auto deadline = read_timeout(env);
  auto reply = co_await read_auth_reply(t, id, deadline, "session.auth");
  if (!reply) {
    const std::string& e = reply.error();
    if (e == "timeout")
      co_return R(std::unexpect, "session.auth timed out after " + std::to_string(whole_secs(deadline)) + "s");
    if (e == "closed") co_return R(std::unexpect, "daemon closed during session.auth");
    if (e.starts_with("error:")) co_return R(std::unexpect, "recv session.auth response: " + e.substr(6));
    co_return R(std::unexpect, "recv session.auth response: unreadable reply (" + e.substr(10) + ")");
  }
  // An error member decides before any result does, and a missing result is passed on as null.
  if (reply->error) co_return AuthOutcome(Rejected{std::move(reply->error->message)});
  co_return AuthOutcome(Accepted{reply->result ? std::move(*reply->result) : Json(nullptr)});
}

// Works on the raw JSON instead of an IncomingFrame, and its send and receive failures are
// reported without the transport's own text.
Task<std::expected<void, std::string>> send_consumer_auth(Transport& t, const ScopedConsumer& consumer,
                                                          DaemonClient::State& st) {
  using R = std::expected<void, std::string>;
  std::string frame = request_frame(proto::kAuthRequestId, proto::kMethodSessionAuth, consumer.auth_params());
  if (auto err = co_await t.write_text(std::move(frame)))
    co_return R(std::unexpect, "send scoped consumer authentication failed");
  // The raw value is needed here (jsonrpc, a null error), so read the text.
  t.set_read_deadline(read_timeout(*st.env));
  Json v;
  for (;;) {
    // The first text without a method member is taken as the reply. Its id is checked only after
    // the loop, so a reply to another id ends the attempt instead of being skipped as in
    // read_auth_reply().
    ReadResult m = co_await t.read();
    using K = ReadResult::Kind;
    if (m.kind == K::timeout) co_return R(std::unexpect, "scoped consumer authentication timed out");
    if (m.kind == K::eof || m.kind == K::closed)
      co_return R(std::unexpect, "daemon closed during scoped consumer authentication");
    if (m.kind == K::error) co_return R(std::unexpect, "receive scoped consumer authentication failed");
    if (m.kind == K::binary) continue;
    auto parsed = gax_json::parse(m.data);
    if (!parsed) co_return R(std::unexpect, "malformed scoped consumer authentication response");
    // A daemon request or notification sent meanwhile is not the reply.
    if (parsed->is_object() && parsed->get_object().contains("method")) continue;
    v = std::move(*parsed);
    break;
  }
  t.set_read_deadline(std::nullopt);
  const auto* obj = v.if_object();
  const Json* rpc = obj ? obj->if_contains("jsonrpc") : nullptr;
  const Json* idv = obj ? obj->if_contains("id") : nullptr;
  // The literal 0 has to agree with kAuthRequestId, under which the request was sent.
  bool id_zero = idv && numeric_id(*idv) == std::optional<std::uint64_t>(0);
  if (!obj || !rpc || !rpc->is_string() || rpc->get_string() != "2.0" || !id_zero || obj->contains("error"))
    co_return R(std::unexpect,
                "consumer refused, expired, revoked, or daemon restarted; request a new original-context grant");
  const Json* result = obj->if_contains("result");
  if (!result) co_return R(std::unexpect, "missing scoped consumer authentication receipt");
  if (auto ok = consumer.validate_auth(*result); !ok) co_return R(std::unexpect, ok.error());
  // The context is stored only once the receipt has been validated, so a refused attempt leaves
  // the earlier one in place.
  std::lock_guard lk(st.ctx_mu);
  st.pinned_work_context = consumer.context();
  co_return R();
}

// Who a new connection authenticates as, decided before anything is opened.
struct Credential {
  enum class Kind { none, scoped, explicit_token, agent, client_token } kind = Kind::none;
  // Filled for explicit_token and client_token. An agent carries its token in the identity, and a
  // scoped consumer is taken from the client state.
  std::string token;
  std::optional<AgentIdentity> agent;
};

// Both variables must be present, non-empty and valid UTF-8. Half a pair counts as no agent, and
// resolve_credential() goes on to the client token.
std::optional<AgentIdentity> env_agent(const gax_home::Env& env) {
  auto id = env.get("GAX_AGENT_ID");
  auto tok = env.get("GAX_AGENT_TOKEN");
  if (!id || !tok || id->empty() || tok->empty() || !text::valid_utf8(*id) || !text::valid_utf8(*tok))
    return std::nullopt;
  return AgentIdentity{std::move(*id), std::move(*tok)};
}

// The first match wins, and a later rejection does not move on to the next kind. With both an
// explicit token and GAX_AGENT_ID set, the explicit token is used and the agent variables are not
// read.
Credential resolve_credential(const DaemonClient::State& st) {
  Credential c;
  if (st.scoped) {
    c.kind = Credential::Kind::scoped;
  } else if (st.token) {
    c.kind = Credential::Kind::explicit_token;
    c.token = *st.token;
  } else if (auto agent = st.agent ? st.agent : env_agent(*st.env)) {
    c.kind = Credential::Kind::agent;
    // An empty token is still a token and selects client_token. A read error and an absent token
    // both leave the kind at none.
    c.agent = agent;
  } else if (auto tok = auth_token::read_for_client(*st.env); tok && *tok) {
    c.kind = Credential::Kind::client_token;
    c.token = **tok;
  }
  return c;
}

bool plain_ws_scheme(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // A URL that cannot be parsed counts as unencrypted, so credentials go to it only if it passes
  // the loopback check. The scheme is lowercased because URL schemes ignore case: "WSS" is the
  // same as "wss".
  if (!u) return true;
  const std::string s = gax_base::ascii_lower(u->scheme());
  return s != "wss";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Establishment

namespace {

// Must run before the receive task starts, since it reads its replies straight from the transport.
// On failure the caller closes the transport.
Task<std::expected<void, std::string>> authenticate(DaemonClient::State& st, Transport& t, const Credential& cred) {
  using R = std::expected<void, std::string>;
  using K = Credential::Kind;
  switch (cred.kind) {
    case K::none: co_return R();
    case K::scoped: co_return co_await send_consumer_auth(t, *st.scoped, st);
    case K::explicit_token: {
      auto out = co_await send_auth(t, *st.env, cred.token, std::nullopt, proto::kAuthRequestId, st.host_management);
      if (!out) co_return R(std::unexpect, out.error());
      if (auto* rej = std::get_if<Rejected>(&*out))
        co_return R(std::unexpect, "session.auth rejected by daemon for the explicitly supplied token: " + rej->reason);
      co_return R();
    }
    case K::agent: {
      auto out =
          co_await send_auth(t, *st.env, cred.agent->agent_token, cred.agent->agent_id, proto::kAuthRequestId, false);
      if (!out) co_return R(std::unexpect, out.error());
      if (auto* rej = std::get_if<Rejected>(&*out))
        co_return R(std::unexpect,
                    "session.auth agent attach rejected for agent_id `" + cred.agent->agent_id + "`: " + rej->reason);
      co_return st.pin_work_context(std::get<Accepted>(*out).result);
    }
    case K::client_token: {
      auto out = co_await send_auth(t, *st.env, cred.token, std::nullopt, proto::kAuthRequestId, false);
      if (!out) co_return R(std::unexpect, out.error());
      auto* rej = std::get_if<Rejected>(&*out);
      if (!rej) co_return R();
      const std::string lower = gax_base::ascii_lower(rej->reason);
      // Only a token mismatch can come from a token replaced between reading and sending it, so
      // any other rejection is final.
      if (lower.find("token mismatch") == std::string::npos)
        co_return R(std::unexpect, "session.auth rejected by daemon: " + rej->reason);
      auto again = auth_token::read_for_client(*st.env);
      if (!again)
        co_return R(std::unexpect,
                    "session.auth rejected (token mismatch); re-read failed: " + again.error().message());
      if (!*again)
        co_return R(std::unexpect, "session.auth rejected (token mismatch); token source vanished on re-read");
      // Sending the same token again could not change the answer. If "a" was refused and the
      // source now holds "b", the code goes on and sends "b" once.
      if (**again == cred.token)
        co_return R(std::unexpect,
                    "session.auth rejected by daemon: " + rej->reason +
                        " (re-read returned same token — true auth failure, not a rotation race. If using "
                        "$GAX_AUTH_TOKEN, refresh it from the daemon's current value; if using the local token file, "
                        "the daemon's in-memory token has diverged from disk — restart the daemon)");
      // The single retry has its own request id, so its reply cannot be confused with that of the
      // first attempt. A second rejection is final.
      auto retry = co_await send_auth(t, *st.env, **again, std::nullopt, proto::kAuthRetryRequestId, false);
      if (!retry) co_return R(std::unexpect, retry.error());
      if (auto* rej2 = std::get_if<Rejected>(&*retry))
        co_return R(std::unexpect, "session.auth rejected by daemon after rotation re-read: " + rej2->reason);
      co_return R();
    }
  }
  // Each kind above returns by itself; this gives the coroutine a value for any path the compiler
  // still sees.
  co_return R();
}

struct Opened {
  std::shared_ptr<Connection> conn;
};

// Runs on the new connection's executor: open, authenticate, send the
// handshake and start the receive task. The handshake reply slot is
// registered first.
Task<std::expected<Opened, std::string>> open_connection(DaemonClient::State* st, asio::any_io_executor strand,
                                                         Credential cred) {
  using R = std::expected<Opened, std::string>;
  auto deadline = connect_deadline();
  auto opened = co_await open_transport(st->url, strand, deadline, g_max_reply.load(std::memory_order_relaxed));
  if (!opened) {
    if (opened.error().is_os(ETIMEDOUT))
      co_return R(std::unexpect,
                  "connect daemon at " + st->shown_url + " timed out after " + std::to_string(deadline.count()) + "ms");
    co_return R(std::unexpect, "connect daemon at " + st->shown_url + ": " + opened.error().message());
  }
  auto conn = std::make_shared<Connection>();
  conn->url = st->shown_url;
  conn->ex = strand;
  conn->transport = std::move(*opened);
  // Authentication comes before the handshake, so a refused credential ends the attempt before
  // client version or capabilities are sent.
  if (auto ok = co_await authenticate(*st, *conn->transport, cred); !ok) {
    conn->transport->close_now();
    co_return R(std::unexpect, ok.error());
  }
  boost::json::array caps;
  for (const auto& c : st->required_capabilities) caps.emplace_back(c);
  Json params = boost::json::object{{"client_version", proto::kClientVersion},
                                    {"protocol_version", proto::kWireProtocolVersion},
                                    {"required_capabilities", std::move(caps)}};
  if (auto err = co_await conn->transport->write_text(
          request_frame(proto::kHandshakeRequestId, proto::kMethodHandshake, params))) {
    st->maps->forget(proto::kHandshakeRequestId);
    conn->transport->close_now();
    co_return R(std::unexpect, "send server.handshake: " + *err);
  }
  // The task shares ownership of the connection and the reply maps, so it doesn't depend on this
  // coroutine staying alive. Starting it earlier would put two readers on one transport.
  asio::co_spawn(strand, recv_loop(conn, st->maps), asio::detached);
  co_return Opened{conn};
}

}  // namespace

Task<std::expected<std::shared_ptr<Connection>, std::string>> DaemonClient::State::ensure_connected() {
  using R = std::expected<std::shared_ptr<Connection>, std::string>;
  // Expiry is checked ahead of the live connection, so an expired grant is refused even while its
  // connection is still up.
  if (scoped)
    if (auto ok = scoped->check_expiry(); !ok) co_return R(std::unexpect, ok.error());
  // The common case: a live connection, handed out without queueing.
  if (auto c = live()) co_return c;
  auto guard = co_await connection.lock();
  // Another caller may have connected while this one queued for the lock; without a second look,
  // each waiter would open a connection of its own.
  if (auto c = live()) co_return c;
  {
    std::lock_guard lk(slot_mu);
    abandon_if_inherited(slot);
    slot.reset();  // a connection whose receive task ended
  }
  Credential cred = resolve_credential(*this);
  // Decided before anything is opened, so the credential never leaves the process on refusal. A
  // connection without a credential may use plain ws to any host.
  if (cred.kind != Credential::Kind::none && plain_ws_scheme(url) && !is_loopback_ws_url(url))
    co_return R(std::unexpect, "refusing to send daemon credentials over unencrypted " + shown_url +
                                   "; use a wss:// URL or a loopback daemon address");
  auto ex = co_await asio::this_coro::executor;
  auto handshake = std::make_shared<ReplySlot>(ex);
  {
    // Registered before the connection opens, so that the receive task finds the slot however
    // early the reply arrives. The failing paths that receive no reply have to remove the entry
    // again.
    std::lock_guard lk(maps->pending_mu);
    maps->pending[proto::kHandshakeRequestId] = handshake;
  }
  auto conn_ex = connection_executor(ex);
  // The state outlives this call (the caller holds a handle), so a raw pointer is safe here.
  auto opened = co_await asio::co_spawn(conn_ex, open_connection(this, conn_ex, std::move(cred)), asio::use_awaitable);
  if (!opened) {
    maps->forget(proto::kHandshakeRequestId);
    co_return R(std::unexpect, opened.error());
  }
  {
    // From here on the connection sits in the slot, so each failure below calls teardown_locked()
    // before it returns, still under the connection lock.
    std::lock_guard lk(slot_mu);
    slot = opened->conn;
  }
  const auto deadline = handshake_deadline();
  bool answered = co_await handshake->wait(deadline, false);
  if (!answered) {
    maps->forget(proto::kHandshakeRequestId);
    teardown_locked();
    co_return R(std::unexpect, "server.handshake timed out after " + deadline_text(deadline) +
                                   "; refusing to use an unnegotiated daemon connection");
  }
  // A finished wait says only that the slot was settled, not that a reply came. Both state checks
  // must precede the use of the reply below.
  if (handshake->state == ReplySlot::State::unreadable) {
    teardown_locked();
    co_return R(std::unexpect, "server.handshake reply could not be read: " + handshake->error);
  }
  if (handshake->state != ReplySlot::State::replied) {
    teardown_locked();
    co_return R(std::unexpect, "daemon closed during server.handshake");
  }
  auto checked = check_handshake_response(*handshake->reply, required_capabilities);
  if (!checked) {
    teardown_locked();
    co_return R(std::unexpect, checked.error());
  }
  // A passed check may still carry a warning. It is always logged, and the copy on stderr is
  // dropped if GAX_NO_VERSION_WARNING is present, even with an empty value.
  if (*checked) {
    proxy_log()->warn("{}", **checked);
    if (!env->get("GAX_NO_VERSION_WARNING")) std::fprintf(stderr, "%s\n", (*checked)->c_str());
  }
  co_return opened->conn;
}

std::expected<void, std::string> DaemonClient::State::pin_work_context(const Json& result) {
  const auto* obj = result.if_object();
  const Json* wc = obj ? obj->if_contains("work_context") : nullptr;
  // A reply without a work context is treated as null, which then matches only a null pin.
  Json echoed = wc ? *wc : Json(nullptr);
  {
    std::lock_guard lk(ctx_mu);
    authenticated_work_context = echoed;
  }
  // An identity taken from the environment is not stored in the state, so for it the echoed
  // context is recorded but neither checked nor pinned.
  if (!agent) return {};
  const Json* ok = obj ? obj->if_contains("ok") : nullptr;
  const Json* aid = obj ? obj->if_contains("agent_id") : nullptr;
  if (!ok || !ok->is_bool() || !ok->get_bool() || !aid || !aid->is_string() || aid->get_string() != agent->agent_id)
    return std::unexpected("daemon did not acknowledge the expected supervised identity");
  std::lock_guard lk(ctx_mu);
  // The first attach sets the pin and later ones must match it. If the first reply held {"p":1}
  // and a reconnect brings {"p":2}, the reconnect fails and the pin stays {"p":1}.
  if (!pinned_work_context) {
    pinned_work_context = echoed;
  } else if (!gax_json::equal(*pinned_work_context, echoed)) {
    return std::unexpected(
        "authenticated work context changed; start a new supervised session instead of retargeting existing work");
  }
  return {};
}

}  // namespace gax_daemon_client
