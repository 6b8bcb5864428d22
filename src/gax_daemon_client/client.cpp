/*
 * Implements the client's handle as a thin layer over a shared State, which holds the connection
 * slot, handler tables, credentials and id counter. Calls that suspend copy the State pointer
 * first, so the State outlives a handle dropped meanwhile. Handler registration swaps table
 * entries under the table's own lock, while opening and tearing down the connection go through
 * State. The free functions at the end stand apart from any one client: they judge URLs and
 * failure texts, hold the process-wide link limits and decide whether a handshake reply is
 * acceptable.
 */
#include "gax_daemon_client/internal/client_state.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace proto = gax_proto::daemon;

// Seeded from LinkLimits' member initializers, so the defaults are written in one place. A new
// limit needs an atomic here and a line in both link_limits() and set_link_limits().
std::atomic<std::size_t> g_max_queued{LinkLimits{}.max_queued_bytes};
// Kept as a bare millisecond count; link_limits() turns it back into a duration.
std::atomic<std::int64_t> g_write_limit_ms{LinkLimits{}.write_time_limit.count()};
std::atomic<std::size_t> g_max_echoed{LinkLimits{}.max_echoed_text};
std::atomic<std::size_t> g_max_running_handlers{LinkLimits{}.max_running_handlers};
std::atomic<std::size_t> g_max_reply{LinkLimits{}.max_reply_bytes};
std::atomic<std::uint64_t> g_dropped_frames{0};

// ---------------------------------------------------------------------------------------------
// The client record

DaemonClient::State::State() : next_id{proto::kFirstRequestId} {}

DaemonClient::DaemonClient(std::shared_ptr<State> st) : st_(std::move(st)) {}

DaemonClient::~DaemonClient() {
  // Nothing else will use the connection: stop its receive task and close the socket. A client
  // a forked child drops leaves its parent's connection (and a slot whose lock a thread of the
  // parent held) as they are: that connection's executor and socket are the parent's.
  std::shared_ptr<Connection> c;
  {
    auto lk = gax_base::lock_unless_inherited(st_->slot_mu);
    // Moved out under the lock but aborted after the block, so slot_mu is not held while the
    // connection is being closed.
    if (lk.owns_lock()) c = std::move(st_->slot);
  }
  if (c && !State::abandon_if_inherited(c)) Connection::abort(c);
  // Runs whether or not there was a connection: calls still waiting for a reply hold the State
  // themselves and must be ended here.
  st_->maps->fail_all_pending();
}

std::shared_ptr<DaemonClient> DaemonClient::create(std::shared_ptr<const gax_home::Env> env) {
  // The URL must be worked out before the next line moves env away.
  auto url = daemon_ws_url(*env);
  return build(std::move(url), std::nullopt, std::nullopt, false, {}, std::move(env));
}

std::shared_ptr<DaemonClient> DaemonClient::build(std::string url, std::optional<std::string> token,
                                                  std::optional<std::string> host_token, bool host_management,
                                                  std::vector<std::string> required_capabilities,
                                                  std::shared_ptr<const gax_home::Env> env) {
  auto st = std::make_shared<State>();
  st->env = std::move(env);
  st->url = std::move(url);
  st->shown_url = url_for_display(st->url);
  st->token = std::move(token);
  st->host_token = std::move(host_token);
  st->host_management = host_management;
  st->required_capabilities = std::move(required_capabilities);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<DaemonClient>(new DaemonClient(std::move(st)));
}

const std::string& DaemonClient::url() const { return st_->url; }
const gax_home::Env& DaemonClient::env() const { return *st_->env; }
// Written without a lock, as is the scoped consumer below, so neither setter may overlap a call on
// this client.
void DaemonClient::set_agent(std::optional<AgentIdentity> agent) { st_->agent = std::move(agent); }
void DaemonClient::install_scoped_consumer(std::shared_ptr<const ScopedConsumer> c) { st_->scoped = std::move(c); }
bool DaemonClient::has_scoped_consumer() const { return st_->scoped != nullptr; }

void DaemonClient::register_handler(std::string method, TextRequestHandler handler) {
  // The coroutine reaches h through the lambda object, so the stored handler must stay alive until
  // every call it started has finished.
  RequestHandler wrapped = [h = std::move(handler)](Json params) -> Task<RequestResult> {
    auto r = co_await h(std::move(params));
    if (r) co_return RequestResult(std::move(*r));
    // The false is the terminal flag: a plain text failure never tells the daemon to stop.
    co_return RequestResult(std::unexpect, ServerRequestFailure{std::move(r.error()), false});
  };
  register_typed_handler(std::move(method), std::move(wrapped));
}

void DaemonClient::register_typed_handler(std::string method, RequestHandler handler) {
  auto h = std::make_shared<const Maps::Served>(std::move(handler));
  // Declared before the lock guard and so destroyed after it: a replaced handler's captures are
  // released with request_mu free, and their destructors may take that lock.
  std::shared_ptr<const Maps::Served> old;
  std::lock_guard lk(st_->maps->request_mu);
  // For a new method this inserts a null pointer, and old then simply stays null.
  auto& slot = st_->maps->request_handlers[std::move(method)];
  old = std::move(slot);
  slot = std::move(h);
}

void DaemonClient::register_notification_handler(std::string method, NotificationHandler handler) {
  auto h = std::make_shared<const Maps::Notified>(Maps::Notified{std::move(handler), {}});
  std::shared_ptr<const Maps::Notified> old;  // released after the lock
  std::lock_guard lk(st_->maps->notification_mu);
  old = std::exchange(st_->maps->notification_handlers[std::move(method)], std::move(h));
}

void DaemonClient::register_notification_handler_async(std::string method, AsyncNotificationHandler handler) {
  // The synchronous member stays empty here. Both kinds share one table, so registering either
  // kind replaces the other for the same method.
  auto h = std::make_shared<const Maps::Notified>(Maps::Notified{{}, std::move(handler)});
  std::shared_ptr<const Maps::Notified> old;
  std::lock_guard lk(st_->maps->notification_mu);
  old = std::exchange(st_->maps->notification_handlers[std::move(method)], std::move(h));
}

Task<void> DaemonClient::State::reset() {
  // In a forked child whose parent was opening or closing the connection at the fork, the
  // connection lock fails at once: no connection of this process can exist then (making one
  // takes that lock), so there is nothing here to tear down.
  gax_async::Mutex::Guard guard;
  try {
    // Waits for an open or teardown already in progress. The guard is declared outside the try so
    // that the lock is still held for teardown_locked().
    guard = co_await connection.lock();
  } catch (const gax_base::HeldAcrossFork&) {
    co_return;
  }
  teardown_locked();
}

Task<void> DaemonClient::reset() {
  // Keeps the State alive if the last handle goes away while this coroutine is suspended.
  auto st = st_;
  co_await st->reset();
}

void DaemonClient::forget_request(std::uint64_t id) { st_->maps->forget(id); }

// Turns HeldAcrossFork into an ordinary failure carrying its text, so a forked child's caller sees
// it like any other connect error. Other exceptions pass through.
Task<std::expected<void, std::string>> DaemonClient::connect() {
  auto st = st_;
  std::string forked;
  try {
    auto c = co_await st->ensure_connected();
    if (!c) co_return std::unexpected(c.error());
    co_return std::expected<void, std::string>();
  } catch (const gax_base::HeldAcrossFork& e) {
    forked = e.what();
  }
  co_return std::unexpected(std::move(forked));
}

std::optional<Json> DaemonClient::pinned_work_context() const {
  std::lock_guard lk(st_->ctx_mu);
  return st_->pinned_work_context;
}
std::optional<Json> DaemonClient::authenticated_work_context() const {
  std::lock_guard lk(st_->ctx_mu);
  return st_->authenticated_work_context;
}
std::expected<void, std::string> DaemonClient::pin_work_context(const Json& r) { return st_->pin_work_context(r); }
// Only a snapshot: a concurrent call may take this id first.
std::uint64_t DaemonClient::peek_next_id() const { return st_->next_id.load(); }
bool DaemonClient::connected() const { return st_->live() != nullptr; }

// ---------------------------------------------------------------------------------------------
// Free functions

bool is_loopback_ws_url(std::string_view url) {
  // Boost.URL must accept the URL, but the host is judged on its own text.
  if (!boost::urls::parse_uri(url)) return false;
  auto a = split_url_authority(url);
  if (!a) return false;
  const std::string lower = gax_base::ascii_lower(a->host);
  if (lower == "localhost") return true;
  if (auto quad = dotted_quad(a->host)) return (*quad)[0] == 127;
  if (a->host.starts_with('[')) {
    // Strips the brackets: "[::1]" has 5 characters, so substr(1, 3) gives "::1". Text that does
    // not parse as IPv6 yields false.
    auto v6 = boost::urls::parse_ipv6_address(std::string_view(a->host).substr(1, a->host.size() - 2));
    return v6 && v6->is_loopback();
  }
  // Other names are refused without a lookup, even one that would resolve to 127.0.0.1.
  return false;
}

LinkLimits link_limits() {
  // Each limit is loaded on its own, so the result is not one atomic snapshot of all five.
  return LinkLimits{g_max_queued.load(), std::chrono::milliseconds(g_write_limit_ms.load()), g_max_echoed.load(),
                    g_max_running_handlers.load(), g_max_reply.load()};
}

// Relaxed order is enough because the count publishes no other data.
std::uint64_t daemon_frames_dropped() { return g_dropped_frames.load(std::memory_order_relaxed); }

void set_link_limits(const LinkLimits& limits) {
  g_max_queued = limits.max_queued_bytes;
  g_write_limit_ms = limits.write_time_limit.count();
  g_max_echoed = limits.max_echoed_text;
  g_max_running_handlers = limits.max_running_handlers;
  g_max_reply = limits.max_reply_bytes;
}

// Matches prefixes only, so daemon text quoted later in a message cannot count. The handshake
// prefixes must stay in step with the wording in check_handshake_response(); a rejected agent
// attach starts differently and gives false.
bool transport_proves_daemon_refusal(std::string_view t) {
  for (std::string_view p :
       {"session.auth rejected by daemon", "server.handshake rejected by daemon",
        "server.handshake reply did not negotiate", "server.handshake reply lacked", "gax daemon protocol mismatch"})
    if (t.starts_with(p)) return true;
  return false;
}

std::expected<std::optional<std::string>, std::string> check_handshake_response(
    const std::expected<Json, DaemonRpcError>& reply, const std::vector<std::string>& required) {
  const std::string v = std::to_string(proto::kWireProtocolVersion);
  if (!reply)
    return std::unexpected("server.handshake rejected by daemon: " + text::escape_for_display(reply.error().display()) +
                           "; this client requires wire protocol v" + v + " — update/restart the daemon");
  const auto* obj = reply->if_object();
  // A reply that is not an object takes the same path as a missing member and fails below as
  // lacking a version.
  const Json* pv = obj ? obj->if_contains("protocol_version") : nullptr;
  // Needs an integer: 3.0 is refused as not numeric, although it equals 3.
  auto num = pv ? numeric_id(*pv) : std::nullopt;
  if (!num)
    return std::unexpected(
        "server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v" + v +
        " — update/restart the daemon");
  // obj cannot be null here, since num was read from one of its members.
  const Json* sv = obj->if_contains("server_version");
  std::optional<std::string> server_version;
  if (sv && sv->is_string()) server_version = std::string(sv->get_string());
  // The daemon's own text: shown as is only when it is a plain version.
  std::string shown_version = !server_version                        ? std::string("unknown")
                              : text::plain_version(*server_version) ? *server_version
                                                                     : std::string(kUnrecognisedVersion);
  // Exact equality, with no range of accepted versions: a daemon on 4 fails against a client on 3,
  // and so does an older one.
  if (*num != proto::kWireProtocolVersion)
    return std::unexpected("gax daemon protocol mismatch: this client (gax-runtime " +
                           std::string(proto::kClientVersion) + ") speaks wire protocol v" + v + ", but gax-server " +
                           shown_version + " speaks v" + std::to_string(*num) +
                           ". They are incompatible — upgrade whichever is behind so both match.");
  // Entries that are not strings are skipped: ["b", 7] gives {"b"}, so requiring "a" and "b" fails
  // naming 'a'. A missing list counts as empty, which passes only when nothing is required.
  std::set<std::string, std::less<>> negotiated;
  if (const Json* nc = obj->if_contains("negotiated_capabilities"); nc && nc->is_array())
    for (const auto& e : nc->get_array())
      if (e.is_string()) negotiated.emplace(e.get_string());
  for (const auto& r : required)
    if (!negotiated.contains(r))
      return std::unexpected("server.handshake reply did not negotiate required capability '" + r + "'");
  // A differing release is only a notice, since the wire protocol already matched. A daemon that
  // names no version gets none.
  if (server_version && *server_version != proto::kClientVersion)
    return std::optional<std::string>(version_skew_notice(*server_version));
  return std::optional<std::string>();
}

}  // namespace gax_daemon_client
