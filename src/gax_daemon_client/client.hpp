// The client of the local daemon: JSON-RPC 2.0 over one WebSocket connection,
// opened lazily, authenticated, negotiated, and shared by every call made
// through the same client. Handles are shared (std::shared_ptr).
//
// All operations are coroutines for the shared runtime (gax_async). A client
// may also run on another io_context (the secret broker's): its connection and
// receive task then run there, on the executor of the task that connected it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "gax_async/task.hpp"
#include "gax_daemon_client/errors.hpp"
#include "gax_home/env.hpp"

namespace gax_daemon_client {

using gax_async::Task;
using Json = boost::json::value;

class ScopedConsumer;

// A daemon-to-client request handler: the answer, or a failure.
using RequestResult = std::expected<Json, ServerRequestFailure>;
using RequestHandler = std::function<Task<RequestResult>(Json params)>;
// The same with a plain failure text (never terminal).
using TextRequestHandler = std::function<Task<std::expected<Json, std::string>>(Json params)>;
// A daemon notification handler; runs on the receive task, so it must be quick.
using NotificationHandler = std::function<void(Json params)>;
// One the receive task awaits before it reads the next frame: back-pressure
// for a consumer that is slower than the daemon (it waits for room in a
// bounded queue, say). Must not wait for a reply on the same connection.
using AsyncNotificationHandler = std::function<Task<void>(Json params)>;

struct AgentIdentity {
  std::string agent_id;
  std::string agent_token;
};

// Whether a call takes a result read from mended text: the daemon relays outside text, read as
// U+FFFD where it is not Unicode; a call whose result must be what the daemon holds (a secret)
// refuses it.
enum class MendedReply { accept, refuse };

// The code of the error that ends a call whose reply could not be read (JSON-RPC's parse error).
inline constexpr std::int64_t kUnreadableReplyCode = -32700;

class DaemonClient {
 public:
  // A client of daemon_ws_url(env) without explicit credentials. Nothing is opened yet.
  // `env` is where the client reads its agent identity (GAX_AGENT_ID, GAX_AGENT_TOKEN), the
  // token files' folder, the memory namespace, the read timeout and GAX_NO_VERSION_WARNING.
  static std::shared_ptr<DaemonClient> create(std::shared_ptr<const gax_home::Env> env);
  static std::shared_ptr<DaemonClient> build(std::string url, std::optional<std::string> token,
                                             std::optional<std::string> host_token, bool host_management,
                                             std::vector<std::string> required_capabilities,
                                             std::shared_ptr<const gax_home::Env> env);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  const std::string& url() const;
  const gax_home::Env& env() const;

  // Set while the caller holds the only handle (before the first call).
  void set_agent(std::optional<AgentIdentity> agent);
  void install_scoped_consumer(std::shared_ptr<const ScopedConsumer> consumer);
  bool has_scoped_consumer() const;

  // Registrations replace an earlier handler of the same method and serve
  // every later frame, on this and later connections. In a forked child whose parent was
  // changing the handlers at the fork they throw gax_base::HeldAcrossFork; the calls below fail
  // there as transport failures saying so, and reset() and dropping the client never wait.
  void register_handler(std::string method, TextRequestHandler handler);
  void register_typed_handler(std::string method, RequestHandler handler);
  void register_notification_handler(std::string method, NotificationHandler handler);
  void register_notification_handler_async(std::string method, AsyncNotificationHandler handler);

  // Tears the connection down: waiting calls fail with "rpc channel closed for <method>".
  Task<void> reset();
  // Removes a call's reply slot and activity entry.
  void forget_request(std::uint64_t id);

  // Opens (connect, authenticate, handshake) now unless a connection is live.
  Task<std::expected<void, std::string>> connect();

  // One request: its result value, or the daemon's error reply / a transport failure. A reply
  // that names the call but cannot be read fails it at once with the error kUnreadableReplyCode,
  // "daemon reply to <method> could not be read: <why>"; so does, with MendedReply::refuse, a
  // result read from mended text (lone surrogate escapes or bytes that are not UTF-8 read as U+FFFD).
  Task<std::expected<Json, DaemonCallError>> call_structured(std::string method, Json params,
                                                             MendedReply mended = MendedReply::accept);
  // Same, failures as display text.
  Task<std::expected<Json, std::string>> call(std::string method, Json params);
  // One notification; nothing is awaited from the daemon.
  Task<std::expected<void, std::string>> notify(std::string method, Json params);

  // A call of a host-management method over a fresh connection authenticated
  // with the host-management token (see method_accepts_host_authority).
  Task<std::expected<Json, DaemonCallError>> call_host_management_structured(std::string method, Json params);
  Task<std::expected<Json, std::string>> call_host_management(std::string method, Json params);

  // Work contexts recorded at authentication.
  std::optional<Json> pinned_work_context() const;
  std::optional<Json> authenticated_work_context() const;
  // Records and checks the work context echoed by an accepted agent session.auth.
  std::expected<void, std::string> pin_work_context(const Json& auth_result);

  // The id the next call will take (ids start at 3 and only grow).
  std::uint64_t peek_next_id() const;
  // True while a connection is installed and its receive task runs.
  bool connected() const;

  struct State;

 private:
  friend struct DaemonClientTestAccess;  // the tests' reach into the client's locks
  explicit DaemonClient(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Bounds of the sending side of every connection. A daemon that stops
// reading must not make the client queue without end or wait for ever.
struct LinkLimits {
  // Frames waiting to be written, in bytes. Past it a request fails (and the
  // connection is torn down); a reply to a daemon request is dropped.
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // One write to the socket (a single frame, or on plain connections a run of
  // queued frames sent together); past it the connection is closed.
  std::chrono::milliseconds write_time_limit{30000};
  // Bytes of a daemon-sent method name echoed back in a refusal.
  std::size_t max_echoed_text = 256;
  // Daemon requests one registered handler serves at once (each holds its
  // params and then its reply). Past it a request is refused at once, as a
  // full Python handler queue refuses, so a daemon that sends requests
  // without end cannot make the client hold them without end.
  std::size_t max_running_handlers = 256;
  // One message from the daemon, in bytes. A reply past it fails the call it answers, saying so,
  // and is read past without being kept; the connection goes on. It is sized for the largest
  // replies the daemon sends: a file or a page of up to the HTTP client's 32 MiB body cap as
  // base64 (about 43 MiB) with its frame around it.
  std::size_t max_reply_bytes = std::size_t{64} << 20;
};
LinkLimits link_limits();
// For tests (process-wide; applies to frames queued afterwards, and the reply bound to connections
// opened afterwards).
void set_link_limits(const LinkLimits& limits);

// Frames from the daemon dropped unread since the process started: frames that could not be read
// and named no waiting call for certain, and replies too large to keep that named none.
std::uint64_t daemon_frames_dropped();

// True when the URL's host is localhost (any case), 127.0.0.0/8 or exactly ::1.
bool is_loopback_ws_url(std::string_view url);

// True for the failure texts that prove the daemon refused the session
// (authentication or handshake refusals), as opposed to being unreachable.
bool transport_proves_daemon_refusal(std::string_view text);

// Checks a `server.handshake` reply; success carries an optional version-skew notice.
std::expected<std::optional<std::string>, std::string> check_handshake_response(
    const std::expected<Json, DaemonRpcError>& reply, const std::vector<std::string>& required);

// The methods that may carry host-management authority.
bool method_accepts_host_authority(std::string_view method);

}  // namespace gax_daemon_client
