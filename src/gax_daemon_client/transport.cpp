#include "gax_daemon_client/internal/transport.hpp"
#include "gax_daemon_client/frames.hpp"

#include "gax_base/unicode.hpp"
#include "gax_daemon_client/internal/url_authority.hpp"
#include "gax_daemon_client/internal/ws_frame.hpp"
#include "gax_daemon_client/text.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "gax_async/runtime.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (gax_async::is_runtime_executor(ex)) return ex;
  // A waiting thread runs its loop only while it waits: a connection must
  // live on the shared runtime, which reads its replies and wakes the waiter.
  if (gax_async::is_caller_executor(ex)) return gax_async::executor();
  if (const auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* e = ex.target<IoEx>()) return asio::make_strand(*e);
  return asio::make_strand(ex);
}

namespace {

// A handler of any type behind one type. It keeps the original's executor as an
// any_io_executor (an erased handler's own executor type cannot be posted to
// by the composed operations below it); the cancellation slot passes through.
template <class Signature>
using Erased = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;
using WireHandler = Erased<void(error_code, std::size_t)>;
using TeardownHandler = Erased<void(error_code)>;

template <class Signature, class Handler>
Erased<Signature> erase(Handler&& h, const asio::any_io_executor& fallback) {
  asio::any_io_executor ex = asio::get_associated_executor(h, fallback);
  // The erased handler lives in memory from the handler's allocator. The
  // default one is swapped for asio's per-thread recycling allocator (what
  // asio's own operations use in its place), so steady traffic allocates
  // nothing here.
  if constexpr (std::is_same_v<asio::associated_allocator_t<std::decay_t<Handler>>, std::allocator<void>>)
    return asio::bind_executor(std::move(ex), asio::any_completion_handler<Signature>(asio::bind_allocator(
                                                  asio::recycling_allocator<void>(), std::forward<Handler>(h))));
  else
    return asio::bind_executor(std::move(ex), asio::any_completion_handler<Signature>(std::forward<Handler>(h)));
}

// The buffers of the one read or the one write in flight on a stream (a
// stream never has two of either), copied from the caller's sequence into
// storage reused from call to call.
template <class Buffer>
class BufferSlot {
 public:
  template <class Buffers>
  std::span<const Buffer> set(const Buffers& b) {
    v_.assign(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
    return v_;
  }

 private:
  std::vector<Buffer> v_;
};

// The TCP stream of a connection, as the layers above it (the WebSocket, or
// TLS) see it: every read and write, whatever operation asks for it, reaches
// the tcp_stream as a span of buffers with an erased handler, so the
// tcp_stream's operations (with their timeouts) are compiled once.
class TcpLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = TcpLayer;

  explicit TcpLayer(const asio::any_io_executor& ex) : s_(ex) {}

  executor_type get_executor() noexcept { return s_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  beast::tcp_stream& stream() noexcept { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& bufs) {
          read_some(rbufs_.set(bufs), erase<void(error_code, std::size_t)>(std::move(h), get_executor()));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& bufs) {
          write_some(wbufs_.set(bufs), erase<void(error_code, std::size_t)>(std::move(h), get_executor()));
        },
        token, b);
  }

  void read_some(std::span<const asio::mutable_buffer> b, WireHandler h) { s_.async_read_some(b, std::move(h)); }
  void write_some(std::span<const asio::const_buffer> b, WireHandler h) { s_.async_write_some(b, std::move(h)); }
  void async_teardown(beast::role_type role, TeardownHandler h) {
    using beast::websocket::async_teardown;
    async_teardown(role, s_, std::move(h));
  }

 private:
  beast::tcp_stream s_;
  BufferSlot<asio::mutable_buffer> rbufs_;
  BufferSlot<asio::const_buffer> wbufs_;
};

template <class Handler>
void async_teardown(beast::role_type role, TcpLayer& t, Handler&& h) {
  t.async_teardown(role, erase<void(error_code)>(std::forward<Handler>(h), t.get_executor()));
}

// Who writes to a plain TCP socket. The WebSocket writes on the executor; a
// caller on another thread may put a whole frame of its own on the socket
// while nothing else is being written (see try_write_now), holding `mu` for
// the system call. Only the process that opened the connection takes `mu` (a forked child never
// writes to or closes a connection it inherited).
struct WriteGate {
  std::mutex mu;
  int open = 0;            // WebSocket messages being written (their frames span several writes)
  bool in_flight = false;  // a write of the wire is under way
  bool owed = false;       // the rest of a frame sent from another thread is still to go
  bool closed = false;
  std::string tail;  // that rest
  struct Unit {
    std::string bytes;
    WireHandler done;
  };
  std::deque<Unit> queue;  // writes waiting behind the rest
};

// The connection's byte stream, plain TCP or TLS over TCP, as one type: the
// WebSocket above it (its handshake, frame reads and writes, pings and close)
// is compiled once for both, not once per stream type. Reads and writes reach
// the real stream through one virtual call with an erased handler.
class Wire {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual void read_some(std::span<const asio::mutable_buffer> b, WireHandler h) = 0;
    virtual void write_some(std::span<const asio::const_buffer> b, WireHandler h) = 0;
    virtual void async_teardown(beast::role_type role, TeardownHandler h) = 0;
  };

  using executor_type = asio::any_io_executor;

  Wire(std::unique_ptr<Impl> impl, bool tls) : impl_(std::move(impl)), ex_(impl_->tcp().get_executor()), tls_(tls) {}

  executor_type get_executor() noexcept { return ex_; }
  Impl& impl() noexcept { return *impl_; }
  beast::tcp_stream& tcp() noexcept { return impl_->tcp(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& bufs) {
          read_buffered(rbufs_.set(bufs), erase<void(error_code, std::size_t)>(std::move(h), ex_));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& bufs) {
          write_some(wbufs_.set(bufs), erase<void(error_code, std::size_t)>(std::move(h), ex_));
        },
        token, b);
  }

  // A whole unfragmented data message at the front of what was read, taken
  // without the WebSocket: one read from the socket usually brings many
  // replies, and each would otherwise cost the WebSocket a trip through the
  // event loop. Only valid between the WebSocket's messages (it then holds no
  // bytes of its own, as it is never handed more than one frame at a time).
  // Anything else (a control frame, a fragment, a frame not yet whole, a bad
  // one) is left to the WebSocket, which answers it as it always has.
  bool message_ready() const {
    if (phase_ != Phase::frames || frame_left_ != 0 || passing_ != 0 || stand_in_left_ != 0) return false;
    auto h = read_frame_head(std::string_view(in_.data() + begin_, end_ - begin_));
    return h && h->frame_size() <= end_ - begin_;
  }

  // Data messages in one frame larger than this are read past, never kept (see take_oversized).
  void set_max_message(std::uint64_t n) { max_message_ = n; }

  // The message read past last, once its stand-in (an empty binary frame, so that the WebSocket
  // reads a message in its place) has been read; none otherwise.
  std::optional<Oversized> take_oversized() {
    if (!passed_) return std::nullopt;
    auto o = std::move(passed_);
    passed_.reset();
    return o;
  }

  // Whether the message the WebSocket read last came as text (see deliverable).
  bool text_message() const { return text_message_; }

  bool take_message(std::string& out, bool& text) {
    if (phase_ != Phase::frames || frame_left_ != 0 || passing_ != 0 || stand_in_left_ != 0) return false;
    const std::string_view in(in_.data() + begin_, end_ - begin_);
    auto h = read_frame_head(in);
    if (!h || !h->fin || h->rsv != 0 || h->masked || (h->opcode != 1 && h->opcode != 2)) return false;
    if (h->frame_size() > in.size() || h->payload_size > max_message_) return false;
    const std::string_view payload = in.substr(h->head_size, static_cast<std::size_t>(h->payload_size));
    out.assign(payload);
    text = h->opcode == 1;
    begin_ += static_cast<std::size_t>(h->frame_size());
    return true;
  }

  // What the WebSocket calls to drop the connection (on a timeout, or after
  // a close handshake): the socket closes as a bare tcp_stream's would.
  friend void beast_close_socket(Wire& w) {
    std::lock_guard lk(w.gate.mu);
    w.gate.closed = true;
    error_code ec;
    w.tcp().socket().close(ec);
  }

  // Writes `b` whole, after the rest of a frame sent from another thread.
  template <class Buffers, class Token>
  auto async_write_whole(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& bufs) {
          write_through_gate(whole_bufs_.set(bufs), erase<void(error_code, std::size_t)>(std::move(h), ex_));
        },
        token, b);
  }

  WriteGate gate;

  // While holding, what the WebSocket writes stays in memory instead of
  // being sent: a run of messages (and any control frame the WebSocket sends
  // meanwhile, in order) then leaves in one write, where each message would
  // otherwise cost a system call of its own.
  bool holding = false;
  std::string held;

 private:
  void write_some(std::span<const asio::const_buffer> b, WireHandler h) {
    if (!holding) {
      if (tls_) return impl_->write_some(b, std::move(h));
      return write_through_gate(b, std::move(h));
    }
    const std::size_t n = asio::buffer_size(b);
    const std::size_t old = held.size();
    held.resize(old + n);
    asio::buffer_copy(asio::buffer(held.data() + old, n), b);
    // Completed like any asynchronous write: never inside the call.
    auto ex = h.get_executor();
    asio::post(ex, asio::append(std::move(h), error_code{}, n));
  }

  // A plain TCP write: queued behind the rest of a frame sent from another
  // thread, else written whole, so that no such frame lands inside it.
  void write_through_gate(std::span<const asio::const_buffer> b, WireHandler h) {
    std::unique_lock lk(gate.mu);
    if (gate.owed) {
      std::string bytes(asio::buffer_size(b), '\0');
      asio::buffer_copy(asio::buffer(bytes), b);
      // Built in place: this Boost's any_completion_handler cannot be move-assigned.
      gate.queue.push_back(WriteGate::Unit{std::move(bytes), std::move(h)});
      return;
    }
    gate.in_flight = true;
    lk.unlock();
    asio::async_write(tcp(), b, [this, h = std::move(h)](error_code ec, std::size_t k) mutable {
      {
        std::lock_guard g(gate.mu);
        gate.in_flight = false;
      }
      std::move(h)(ec, k);
    });
  }

  // What was read from the socket is kept here and handed to the WebSocket
  // at most one frame at a time (the HTTP head of the upgrade reply alone
  // before that), so the bytes past its current frame stay readable by
  // take_message. After any other reply to the upgrade, bytes pass as read.
  enum class Phase { upgrade, frames, raw };
  static constexpr std::size_t kInSize = std::size_t{64} << 10;

  // Reads past what is in the buffer of a message too large to keep, its text through the scan
  // for whom it answers; once the whole of it is past, its stand-in frame is due.
  void pass_over() {
    while (passing_ > 0 && begin_ < end_) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(passing_, end_ - begin_));
      const std::size_t head = std::min(k, passing_head_);
      passing_head_ -= head;
      if (passing_text_) passing_scan_.feed(std::string_view(in_.data() + begin_ + head, k - head));
      begin_ += k;
      passing_ -= k;
    }
    if (begin_ == end_) begin_ = end_ = 0;
    if (passing_ == 0 && passing_started_) {
      passing_started_ = false;
      passed_ = Oversized{passing_size_, passing_text_ ? frame_address(passing_scan_) : std::nullopt};
      stand_in_left_ = sizeof kStandIn;
    }
  }

  // How many bytes at the front may go to the WebSocket now; 0 when more must be read first.
  std::size_t deliverable() {
    if (passing_ > 0) pass_over();
    if (stand_in_left_ > 0) return stand_in_left_;
    if (passing_ > 0) return 0;
    const std::size_t avail = end_ - begin_;
    if (avail == 0) return 0;
    const std::string_view in(in_.data() + begin_, avail);
    switch (phase_) {
      case Phase::raw: return avail;
      case Phase::upgrade: {
        const auto at = in.find("\r\n\r\n");
        if (at == std::string_view::npos) return avail == kInSize ? avail : 0;
        // Only a switch to the WebSocket protocol has frames behind it.
        if (!in.starts_with("HTTP/1.1 101") || (in[12] != ' ' && in[12] != '\r')) {
          phase_ = Phase::raw;
          return avail;
        }
        phase_ = Phase::frames;
        frame_left_ = at + 4;
        return frame_left_;
      }
      case Phase::frames:
        if (frame_left_ == 0) {
          auto h = read_frame_head(in);
          if (!h) return 0;
          if (h->fin && (h->opcode == 1 || h->opcode == 2) && h->payload_size > max_message_) {
            // Too large to keep: read past, the connection's other calls left alone. (A message
            // in fragments over the bound is the WebSocket's to refuse, closing the connection.)
            passing_ = h->frame_size();
            passing_text_ = h->opcode == 1;
            passing_head_ = h->head_size;
            passing_size_ = h->payload_size;
            passing_scan_ = frame_address_scan();
            passing_started_ = true;
            return deliverable();
          }
          frame_left_ = h->frame_size();
          // The WebSocket fails the connection on a text message that is not UTF-8, taking every
          // call on it down; the daemon relays outside text, whose reader mends it instead. So the
          // WebSocket is shown a text message as binary, and the kind is kept here.
          if (h->opcode == 1) {
            in_[begin_] = static_cast<char>((static_cast<unsigned char>(in_[begin_]) & 0xF0) | 2);
            text_message_ = true;
          } else if (h->opcode == 2) {
            text_message_ = false;
          }
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, avail));
    }
    return 0;
  }

  // Copies up to `limit` bytes from the front into `b`.
  std::size_t hand_over(std::span<const asio::mutable_buffer> b, std::size_t limit) {
    if (stand_in_left_ > 0) {
      const std::size_t done = sizeof kStandIn - stand_in_left_;
      const std::size_t k = asio::buffer_copy(b, asio::buffer(kStandIn + done, std::min(limit, stand_in_left_)));
      stand_in_left_ -= k;
      if (stand_in_left_ == 0) text_message_ = false;
      return k;
    }
    const std::size_t k = asio::buffer_copy(b, asio::buffer(in_.data() + begin_, limit));
    begin_ += k;
    if (phase_ == Phase::frames) frame_left_ -= k;
    if (begin_ == end_) begin_ = end_ = 0;
    return k;
  }

  void read_buffered(std::span<const asio::mutable_buffer> b, WireHandler h) {
    if (asio::buffer_size(b) == 0) {
      auto ex = h.get_executor();
      return asio::post(ex, asio::append(std::move(h), error_code{}, std::size_t{0}));
    }
    if (const std::size_t n = deliverable()) {
      const std::size_t k = hand_over(b, n);
      // Completed like any asynchronous read: never inside the call.
      auto ex = h.get_executor();
      return asio::post(ex, asio::append(std::move(h), error_code{}, k));
    }
    fill(b, std::move(h));
  }

  // Reads from the socket until something may be handed to the WebSocket.
  void fill(std::span<const asio::mutable_buffer> b, WireHandler h) {
    if (in_.empty()) in_.resize(kInSize);
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // A member: the socket's operation keeps the span, not a copy of the buffers.
    room_[0] = asio::buffer(in_.data() + end_, kInSize - end_);
    auto slot = asio::get_associated_cancellation_slot(h);
    impl_->read_some(
        room_, erase<void(error_code, std::size_t)>(
                   asio::bind_cancellation_slot(slot,
                                                [this, b, h = std::move(h)](error_code ec, std::size_t k) mutable {
                                                  end_ += k;
                                                  if (const std::size_t n = deliverable())
                                                    return std::move(h)(error_code{}, hand_over(b, n));
                                                  if (!ec) return fill(b, std::move(h));
                                                  // The stream ended inside a frame head: what is left goes as it is.
                                                  phase_ = Phase::raw;
                                                  if (end_ > begin_)
                                                    return std::move(h)(error_code{}, hand_over(b, end_ - begin_));
                                                  std::move(h)(ec, 0);
                                                }),
                   ex_));
  }

  std::unique_ptr<Impl> impl_;
  executor_type ex_;
  bool tls_;
  BufferSlot<asio::mutable_buffer> rbufs_;
  BufferSlot<asio::const_buffer> wbufs_;
  std::string in_;
  std::array<asio::mutable_buffer, 1> room_;
  std::size_t begin_ = 0, end_ = 0;
  Phase phase_ = Phase::upgrade;
  std::uint64_t frame_left_ = 0;  // bytes of the WebSocket's current frame (or upgrade head) not yet handed over
  std::uint64_t max_message_ = std::uint64_t{64} << 20;
  // A message being read past: its bytes (head included) still to come, how many of them are head.
  std::uint64_t passing_ = 0;
  bool passing_text_ = false;
  std::size_t passing_head_ = 0;
  std::uint64_t passing_size_ = 0;
  bool passing_started_ = false;
  gax_json::TopLevelScan passing_scan_ = frame_address_scan();
  std::optional<Oversized> passed_;
  // An unmasked, final, empty binary frame, read by the WebSocket in place of a message read past.
  static constexpr char kStandIn[2] = {static_cast<char>(0x82), 0};
  std::size_t stand_in_left_ = 0;
  bool text_message_ = false;  // the kind of the data message whose frames the WebSocket is given
  // A slot of its own: while a batch goes out through async_write_whole, the
  // WebSocket may start a write of its own (a pong from inside a read), and a
  // shared slot would then point the batch's write at the pong's buffers,
  // ending it part-way through a frame.
  BufferSlot<asio::const_buffer> whole_bufs_;
};

template <class Handler>
void async_teardown(beast::role_type role, Wire& w, Handler&& h) {
  {
    std::lock_guard lk(w.gate.mu);
    w.gate.closed = true;
  }
  w.impl().async_teardown(role, erase<void(error_code)>(std::forward<Handler>(h), w.get_executor()));
}

class TcpWire final : public Wire::Impl {
 public:
  explicit TcpWire(const asio::any_io_executor& ex) : t_(ex) {}
  beast::tcp_stream& tcp() override { return t_.stream(); }
  void read_some(std::span<const asio::mutable_buffer> b, WireHandler h) override { t_.read_some(b, std::move(h)); }
  void write_some(std::span<const asio::const_buffer> b, WireHandler h) override { t_.write_some(b, std::move(h)); }
  void async_teardown(beast::role_type role, TeardownHandler h) override { t_.async_teardown(role, std::move(h)); }

 private:
  TcpLayer t_;
};

class TlsWire final : public Wire::Impl {
 public:
  TlsWire(const asio::any_io_executor& ex, asio::ssl::context& ctx) : s_(ex, ctx) {}
  beast::ssl_stream<TcpLayer>& tls() { return s_; }
  beast::tcp_stream& tcp() override { return s_.next_layer().stream(); }
  void read_some(std::span<const asio::mutable_buffer> b, WireHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void write_some(std::span<const asio::const_buffer> b, WireHandler h) override {
    s_.async_write_some(b, std::move(h));
  }
  void async_teardown(beast::role_type role, TeardownHandler h) override {
    using beast::websocket::async_teardown;
    async_teardown(role, s_, std::move(h));
  }

 private:
  beast::ssl_stream<TcpLayer> s_;
};

// permessage-deflate is never offered, so the WebSocket is built without it.
using WebSocket = websocket::stream<Wire, false>;

class BeastTransport final : public Transport {
 public:
  BeastTransport(asio::any_io_executor ex, std::unique_ptr<Wire::Impl> wire, bool tls)
      : ex_(std::move(ex)), tls_(tls), ws_(std::move(wire), tls) {}

  WebSocket& ws() { return ws_; }

  void set_max_message(std::uint64_t n) {
    max_message_ = n;
    ws_.next_layer().set_max_message(n);
    ws_.read_message_max(n);
  }

  asio::any_io_executor executor() const override { return ex_; }

  asio::awaitable<std::optional<std::string>> write_text(std::string text) override {
    error_code ec;
    OpenMessage open(*this);
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> write_texts(std::vector<std::string>& texts) override {
    error_code ec;
    OpenMessage open(*this);
    if (!tls_) {
      auto& wire = ws_.next_layer();
      wire.holding = true;
      for (auto& t : texts) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(t), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      // Still holding while the held bytes go out: a control frame the
      // WebSocket writes meanwhile must queue behind them, not interleave.
      std::string out;
      while (!ec && !wire.held.empty()) {
        out.clear();
        out.swap(wire.held);
        co_await wire.async_write_whole(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }
      wire.holding = false;
      wire.held.clear();
    } else {
      set_cork(texts.size() > 1);
      for (auto& t : texts) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(t), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (texts.size() > 1) set_cork(false);
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<ReadResult> read() override {
    ReadResult r;
    if (between_messages_ && ws_.is_open()) {
      bool text = false;
      if (ws_.next_layer().take_message(r.data, text)) {
        r.kind = text ? ReadResult::Kind::text : ReadResult::Kind::binary;
        co_return r;
      }
    }
    error_code ec;
    buf_.clear();
    between_messages_ = false;
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    between_messages_ = !ec;
    r.limit = max_message_;
    if (!ec) {
      if (auto o = ws_.next_layer().take_oversized()) {
        r.kind = ReadResult::Kind::too_large;
        r.size = o->size;
        r.to = o->to;
        co_return r;
      }
    }
    if (ec == websocket::error::message_too_big) {
      // A message in fragments past the bound: the WebSocket has closed the connection.
      r.kind = ReadResult::Kind::too_large;
      r.closing = true;
      co_return r;
    }
    if (ec) {
      if (ec == websocket::error::closed)
        r.kind = ReadResult::Kind::closed;
      else if (ec == asio::error::eof)
        r.kind = ReadResult::Kind::eof;
      else if (ec == beast::error::timeout)
        r.kind = ReadResult::Kind::timeout;
      else
        r.kind = ReadResult::Kind::error;
      r.error = ec.message();
      co_return r;
    }
    r.kind = ws_.next_layer().text_message() ? ReadResult::Kind::text : ReadResult::Kind::binary;
    r.data = beast::buffers_to_string(buf_.data());
    co_return r;
  }

  bool message_ready() const override { return between_messages_ && ws_.next_layer().message_ready(); }

  void set_cork(bool on) override {
    auto& sock = tcp().socket();
    if (!sock.is_open()) return;
    int v = on ? 1 : 0;
    // Best effort: without it the frames still go, one segment each.
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void set_read_deadline(std::optional<std::chrono::nanoseconds> d) override {
    if (d)
      tcp().expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d));
    else
      tcp().expires_never();
  }

  void close_now() override {
    std::lock_guard lk(ws_.next_layer().gate.mu);
    ws_.next_layer().gate.closed = true;
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }

  Direct try_write_now(std::string_view text, std::string& error) override {
    if (tls_) return Direct::not_taken;
    thread_local std::string frame;
    build_client_text_frame(frame, text, next_mask_key());
    return try_write_frames(frame, error);
  }

  Direct try_write_frames(std::string_view frame, std::string& error) override {
    if (tls_) return Direct::not_taken;
    auto& g = ws_.next_layer().gate;
    std::lock_guard lk(g.mu);
    if (g.closed || g.open > 0 || g.in_flight || g.owed) return Direct::not_taken;
    auto& sock = tcp().socket();
    if (!sock.is_open()) return Direct::not_taken;
    ssize_t n = ::send(sock.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return Direct::sent;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = std::system_category().message(errno);
        return Direct::failed;
      }
      n = 0;
    }
    g.owed = true;
    g.tail.assign(frame, static_cast<std::size_t>(n));
    return Direct::owed;
  }

  asio::awaitable<std::optional<std::string>> flush_owed() override {
    if (tls_) co_return std::nullopt;
    auto& g = ws_.next_layer().gate;
    error_code ec;
    std::string out;
    for (;;) {
      std::optional<WriteGate::Unit> u;
      {
        std::lock_guard lk(g.mu);
        if (!g.tail.empty()) {
          out.swap(g.tail);
        } else if (!g.queue.empty()) {
          u.emplace(std::move(g.queue.front()));
          g.queue.pop_front();
        } else {
          g.owed = false;
          break;
        }
      }
      co_await asio::async_write(tcp(), asio::buffer(u ? u->bytes : out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      out.clear();
      if (u) complete_later(std::move(u->done), ec, ec ? 0 : u->bytes.size());
      if (ec) break;
    }
    if (ec) {
      // The stream is broken: what waited behind fails with the same error.
      decltype(g.queue) failed;
      {
        std::lock_guard lk(g.mu);
        failed.swap(g.queue);
        g.tail.clear();
        g.owed = false;
      }
      close_now();
      for (auto& f : failed) complete_later(std::move(f.done), ec, 0);
      co_return ec.message();
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> close_gracefully() override {
    OpenMessage open(*this);
    if (ws_.is_open()) {
      tcp().expires_after(std::chrono::seconds(1));
      error_code ec;
      co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    close_now();
  }

 private:
  beast::tcp_stream& tcp() { return ws_.next_layer().tcp(); }

  // Completes a write that waited behind an owed rest, never inside the caller.
  void complete_later(WireHandler h, error_code ec, std::size_t n) {
    auto run = [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); };
    asio::post(ex_, std::move(run));
  }

  // While a message is written through the WebSocket, no frame is sent from another thread.
  struct OpenMessage {
    explicit OpenMessage(BeastTransport& t) : t(t) {
      std::lock_guard lk(t.ws_.next_layer().gate.mu);
      ++t.ws_.next_layer().gate.open;
    }
    ~OpenMessage() {
      std::lock_guard lk(t.ws_.next_layer().gate.mu);
      --t.ws_.next_layer().gate.open;
    }
    OpenMessage(const OpenMessage&) = delete;
    OpenMessage& operator=(const OpenMessage&) = delete;
    BeastTransport& t;
  };

  asio::any_io_executor ex_;
  bool tls_;
  WebSocket ws_;
  beast::flat_buffer buf_;
  std::uint64_t max_message_ = std::uint64_t{64} << 20;
  // The WebSocket has read whole messages only (or none yet): no frame of its own is half read.
  bool between_messages_ = true;
};

asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

void tune(WebSocket& ws) {
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.auto_fragment(false);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Transport>, gax_base::OsError>> open_transport(
    std::string url, asio::any_io_executor strand, std::chrono::milliseconds deadline, std::size_t max_message) {
  using R = std::expected<std::unique_ptr<Transport>, gax_base::OsError>;
  auto fail = [](std::string m) { return R(std::unexpect, gax_base::OsError::other(std::move(m))); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("URL error: " + parsed.error().message());
  const std::string scheme = gax_base::ascii_lower(parsed->scheme());
  bool tls = scheme == "wss";
  if (!tls && scheme != "ws") co_return fail("URL error: URL scheme not supported");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) co_return fail("URL error: no host name in the URL");
  // Where to connect comes from the URL's own text: Boost.URL reads a host
  // that begins like an IPv4 address ("127.0.0.1.evil.example") as that
  // address and the rest as the path. Such a host is a name to resolve.
  auto authority = split_url_authority(url);
  if (!authority) co_return fail("URL error: invalid authority in the URL");
  std::string host = authority->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  std::string port = authority->port.value_or(tls ? "443" : "80");
  std::string host_header = authority->host + (authority->port ? ":" + *authority->port : "");
  std::string target = authority->target;
  if (target.empty() || target[0] == '?') target = "/" + target;

  auto started = std::chrono::steady_clock::now();
  auto timed_out = [&] { return R(std::unexpect, gax_base::OsError::from_errno(ETIMEDOUT)); };
  error_code ec;
  tcp::resolver resolver(strand);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  auto left =
      deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds::zero()) co_return timed_out();

  std::unique_ptr<Wire::Impl> wire;
  beast::ssl_stream<TcpLayer>* tls_layer = nullptr;
  if (tls) {
    auto w = std::make_unique<TlsWire>(strand, tls_context());
    tls_layer = &w->tls();
    if (!SSL_set_tlsext_host_name(tls_layer->native_handle(), host.c_str()))
      co_return fail("TLS: cannot set the server name");
    tls_layer->set_verify_callback(asio::ssl::host_name_verification(host));
    wire = std::move(w);
  } else {
    wire = std::make_unique<TcpWire>(strand);
  }
  auto t = std::make_unique<BeastTransport>(strand, std::move(wire), tls);
  auto& ws = t->ws();
  auto& low = ws.next_layer().tcp();
  low.expires_after(left);
  co_await low.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec == beast::error::timeout ? timed_out() : fail(ec.message());
  low.socket().set_option(tcp::no_delay(true), ec);
  if (tls_layer) {
    co_await tls_layer->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec == beast::error::timeout ? timed_out() : fail("TLS error: " + ec.message());
  }
  co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec == beast::error::timeout ? timed_out() : fail(ec.message());
  low.expires_never();
  tune(ws);
  t->set_max_message(max_message);
  co_return R(std::unique_ptr<Transport>(std::move(t)));
}

}  // namespace gax_daemon_client

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
