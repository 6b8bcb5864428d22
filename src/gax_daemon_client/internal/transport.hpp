// The WebSocket under a daemon connection (ws:// and wss://), behind a small
// interface so that Beast stays inside transport.cpp. Every operation must run
// on the transport's executor (see connection_executor).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gax_base/os_error.hpp"
#include "gax_daemon_client/frames.hpp"

namespace gax_daemon_client {

// A data message in one frame larger than the reader keeps: its size, and whom it is for where its
// text says so for certain (frame_address).
struct Oversized {
  std::uint64_t size = 0;
  std::optional<FrameAddress> to;
};

struct ReadResult {
  // too_large: a message past `limit`, read past and not kept (`size`, `to`); or, `closing`, one
  // in fragments past it, which closed the connection (its size and address unknown).
  enum class Kind { text, binary, closed, eof, timeout, error, too_large };
  Kind kind = Kind::error;
  std::string data;   // the message (text/binary)
  std::string error;  // the client's error text (error)
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::optional<FrameAddress> to;
  bool closing = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // One text message; the error text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> write_text(std::string text) = 0;
  // Text messages in order, sent in as few writes as the transport can; the
  // error text on failure (then none of them is known to have left).
  virtual boost::asio::awaitable<std::optional<std::string>> write_texts(std::vector<std::string>& texts) = 0;
  // The next data message (pings and pongs are answered and skipped).
  virtual boost::asio::awaitable<ReadResult> read() = 0;
  // True when the next read() very likely returns at once: a whole message
  // has been read off the socket already.
  virtual bool message_ready() const { return false; }
  // While corked, the kernel holds back partly filled segments, so frames
  // written back to back leave together; uncorking sends what is held at once.
  virtual void set_cork(bool on) = 0;
  // Bounds the reads that follow (none: no bound); expiry closes the socket.
  virtual void set_read_deadline(std::optional<std::chrono::nanoseconds> d) = 0;
  // Closes the socket at once; pending operations fail.
  virtual void close_now() = 0;

  // From any thread: sends `text` as one message right here when nothing else
  // is being written, without waiting for the socket. `owed`: the socket took
  // only part of it; flush_owed() must then run (on the executor) to send the
  // rest, and every other write waits behind it. `not_taken`: write it the
  // usual way. `failed`: the socket refused it (`error` says why).
  enum class Direct { sent, owed, not_taken, failed };
  virtual Direct try_write_now(std::string_view text, std::string& error) {
    (void)text;
    (void)error;
    return Direct::not_taken;
  }
  // The same for `frames`: whole client frames, one after another, as built
  // by append_client_text_frame.
  virtual Direct try_write_frames(std::string_view frames, std::string& error) {
    (void)frames;
    (void)error;
    return Direct::not_taken;
  }
  // Sends what try_write_now left owed, then the writes that queued behind
  // it; the error text on failure (the socket is then closed).
  virtual boost::asio::awaitable<std::optional<std::string>> flush_owed() { co_return std::nullopt; }
  // Sends a close frame (bounded wait), then closes the socket.
  virtual boost::asio::awaitable<void> close_gracefully() = 0;
};

// Opens the WebSocket to `url` on `strand` (the caller runs on it), within `deadline`. A failure
// is the resolver's, the socket's, TLS's or the handshake's text (OsError::other), or ETIMEDOUT
// when `deadline` passed first.
// Data messages larger than `max_message` bytes are not kept (ReadResult::Kind::too_large).
boost::asio::awaitable<std::expected<std::unique_ptr<Transport>, gax_base::OsError>> open_transport(
    std::string url, boost::asio::any_io_executor strand, std::chrono::milliseconds deadline,
    std::size_t max_message = std::size_t{64} << 20);

// The executor for a new connection opened from a task on `ex`: a worker of
// the shared runtime as it is (it is single-threaded already), otherwise a
// fresh strand on the io_context behind `ex`.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& ex);

}  // namespace gax_daemon_client
