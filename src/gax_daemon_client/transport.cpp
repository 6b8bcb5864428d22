#include "gax_daemon_client/internal/transport.hpp"

#include "gax_daemon_client/internal/url_authority.hpp"
#include "gax_daemon_client/internal/ws_frame.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "gax_async/runtime.hpp"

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

// Who writes to the socket. The WebSocket writes on the executor; a caller
// on another thread may put a whole frame of its own on the socket while
// nothing else is being written (see try_write_now), holding `mu` for the
// system call.
struct WriteGate {
  std::mutex mu;
  int open = 0;            // WebSocket messages being written (their frames span several writes)
  bool in_flight = false;  // a write of this layer is under way
  bool owed = false;       // the rest of a frame sent from another thread is still to go
  bool closed = false;
  std::string tail;  // that rest
  struct Unit {
    std::string bytes;
    asio::any_completion_handler<void(error_code, std::size_t)> done;
  };
  std::deque<Unit> queue;  // writes waiting behind the rest
};

// A layer under the WebSocket that, while holding, keeps what the WebSocket
// writes in memory instead of sending it: a run of messages (and any control
// frame the WebSocket sends meanwhile, in order) then leaves in one write,
// where each message would otherwise cost a system call of its own.
template <class Next>
class Coalescing {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Coalescing(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          if (holding) {
            const std::size_t old = held.size();
            held.resize(old + n);
            asio::buffer_copy(asio::buffer(held.data() + old, n), bufs);
            // Completed like any asynchronous write: never inside the call.
            auto ex = asio::get_associated_executor(handler, next_.get_executor());
            asio::post(ex, asio::append(std::move(handler), error_code{}, n));
            return;
          }
          write_through_gate(std::move(handler), bufs);
        },
        token, b);
  }

  // Writes `b` whole, after the rest of a frame sent from another thread.
  template <class Buffers, class Token>
  auto async_write_whole(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) { write_through_gate(std::move(handler), bufs); }, token, b);
  }

  template <class Handler, class Buffers>
  void write_through_gate(Handler handler, const Buffers& bufs) {
    const std::size_t n = asio::buffer_size(bufs);
    std::unique_lock lk(gate.mu);
    if (gate.owed) {
      // Behind the rest of a frame sent from another thread.
      std::string bytes(n, '\0');
      asio::buffer_copy(asio::buffer(bytes), bufs);
      // Built in place: this Boost's any_completion_handler cannot be move-assigned.
      gate.queue.push_back(WriteGate::Unit{std::move(bytes), std::move(handler)});
      return;
    }
    gate.in_flight = true;
    lk.unlock();
    // Written whole, so that no frame sent from another thread lands
    // inside it.
    asio::async_write(next_, bufs, [this, h = std::move(handler)](error_code ec, std::size_t k) mutable {
      {
        std::lock_guard g(gate.mu);
        gate.in_flight = false;
      }
      std::move(h)(ec, k);
    });
  }

  bool holding = false;
  std::string held;

  WriteGate gate;

 private:
  Next next_;
};

template <class Next>
void teardown(beast::role_type role, Coalescing<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  {
    std::lock_guard lk(s.gate.mu);
    s.gate.closed = true;
  }
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Coalescing<Next>& s, Handler&& h) {
  using beast::websocket::async_teardown;
  {
    std::lock_guard lk(s.gate.mu);
    s.gate.closed = true;
  }
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

template <class T>
struct IsCoalescing : std::false_type {};
template <class Next>
struct IsCoalescing<Coalescing<Next>> : std::true_type {};

template <class Stream>
class BeastTransport final : public Transport {
 public:
  template <class... Args>
  explicit BeastTransport(asio::any_io_executor ex, Args&&... args)
      : ex_(ex), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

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
    if constexpr (IsCoalescing<Stream>::value) {
      auto& layer = ws_.next_layer();
      layer.holding = true;
      for (auto& t : texts) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(t), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      // Still holding while the held bytes go out: a control frame the
      // WebSocket writes meanwhile must queue behind them, not interleave.
      std::string out;
      while (!ec && !layer.held.empty()) {
        out.clear();
        out.swap(layer.held);
        co_await layer.async_write_whole(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      }
      layer.holding = false;
      layer.held.clear();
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
    error_code ec;
    buf_.clear();
    co_await ws_.async_read(buf_, asio::redirect_error(asio::use_awaitable, ec));
    ReadResult r;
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
    r.kind = ws_.got_text() ? ReadResult::Kind::text : ReadResult::Kind::binary;
    r.data = beast::buffers_to_string(buf_.data());
    co_return r;
  }

  void set_cork(bool on) override {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (!sock.is_open()) return;
    int v = on ? 1 : 0;
    // Best effort: without it the frames still go, one segment each.
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void set_read_deadline(std::optional<std::chrono::nanoseconds> d) override {
    auto& low = beast::get_lowest_layer(ws_);
    if (d)
      low.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d));
    else
      low.expires_never();
  }

  void close_now() override {
    std::unique_lock<std::mutex> lk;
    if constexpr (IsCoalescing<Stream>::value) {
      lk = std::unique_lock(ws_.next_layer().gate.mu);
      ws_.next_layer().gate.closed = true;
    }
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  Direct try_write_now(std::string_view text, std::string& error) override {
    if constexpr (!IsCoalescing<Stream>::value) {
      return Direct::not_taken;
    } else {
      auto& layer = ws_.next_layer();
      auto& g = layer.gate;
      thread_local std::string frame;
      build_client_text_frame(frame, text, next_mask_key());
      std::lock_guard lk(g.mu);
      if (g.closed || g.open > 0 || g.in_flight || g.owed) return Direct::not_taken;
      auto& sock = beast::get_lowest_layer(ws_).socket();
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
  }

  asio::awaitable<std::optional<std::string>> flush_owed() override {
    if constexpr (IsCoalescing<Stream>::value) {
      auto& layer = ws_.next_layer();
      auto& g = layer.gate;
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
        co_await asio::async_write(layer.next_layer(), asio::buffer(u ? u->bytes : out),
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
        for (auto& u : failed) complete_later(std::move(u.done), ec, 0);
        co_return ec.message();
      }
    }
    co_return std::nullopt;
  }

  // Completes a write that waited behind an owed rest, never inside the caller.
  void complete_later(asio::any_completion_handler<void(error_code, std::size_t)> h, error_code ec, std::size_t n) {
    auto run = [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); };
    asio::post(ex_, std::move(run));
  }

  asio::awaitable<void> close_gracefully() override {
    OpenMessage open(*this);
    if (ws_.is_open()) {
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(1));
      error_code ec;
      co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    close_now();
  }

 private:
  // While a message is written through the WebSocket, no frame is sent from another thread.
  struct OpenMessage {
    explicit OpenMessage(BeastTransport& t) : t(t) {
      if constexpr (IsCoalescing<Stream>::value) {
        std::lock_guard lk(t.ws_.next_layer().gate.mu);
        ++t.ws_.next_layer().gate.open;
      }
    }
    ~OpenMessage() {
      if constexpr (IsCoalescing<Stream>::value) {
        std::lock_guard lk(t.ws_.next_layer().gate.mu);
        --t.ws_.next_layer().gate.open;
      }
    }
    OpenMessage(const OpenMessage&) = delete;
    OpenMessage& operator=(const OpenMessage&) = delete;
    BeastTransport& t;
  };

  asio::any_io_executor ex_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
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

template <class T>
void tune(T& ws) {
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.auto_fragment(false);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Transport>, gax_base::OsError>> open_transport(std::string url,
                                                                                   asio::any_io_executor strand,
                                                                                   std::chrono::milliseconds deadline) {
  using R = std::expected<std::unique_ptr<Transport>, gax_base::OsError>;
  auto fail = [](std::string m) { return R(std::unexpect, gax_base::OsError::other(std::move(m))); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail("URL error: " + parsed.error().message());
  std::string scheme(parsed->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds::zero()) co_return timed_out();

  auto handshake = [&](auto& t) -> asio::awaitable<std::optional<R>> {
    auto& ws = t->ws();
    auto& low = beast::get_lowest_layer(ws);
    low.expires_after(left);
    co_await low.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec == beast::error::timeout ? timed_out() : fail(ec.message());
    low.socket().set_option(tcp::no_delay(true), ec);
    if constexpr (requires { ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable); }) {
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str()))
        co_return fail("TLS: cannot set the server name");
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec == beast::error::timeout ? timed_out() : fail("TLS error: " + ec.message());
    }
    co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec == beast::error::timeout ? timed_out() : fail(ec.message());
    low.expires_never();
    tune(ws);
    co_return std::nullopt;
  };

  if (tls) {
    auto t = std::make_unique<BeastTransport<beast::ssl_stream<beast::tcp_stream>>>(strand, strand, tls_context());
    if (auto err = co_await handshake(t)) co_return std::move(*err);
    co_return R(std::unique_ptr<Transport>(std::move(t)));
  }
  auto t = std::make_unique<BeastTransport<Coalescing<beast::tcp_stream>>>(strand, strand);
  if (auto err = co_await handshake(t)) co_return std::move(*err);
  co_return R(std::unique_ptr<Transport>(std::move(t)));
}

}  // namespace gax_daemon_client
