// One DevTools connection to a browser: commands out with their ids, replies matched back to the
// caller that sent them (any number in flight), events handed to whoever waits for them, and
// sessions attached to page targets multiplexed over the same socket ("sessionId").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_async/oneshot.hpp"
#include "gax_async/task.hpp"

namespace gax_browser::cdp {

using Reply = std::expected<boost::json::value, std::string>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens the WebSocket at `ws_url` ("ws://host:port/path") within `limit`; the error text on failure.
  static gax_async::Task<std::expected<std::shared_ptr<Connection>, std::string>> connect(
      std::string ws_url, std::chrono::milliseconds limit);

  ~Connection();

  // Sends one command (on the page session `session_id`, or to the browser when empty) and waits
  // for its reply's "result" for at most `limit`. The error text is the browser's message for a
  // refused command, "<method> timed out after <n> ms", "the browser's reply to <method> could not
  // be read: <why>" (a reply that is not JSON even read leniently), or the connection's failure.
  gax_async::Task<Reply> call(std::string method, boost::json::object params, std::string session_id = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The same in two halves, so that many commands can be in flight at once: send() puts the command
  // on the wire and answers at once; wait() takes its reply.
  struct Pending {
    std::int64_t id = 0;
    std::string method;
    gax_async::OneshotReceiver<Reply> reply;
  };
  Pending send(std::string method, boost::json::object params, std::string session_id = {});
  gax_async::Task<Reply> wait(Pending pending, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same, calling `stalled` once when `stall_after` has passed without the reply (and going on
  // waiting until `limit`): what answers the command may be held up by something that can be ended.
  gax_async::Task<Reply> wait(Pending pending, std::chrono::milliseconds limit, std::chrono::milliseconds stall_after,
                              std::function<void()> stalled);

  // The next event `method` on `session_id` after this call: the event's "params", or none when
  // the connection or the session ends first. Register before sending the command that causes it.
  gax_async::OneshotReceiver<boost::json::object> next_event(std::string session_id, std::string method);

  // The first event on `session_id` that `match` accepts (its "params"), or none when the connection
  // or the session ends first. `match` sees every event of the session from this call on, in the
  // order they come, on the connection's reader: it must not block, and it may keep state.
  using EventMatcher = std::function<bool(std::string_view method, const boost::json::object& params)>;
  gax_async::OneshotReceiver<boost::json::object> watch_events(std::string session_id, EventMatcher match);

  // Sends a command whose reply nobody waits for (its reply is dropped when it comes).
  void post(std::string method, boost::json::object params, std::string session_id = {});

  // Sees every event (its session, empty for the browser's own, its method and "params") before
  // any next_event wait does. It runs on the connection's reader, so it must not block; it may
  // post commands. Replaces the listener set before.
  using EventListener =
      std::function<void(const std::string& session_id, std::string_view method, const boost::json::object& params)>;
  void set_event_listener(EventListener listener);

  // Closes the socket; calls in flight and later fail with "connection closed". Safe from any thread.
  void close();
  bool is_closed() const;
  // The reason the connection ended ("connection closed", or the socket's error text).
  std::string close_reason() const;

  // Counts of what the reader dropped: replies whose id no call waits for.
  std::uint64_t unmatched_replies() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace gax_browser::cdp
