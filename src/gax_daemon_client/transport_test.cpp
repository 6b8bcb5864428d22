// The WebSocket transport on its own, against the scripted daemon over ws://
// and wss:// (a certificate made for the test, trusted through SSL_CERT_FILE).
#include "gax_daemon_client/internal/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/json.hpp>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gax_daemon_client/internal/ws_frame.hpp"

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/shell.hpp"

namespace gax_daemon_client {
namespace {

using testing::ScriptedDaemon;
using testing::TempDir;
namespace json = boost::json;

struct Cert {
  std::string cert, key;
};

// A self-signed certificate for `san` (openssl's command line).
Cert make_cert(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  Cert c{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
      " -addext subjectAltName=" + san + " -keyout " + gax_testing::shell_word(c.key) + " -out " +
      gax_testing::shell_word(c.cert) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return c;
}

json::object tls_script(const Cert& c) {
  json::object s = json::parse(R"({"methods": {"echo.it": {"echo": true}}})").as_object();
  s["tls"] = json::object{{"cert", c.cert}, {"key", c.key}};
  return s;
}

std::string call(int id, const std::string& word) {
  return json::serialize(
      json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "echo.it"}, {"params", json::object{{"w", word}}}});
}

struct Outcome {
  std::string open_error;            // empty when the transport opened
  std::vector<std::string> replies;  // the data of each reply read
  std::vector<ReadResult::Kind> kinds;
};

// Opens `url`, sends one call with write_text and two with write_texts, reads
// the three replies, then closes gracefully.
gax_async::Task<void> exchange(std::string url, Outcome* out) {
  auto ex = connection_executor(co_await boost::asio::this_coro::executor);
  auto opened = co_await open_transport(url, ex, std::chrono::seconds(20));
  if (!opened) {
    out->open_error = opened.error().message();
    co_return;
  }
  auto t = std::move(*opened);
  t->set_read_deadline(std::chrono::seconds(20));
  auto e1 = co_await t->write_text(call(1, "one"));
  if (e1) throw std::runtime_error("write_text: " + *e1);
  std::vector<std::string> two{call(2, "two"), call(3, "three")};
  auto e2 = co_await t->write_texts(two);
  if (e2) throw std::runtime_error("write_texts: " + *e2);
  for (int i = 0; i < 3; ++i) {
    auto r = co_await t->read();
    out->kinds.push_back(r.kind);
    if (r.kind != ReadResult::Kind::text) break;
    out->replies.push_back(r.data);
  }
  co_await t->close_gracefully();
}

// A WebSocket server driven by hand from the test's thread, so the test
// decides when the server reads: its receive buffer is small, so a large
// message from the client stays part-way written until the server reads.
class StallingServer {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended or stalled (see error)
    std::string payload;
    std::string error;
  };

  StallingServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted socket
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stalling server cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~StallingServer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }

  int port() const { return port_; }

  // Accepts one client and answers its opening handshake.
  void accept_client() {
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) throw std::runtime_error("stalling server: accept failed");
    timeval tv{30, 0};  // a stalled client fails the read instead of hanging the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char c;
    while (!req.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) req += c;
    const std::string field = "Sec-WebSocket-Key: ";
    auto at = req.find(field);
    if (at == std::string::npos) throw std::runtime_error("stalling server: no key in " + req);
    std::string key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    int n = ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    send_all(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<char*>(accept), n) + "\r\n\r\n");
  }

  // Bytes the client sent that the server has not read yet.
  int unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return n;
  }

  // An unmasked frame with a payload under 126 bytes.
  void send_frame(int opcode, std::string_view payload) {
    std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
    send_all(f + std::string(payload));
  }

  Frame read_frame() {
    Frame f;
    unsigned char h[2];
    if (!recv_all(h, 2, f.error)) return f;
    std::uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t k = len == 126 ? 2 : 8;
      if (!recv_all(ext, k, f.error)) return f;
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = len << 8 | ext[i];
    }
    unsigned char mask[4];
    if (!(h[1] & 0x80)) {
      f.error = "client frame not masked";
      return f;
    }
    if (!recv_all(mask, 4, f.error)) return f;
    f.payload.resize(len);
    if (!recv_all(reinterpret_cast<unsigned char*>(f.payload.data()), len, f.error)) return f;
    for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    f.opcode = h[0] & 0x0f;
    return f;
  }

 private:
  void send_all(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("stalling server: send failed");
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool recv_all(unsigned char* p, std::size_t n, std::string& error) {
    while (n > 0) {
      auto k = ::recv(fd_, p, n, 0);
      if (k <= 0) {
        error = k == 0 ? "connection closed" : "no bytes for 30 s (" + std::string(std::strerror(errno)) + ")";
        return false;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  int lfd_ = -1, fd_ = -1, port_ = 0;
};

class TransportTest : public ::testing::Test {
 protected:
  // One process-wide TLS context reads the trust store once: the test's
  // certificate goes in before the first wss:// connection.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    trusted_ = new Cert(make_cert(dir_->path(), "localhost", "DNS:localhost"));
    untrusted_ = new Cert(make_cert(dir_->path(), "stranger", "DNS:localhost"));
    ::setenv("SSL_CERT_FILE", trusted_->cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete untrusted_;
    delete dir_;
  }

  static Outcome run(const std::string& url) {
    Outcome out;
    gax_async::block_on(exchange(url, &out));
    return out;
  }

  static void expect_echoes(const Outcome& out, const ScriptedDaemon& d) {
    ASSERT_EQ(out.open_error, "");
    ASSERT_EQ(out.replies.size(), 3u);
    const char* words[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
      auto v = json::parse(out.replies[i]).as_object();
      EXPECT_EQ(v.at("id").as_int64(), i + 1);
      EXPECT_EQ(v.at("result").at("w").as_string(), words[i]);
    }
    EXPECT_EQ(d.received(), (std::vector<std::string>{call(1, "one"), call(2, "two"), call(3, "three")}));
    EXPECT_TRUE(gax_testing::eventually([&] { return d.count_events("disconnect") == 1; }, std::chrono::seconds(20)));
  }

  static inline TempDir* dir_ = nullptr;
  static inline Cert* trusted_ = nullptr;
  static inline Cert* untrusted_ = nullptr;
};

TEST_F(TransportTest, PlainWebSocketCarriesSingleAndBatchedWritesAndClosesCleanly) {
  ScriptedDaemon d(json::parse(R"({"methods": {"echo.it": {"echo": true}}})"));
  expect_echoes(run(d.url()), d);
}

TEST_F(TransportTest, TlsWebSocketCarriesSingleAndBatchedWritesAndClosesCleanly) {
  ScriptedDaemon d(tls_script(*trusted_));
  expect_echoes(run("wss://localhost:" + std::to_string(d.port())), d);
}

TEST_F(TransportTest, TlsRefusesAServerItCannotVerify) {
  struct Case {
    const char* what;
    bool trusted_cert;
    const char* host;
  };
  for (const Case& c : {Case{"a name the certificate does not hold", true, "127.0.0.1"},
                        Case{"a certificate no trusted authority signed", false, "localhost"}}) {
    SCOPED_TRACE(c.what);
    ScriptedDaemon d(tls_script(c.trusted_cert ? *trusted_ : *untrusted_));
    auto out = run(std::string("wss://") + c.host + ":" + std::to_string(d.port()));
    EXPECT_TRUE(out.open_error.starts_with("TLS error: ")) << out.open_error;
    EXPECT_NE(out.open_error.find("certificate verify failed"), std::string::npos) << out.open_error;
    EXPECT_TRUE(d.received().empty());
  }
}

// --- what the client makes of the bytes a server sends ----------------------------------------

// A server frame (never masked) carrying `payload`.
std::string server_frame(unsigned opcode, std::string_view payload, bool fin = true, unsigned rsv = 0) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i)));
  }
  f.append(payload);
  return f;
}

// One client frame read off `s`, unmasked: {opcode, payload}.
std::pair<unsigned, std::string> read_client_frame(boost::asio::ip::tcp::socket& s) {
  std::string head(2, '\0');
  boost::asio::read(s, boost::asio::buffer(head));
  std::optional<FrameHead> h;
  while (!(h = read_frame_head(head))) {
    char c;
    boost::asio::read(s, boost::asio::buffer(&c, 1));
    head.push_back(c);
  }
  std::string payload(h->payload_size, '\0');
  boost::asio::read(s, boost::asio::buffer(payload));
  const std::string_view key = std::string_view(head).substr(h->head_size - 4, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return {h->opcode, payload};
}

// A WebSocket server written by hand, so that a test chooses every byte the
// client reads: it answers the upgrade, then sends `after` in the same write
// as the upgrade reply (or one byte per write when `dribble`), then reads
// `client_frames` frames from the client.
class HandServer {
 public:
  HandServer(std::string after, bool dribble, int client_frames)
      : acceptor_(ctx_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, after = std::move(after), dribble, client_frames] {
      try {
        auto s = acceptor_.accept();
        s.set_option(boost::asio::ip::tcp::no_delay(true));
        std::string req;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(req), "\r\n\r\n");
        const std::string name = "Sec-WebSocket-Key: ";
        const auto at = req.find(name);
        const std::string key = req.substr(at + name.size(), req.find("\r\n", at) - at - name.size());
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
        std::string out =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            std::string(accept.data(), accept.size()) + "\r\n\r\n";
        if (dribble) {
          boost::asio::write(s, boost::asio::buffer(out));
          for (char c : after) boost::asio::write(s, boost::asio::buffer(&c, 1));
        } else {
          boost::asio::write(s, boost::asio::buffer(out + after));
        }
        std::vector<std::pair<unsigned, std::string>> got;
        for (int i = 0; i < client_frames; ++i) got.push_back(read_client_frame(s));
        from_client_.set_value(std::move(got));
        // Then as a server ends: a close from the client is answered, and the socket closes after it.
        try {
          for (;;) {
            auto [op, payload] = read_client_frame(s);
            if (op != 8) continue;
            boost::asio::write(s, boost::asio::buffer(server_frame(8, payload)));
            break;
          }
        } catch (const boost::system::system_error&) {
          // The client closed the socket.
        }
      } catch (...) {
        from_client_.set_exception(std::current_exception());
      }
    });
  }
  ~HandServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::future<std::vector<std::pair<unsigned, std::string>>> client_frames() { return from_client_.get_future(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::promise<std::vector<std::pair<unsigned, std::string>>> from_client_;
  std::thread thread_;
};

struct Got {
  ReadResult::Kind kind;
  std::string data;
  bool operator==(const Got&) const = default;
};

// Opens `url` and reads `n` messages (fewer when one is not data).
gax_async::Task<void> read_messages(std::string url, int n, std::vector<Got>* out) {
  auto ex = connection_executor(co_await boost::asio::this_coro::executor);
  auto opened = co_await open_transport(url, ex, std::chrono::seconds(20));
  if (!opened) throw std::runtime_error("open: " + opened.error().message());
  auto t = std::move(*opened);
  t->set_read_deadline(std::chrono::seconds(20));
  for (int i = 0; i < n; ++i) {
    auto r = co_await t->read();
    out->push_back({r.kind, r.kind == ReadResult::Kind::text || r.kind == ReadResult::Kind::binary ? r.data : ""});
    if (!out->back().data.empty() || r.kind == ReadResult::Kind::text || r.kind == ReadResult::Kind::binary) continue;
    break;
  }
  t->close_now();
}

TEST(TransportReadTest, MessagesComeOutWholeAndInOrderHoweverTheBytesArrive) {
  using K = ReadResult::Kind;
  const std::string big(100000, 'b');  // larger than one read from the socket
  const std::string a = server_frame(1, "alpha"), b = server_frame(1, "beta");
  struct Case {
    const char* what;
    std::string after;
    std::vector<Got> want;
  };
  const Case cases[] = {
      {"frames in the same write as the upgrade reply", a + b, {{K::text, "alpha"}, {K::text, "beta"}}},
      {"a binary message between texts",
       a + server_frame(2, std::string("\x00\x01", 2)) + b,
       {{K::text, "alpha"}, {K::binary, std::string("\x00\x01", 2)}, {K::text, "beta"}}},
      {"a message in fragments",
       server_frame(1, "he", false) + server_frame(0, "ll", false) + server_frame(0, "o") + b,
       {{K::text, "hello"}, {K::text, "beta"}}},
      {"a pong between messages is skipped", a + server_frame(0xA, "x") + b, {{K::text, "alpha"}, {K::text, "beta"}}},
      {"a message larger than a read",
       a + server_frame(1, big) + b,
       {{K::text, "alpha"}, {K::text, big}, {K::text, "beta"}}},
      {"an empty text", server_frame(1, "") + b, {{K::text, ""}, {K::text, "beta"}}},
      // The daemon relays outside text: a text that is not UTF-8 is read as it came, for its
      // reader to mend, and the connection goes on.
      {"text that is not UTF-8 is read as it came",
       a + server_frame(1, "\xff\xfe") + b,
       {{K::text, "alpha"}, {K::text, "\xff\xfe"}, {K::text, "beta"}}},
      {"text that is not UTF-8 in fragments, a ping among them",
       server_frame(1, "x\xc3", false) + server_frame(9, "p") + server_frame(0, "\xff") +
           server_frame(2, std::string("\x00", 1)) + b,
       {{K::text, "x\xc3\xff"}, {K::binary, std::string("\x00", 1)}, {K::text, "beta"}}},
      {"reserved bits fail the read", a + server_frame(1, "x", true, 4) + b, {{K::text, "alpha"}, {K::error, ""}}},
      {"a close frame ends the reads", a + server_frame(8, "\x03\xe8") + b, {{K::text, "alpha"}, {K::closed, ""}}},
  };
  for (bool dribble : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dribble ? ", one byte per write" : ""));
      if (dribble && c.after.size() > 1000) continue;  // a write per byte of 100 KB says nothing more
      HandServer server(c.after, dribble, 0);
      std::vector<Got> got;
      gax_async::block_on(read_messages(server.url(), static_cast<int>(c.want.size()), &got));
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(TransportReadTest, APingAmongBufferedMessagesIsAnsweredInPlace) {
  HandServer server(server_frame(1, "one") + server_frame(9, "are you there") + server_frame(1, "two"), false, 1);
  auto from_client = server.client_frames();
  std::vector<Got> got;
  gax_async::block_on(read_messages(server.url(), 2, &got));
  EXPECT_EQ(got, (std::vector<Got>{{ReadResult::Kind::text, "one"}, {ReadResult::Kind::text, "two"}}));
  ASSERT_EQ(from_client.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto frames = from_client.get();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0xAu);
  EXPECT_EQ(frames[0].second, "are you there");
}

// A ping that arrives while a batch of messages is part-way onto the socket:
// the pong waits behind the batch, and the batch still leaves whole.
TEST_F(TransportTest, PongDuringAPartlyWrittenBatchWaitsAndTheBatchLeavesWhole) {
  StallingServer server;
  const std::string big(8 << 20, 'B');  // far more than the two sockets' buffers hold
  // Each side's failure, empty when none.
  auto read_result = std::make_shared<std::promise<std::string>>();
  auto write_result = std::make_shared<std::promise<std::string>>();
  auto reading = read_result->get_future();
  auto writing = write_result->get_future();
  std::jthread client([&] {
    gax_async::block_on([](int port, std::string big, std::shared_ptr<std::promise<std::string>> read_result,
                           std::shared_ptr<std::promise<std::string>> write_result) -> gax_async::Task<void> {
      auto ex = connection_executor(co_await boost::asio::this_coro::executor);
      auto opened = co_await open_transport("ws://127.0.0.1:" + std::to_string(port), ex, std::chrono::seconds(20));
      if (!opened) {
        read_result->set_value("open: " + opened.error().message());
        write_result->set_value("open: " + opened.error().message());
        co_return;
      }
      std::shared_ptr<Transport> t = std::move(*opened);
      t->set_read_deadline(std::chrono::seconds(60));
      boost::asio::co_spawn(
          ex,
          [](std::shared_ptr<Transport> t, std::string big,
             std::shared_ptr<std::promise<std::string>> write_result) -> boost::asio::awaitable<void> {
            std::vector<std::string> batch{std::move(big)};
            auto e = co_await t->write_texts(batch);
            if (!e) e = co_await t->write_text("after");
            write_result->set_value(e ? *e : "");
            t->close_now();
          }(t, std::move(big), write_result),
          boost::asio::detached);
      // The read answers the ping before it returns the message behind it.
      auto r = co_await t->read();
      read_result->set_value(r.kind == ReadResult::Kind::text && r.data == "marker" ? "" : "read: " + r.error + r.data);
    }(server.port(), big, read_result, write_result));
  });
  server.accept_client();
  // Some of the batch has arrived and the rest cannot yet: the client is mid-write.
  ASSERT_TRUE(gax_testing::eventually([&] { return server.unread() > 0; }, std::chrono::seconds(30)));
  server.send_frame(0x9, "p");
  server.send_frame(0x1, "marker");
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(reading.get(), "");
  auto f = server.read_frame();
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_TRUE(f.payload == big) << "the batch arrived cut or mixed: " << f.payload.size() << " bytes";
  f = server.read_frame();
  EXPECT_EQ(f.opcode, 0xA) << f.error;  // the pong, after the batch
  EXPECT_EQ(f.payload, "p");
  f = server.read_frame();
  EXPECT_EQ(f.opcode, 0x1) << f.error;
  EXPECT_EQ(f.payload, "after");
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(writing.get(), "");
}

}  // namespace
}  // namespace gax_daemon_client
