// The WebSocket transport on its own, against the scripted daemon over ws://
// and wss:// (a certificate made for the test, trusted through SSL_CERT_FILE).
#include "gax_daemon_client/internal/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_testing/eventually.hpp"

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
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                    name + " -addext subjectAltName=" + san + " -keyout " + c.key + " -out " + c.cert +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  return c;
}

json::object tls_script(const Cert& c) {
  json::object s = json::parse(R"({"methods": {"echo.it": {"echo": true}}})").as_object();
  s["tls"] = json::object{{"cert", c.cert}, {"key", c.key}};
  return s;
}

std::string call(int id, const std::string& word) {
  return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "echo.it"},
                                      {"params", json::object{{"w", word}}}});
}

struct Outcome {
  std::string open_error;             // empty when the transport opened
  std::vector<std::string> replies;   // the data of each reply read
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

}  // namespace
}  // namespace gax_daemon_client
