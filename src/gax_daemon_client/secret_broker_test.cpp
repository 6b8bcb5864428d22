// The secret broker against the scripted daemon (a real WebSocket server in a child process).
#include "gax_daemon_client/secret_broker.hpp"
#include "gax_testing/eventually.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_daemon_client {
namespace {

using boost::json::parse;
using boost::json::value;
using testing::ScriptedDaemon;
using testing::TempDir;
using Kind = SecretBrokerReadError::Kind;
using namespace std::chrono_literals;

class SecretBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"GAX_AUTH_TOKEN", "GAX_AGENT_ID", "GAX_AGENT_TOKEN", "GAX_DAEMON_TIMEOUT", "GAX_HOME",
                          "GAX_MEMORY_NAMESPACE"})
      ::unsetenv(v);
    ::setenv("XDG_RUNTIME_DIR", tokens_.path().c_str(), 1);
    ::setenv("GAX_NO_VERSION_WARNING", "1", 1);
    set_memory_namespace(std::nullopt, gax_daemon_client::testing::test_env_ref());
  }
  void TearDown() override {
    for (const char* v : {"GAX_AGENT_ID", "GAX_AGENT_TOKEN", "GAX_DAEMON_TIMEOUT"}) ::unsetenv(v);
  }
  void write_client_token(const std::string& text) {
    auto d = tokens_.path() / "dev.gax.daemon";
    std::filesystem::create_directories(d);
    std::ofstream(d / "auth-token") << text;
  }
  static BlockingDaemonSecretReader reader_for(const std::string& url) {
    auto r = BlockingDaemonSecretReader::create(
        DaemonClient::build(url, std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env()));
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  TempDir tokens_;
};

std::string show(const SecretRead& r) {
  if (r) return "value \"" + *r + "\"";
  return r.error().display();
}

// Ids of the secret.get requests the daemon received and of the replies it sent, in event order.
struct WireEvent {
  bool in;
  std::uint64_t id;
};
std::vector<WireEvent> secret_get_traffic(const ScriptedDaemon& d) {
  std::vector<WireEvent> out;
  std::map<std::uint64_t, bool> ours;
  for (const auto& e : d.events()) {
    if (!e.contains("text")) continue;
    auto v = parse(e.at("text").as_string());
    if (!v.is_object() || !v.as_object().contains("id") || !v.at("id").is_number()) continue;
    auto id = v.at("id").to_number<std::uint64_t>();
    bool in = e.at("dir") == "in";
    if (in && v.as_object().contains("method") && v.at("method") == "secret.get") ours[id] = true;
    if (ours.contains(id)) out.push_back({in, id});
  }
  return out;
}

// --- what the daemon's answer becomes ---------------------------------------------------------

TEST_F(SecretBrokerTest, RepliesMapToSecretsAndFailures) {
  struct Case {
    std::string reply;  // the daemon's reply spec for this call
    bool operator_read;
    Kind kind;             // when it fails
    const char* expected;  // the value, or the failure's text; nullptr for not-found
    bool ok;
  };
  // A reply frame as the daemon wrote it ($id: the call's id).
  const auto raw = [](std::string_view frame) {
    return boost::json::serialize(
        boost::json::object{{"steps", boost::json::array{boost::json::object{{"reply_raw", frame}}}}});
  };
  // A secret whose text had to be mended is not the secret the daemon holds: the read is refused
  // (an operator read too, which would otherwise fall back to the local store), never answered
  // with another secret.
  const char* mended_refusal =
      "daemon reply to secret.get could not be read: its result holds lone surrogate escapes or bytes that are "
      "not UTF-8, and this call takes no mended text";
  const Case cases[] = {
      {raw(R"({"id":$id,"jsonrpc":"2.0","result":{"value":"s3\ud800cr3t"}})"), false, Kind::refused, mended_refusal,
       false},
      {raw(R"({"id":$id,"jsonrpc":"2.0","result":{"value":"\udc00\ud800"}})"), true, Kind::refused, mended_refusal,
       false},
      {raw(R"({"id":$id,"jsonrpc":"2.0","result":{"value":"s\ud83d\ude00"}})"), false, {}, "s\xF0\x9F\x98\x80", true},
      {raw(R"({"id":$id,"jsonrpc":"2.0","result":{"value":"s3cr3t"})"), false, Kind::refused,
       "daemon reply to secret.get could not be read: EOF while parsing an object at line 1 column 51", false},
      {raw(R"({"id":$id,"jsonrpc":"2.0","error":{"code":-32000,"message":"{\"code\":\"not_found\",\"k\":\"\ud800\"}"}})"),
       false, Kind::not_found, nullptr, false},
      {R"({"result": {"value": "s3cr3t"}})", false, {}, "s3cr3t", true},
      {R"({"result": {"value": ""}})", false, {}, "", true},
      {R"({"result": {"value": "op"}})", true, {}, "op", true},
      {R"({"result": {"value": 5}})", false, Kind::refused, "daemon secret.get returned a malformed success response",
       false},
      {R"({"result": {"other": "x"}})", false, Kind::refused, "daemon secret.get returned a malformed success response",
       false},
      {R"({"result": "bare"})", false, Kind::refused, "daemon secret.get returned a malformed success response", false},
      {R"({"result": null})", true, Kind::refused, "daemon secret.get returned a malformed success response", false},
      {R"({"error": {"code": -32000, "message": "{\"code\":\"not_found\",\"detail\":\"x\"}"}})", false, Kind::not_found,
       nullptr, false},
      {R"({"error": {"code": -32000, "message": "{\"code\":\"not_found\"}"}})", true, Kind::not_found, nullptr, false},
      {R"({"error": {"code": -32000, "message": "access denied by policy"}})", false, Kind::refused,
       "access denied by policy", false},
      {R"({"error": {"code": -32000, "message": "{\"code\":\"forbidden\"}"}})", false, Kind::refused,
       "{\"code\":\"forbidden\"}", false},
      {R"({"error": {"code": 7, "message": "[\"not_found\"]", "data": {"code": "not_found"}}})", false, Kind::refused,
       "[\"not_found\"]", false},
      // A lost connection fails the read (never retried) ...
      {R"({"drop": true})", false, Kind::unavailable, "rpc channel closed for secret.get", false},
      // ... and the next read opens a new one.
      {R"({"result": {"value": "after reconnect"}})", false, {}, "after reconnect", true},
      {R"({"never": true})", false, Kind::unavailable, "daemon read timeout on secret.get after 1s of silence", false},
      {R"({"never": true})", true, Kind::unavailable, "daemon read timeout on secret.get after 1s of silence", false},
  };
  boost::json::array seq;
  for (const auto& c : cases) seq.push_back(parse(c.reply));
  boost::json::object script;
  script["methods"] = boost::json::object{{"secret.get", boost::json::object{{"sequence", seq}}}};
  ScriptedDaemon d(script);
  ::setenv("GAX_DAEMON_TIMEOUT", "1", 1);
  auto reader = reader_for(d.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto r = c.operator_read ? reader.get_for_operator("vault", "api-key") : reader.get("vault", "api-key");
    if (c.ok) {
      ASSERT_TRUE(r) << show(r);
      EXPECT_EQ(*r, c.expected);
      continue;
    }
    ASSERT_FALSE(r) << show(r);
    EXPECT_EQ(r.error().kind, c.kind) << show(r);
    if (c.kind == Kind::not_found) {
      EXPECT_EQ(r.error().service, "vault");
      EXPECT_EQ(r.error().key, "api-key");
    } else {
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
  EXPECT_EQ(d.count_events("connect"), 2);
}

TEST_F(SecretBrokerTest, NotFoundCarriesTheDefaultServiceWhenNoneWasGiven) {
  ScriptedDaemon d(
      parse(R"({"methods": {"secret.get": {"error": {"code": -32000, "message": "{\"code\":\"not_found\"}"}}}})"));
  auto reader = reader_for(d.url());
  auto r = reader.get(std::nullopt, "OPENAI_API_KEY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::not_found);
  EXPECT_EQ(r.error().service, "gax");
  EXPECT_EQ(r.error().key, "OPENAI_API_KEY");
}

TEST_F(SecretBrokerTest, ParametersNameOnlyWhatDiffersFromAPlainDefaultRead) {
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"result": {"value": "v"}}}})"));
  auto reader = reader_for(d.url());
  ASSERT_TRUE(reader.get(std::nullopt, "k"));
  ASSERT_TRUE(reader.get("gax", "k"));
  ASSERT_TRUE(reader.get("vault", "k"));
  ASSERT_TRUE(reader.get_for_operator(std::nullopt, "k"));
  ASSERT_TRUE(reader.get_for_operator("GAX", "k"));
  std::vector<std::string> params;
  for (const auto& f : d.received("secret.get")) params.push_back(boost::json::serialize(parse(f).at("params")));
  EXPECT_EQ(params, (std::vector<std::string>{
                        R"({"key":"k"})",
                        R"({"key":"k"})",
                        R"({"key":"k","service":"vault"})",
                        R"({"key":"k","operator_broker":true})",
                        R"({"key":"k","operator_broker":true,"service":"GAX"})",
                    }));
  // One connection serves every read.
  EXPECT_EQ(d.count_events("connect"), 1);
}

// --- transport failures ---------------------------------------------------------------------

TEST_F(SecretBrokerTest, RejectedClientTokenIsARefusalOnlyForOperatorReads) {
  write_client_token("stale-token");
  ScriptedDaemon d(parse(R"({"auth": {"mode": "reject", "message": "bad credentials"}})"));
  auto reader = reader_for(d.url());
  const std::string text = "session.auth rejected by daemon: bad credentials";
  auto op = reader.get_for_operator(std::nullopt, "k");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().kind, Kind::refused);
  EXPECT_EQ(op.error().message, text);
  auto plain = reader.get(std::nullopt, "k");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Kind::unavailable);
  EXPECT_EQ(plain.error().message, text);
  EXPECT_TRUE(d.received("secret.get").empty());
}

TEST_F(SecretBrokerTest, RejectedAgentAttachIsNeverARefusal) {
  ::setenv("GAX_AGENT_ID", "agent-7", 1);
  ::setenv("GAX_AGENT_TOKEN", "agent-secret", 1);
  ScriptedDaemon d(parse(R"({"auth": {"mode": "reject", "message": "unknown agent"}})"));
  auto reader = reader_for(d.url());
  const std::string text = "session.auth agent attach rejected for agent_id `agent-7`: unknown agent";
  for (bool op : {true, false}) {
    auto r = op ? reader.get_for_operator(std::nullopt, "k") : reader.get(std::nullopt, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::unavailable) << op;
    EXPECT_EQ(r.error().message, text);
  }
}

TEST_F(SecretBrokerTest, DaemonNotRunningIsUnavailableWithTheConnectFailure) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto reader = reader_for(url);
  for (bool op : {false, true}) {
    auto r = op ? reader.get_for_operator(std::nullopt, "k") : reader.get(std::nullopt, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::unavailable);
    EXPECT_TRUE(r.error().message.starts_with("connect daemon at " + url + ": ")) << r.error().message;
  }
}

// --- ordering and deadlines -------------------------------------------------------------------

TEST_F(SecretBrokerTest, OperatorReadGivesUpBehindASlowReadAndItsLateAnswerIsDropped) {
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"sequence": [
      {"delay": 2.6, "result": {"value": "slow"}},
      {"result": {"value": "late"}},
      {"result": {"value": "next"}}]}}})"));
  auto reader = reader_for(d.url());
  auto slow = std::async(std::launch::async, [&] { return reader.get(std::nullopt, "slow"); });
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return s.received("secret.get").size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  auto op = reader.get_for_operator(std::nullopt, "queued");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(op) << show(op);
  EXPECT_EQ(op.error().kind, Kind::unavailable);
  EXPECT_EQ(op.error().message, "daemon secret broker did not answer within 2000ms: timed out waiting on channel");
  EXPECT_GE(waited, 2000ms);
  auto s = slow.get();
  ASSERT_TRUE(s) << show(s);
  EXPECT_EQ(*s, "slow");
  // The abandoned read is still served, after the slow one; its answer goes nowhere.
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& x) { return x.received("secret.get").size() == 2; }));
  auto n = reader.get(std::nullopt, "after");
  ASSERT_TRUE(n) << show(n);
  EXPECT_EQ(*n, "next");
}

// A read the daemon never answers, made inside a blocking job (a Python call's credential lookup),
// ends as soon as the job's wait is cancelled (Ctrl-C), not when the daemon's read timeout strikes.
TEST_F(SecretBrokerTest, AReadInABlockingJobEndsWhenItsWaitIsCancelled) {
  ::setenv("GAX_DAEMON_TIMEOUT", "30", 1);
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"never": true}}})"));
  auto reader = reader_for(d.url());
  gax_async::CancellationToken stop;
  std::optional<SecretRead> seen;
  auto job = [&](std::stop_token) { seen = reader.get(std::nullopt, "held"); };
  std::thread canceller([&] {
    // Once the worker has sent the read, the wait is cancelled.
    if (d.wait_for([](const ScriptedDaemon& s) { return s.received("secret.get").size() == 1; })) stop.cancel();
  });
  const bool finished = gax_async::block_on(gax_async::until_cancelled(stop, gax_async::spawn_blocking(job)));
  canceller.join();
  EXPECT_FALSE(finished);
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(*seen) << show(*seen);
  EXPECT_EQ(seen->error().kind, Kind::unavailable);
  // Not the daemon's read timeout: the read ended with its job.
  EXPECT_EQ(seen->error().message, "the read was cancelled");
}

TEST_F(SecretBrokerTest, ConcurrentReadersAreServedOneAtATime) {
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"delay": 0.01, "result": {"value": "v"}}}})"));
  auto reader = reader_for(d.url());
  constexpr int kThreads = 8, kReads = 4;
  std::vector<std::future<std::vector<SecretRead>>> results;
  for (int t = 0; t < kThreads; ++t)
    results.push_back(std::async(std::launch::async, [reader, t] {
      std::vector<SecretRead> out;
      for (int i = 0; i < kReads; ++i)
        out.push_back(i % 2 ? reader.get_for_operator(std::nullopt, "k" + std::to_string(t))
                            : reader.get(std::nullopt, "k" + std::to_string(t)));
      return out;
    }));
  for (auto& f : results)
    for (const auto& r : f.get()) {
      ASSERT_TRUE(r) << show(r);
      EXPECT_EQ(*r, "v");
    }
  // Every request's reply went out before the next request came in.
  auto traffic = secret_get_traffic(d);
  ASSERT_EQ(traffic.size(), 2u * kThreads * kReads);
  for (std::size_t i = 0; i < traffic.size(); i += 2) {
    EXPECT_TRUE(traffic[i].in) << i;
    EXPECT_FALSE(traffic[i + 1].in) << i;
    EXPECT_EQ(traffic[i].id, traffic[i + 1].id) << i;
  }
}

// --- the worker thread --------------------------------------------------------------------------

int broker_threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    // The OS keeps 15 bytes of a thread's name.
    if (name == "gax-secret-brok") ++n;
  }
  return n;
}

bool wait_until(const std::function<bool()>& pred) { return gax_testing::eventually(pred, 5s, 10ms); }

TEST_F(SecretBrokerTest, WorkerLivesWhileAnyCopyOfTheReaderDoes) {
  ASSERT_TRUE(wait_until([] { return broker_threads() == 0; })) << "a broker of an earlier test still runs";
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"result": {"value": "v"}}}})"));
  std::optional<BlockingDaemonSecretReader> first = reader_for(d.url());
  EXPECT_TRUE(wait_until([] { return broker_threads() == 1; }));
  ASSERT_TRUE(first->get(std::nullopt, "k"));
  std::optional<BlockingDaemonSecretReader> copy = *first;
  first.reset();
  std::this_thread::sleep_for(50ms);
  // At least the worker (Asio's resolver thread inherits its name).
  EXPECT_GE(broker_threads(), 1);
  auto r = copy->get(std::nullopt, "k");
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(d.count_events("disconnect"), 0);
  copy.reset();
  // The last copy ends the worker, which closes its daemon connection.
  EXPECT_TRUE(wait_until([] { return broker_threads() == 0; }));
  EXPECT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return s.count_events("disconnect") == 1; }));
  EXPECT_EQ(d.count_events("connect"), 1);
}

TEST_F(SecretBrokerTest, ThreadThatCannotStartFailsCreation) {
  SecretBrokerSeams seams;
  seams.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = BlockingDaemonSecretReader::create(DaemonClient::build("ws://127.0.0.1:1", std::nullopt, std::nullopt, false,
                                                                  {}, gax_daemon_client::testing::test_env()),
                                              seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "start daemon secret broker worker: " +
                           std::make_error_code(std::errc::resource_unavailable_try_again).message());
}

TEST_F(SecretBrokerTest, RuntimeThatCannotBeBuiltAnswersEveryReadUnavailable) {
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  SecretBrokerSeams seams;
  seams.start_thread = [&ended](std::function<void()> body) {
    std::thread([body = std::move(body), &ended]() mutable {
      body();
      body = nullptr;
      ended.set_value();
    }).detach();
  };
  seams.build_runtime = []() -> std::unique_ptr<boost::asio::io_context> {
    throw std::runtime_error("epoll_create1: Too many open files");
  };
  auto reader =
      BlockingDaemonSecretReader::create(DaemonClient::build("ws://127.0.0.1:1", std::nullopt, std::nullopt, false, {},
                                                             gax_daemon_client::testing::test_env()),
                                         seams);
  ASSERT_TRUE(reader) << reader.error();
  for (bool op : {false, true}) {
    auto r = op ? reader->get_for_operator(std::nullopt, "k") : reader->get("vault", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::unavailable);
    EXPECT_EQ(r.error().message, "start daemon secret broker runtime: epoll_create1: Too many open files");
  }
  // Dropping the reader ends the worker.
  reader = std::unexpected(std::string("gone"));
  EXPECT_EQ(ended_f.wait_for(5s), std::future_status::ready);
}

TEST_F(SecretBrokerTest, WorkerGoneAnswersNotRunningOrStoppedBeforeReplying) {
  // The thread "starts" but its body is kept here, not run; dropping it is the worker ending.
  std::function<void()> kept;
  SecretBrokerSeams seams;
  seams.start_thread = [&kept](std::function<void()> body) { kept = std::move(body); };
  auto reader =
      BlockingDaemonSecretReader::create(DaemonClient::build("ws://127.0.0.1:1", std::nullopt, std::nullopt, false, {},
                                                             gax_daemon_client::testing::test_env()),
                                         seams);
  ASSERT_TRUE(reader) << reader.error();
  auto plain = std::async(std::launch::async, [&] { return reader->get(std::nullopt, "k"); });
  auto op = std::async(std::launch::async, [&] { return reader->get_for_operator(std::nullopt, "k"); });
  // Both reads wait in the queue before the worker goes.
  ASSERT_TRUE(wait_until([&] { return reader->queued_reads() == 2; }));
  kept = nullptr;
  auto p = plain.get();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, Kind::unavailable);
  EXPECT_EQ(p.error().message, "daemon secret broker worker stopped before replying");
  auto o = op.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message,
            "daemon secret broker did not answer within 2000ms: channel is empty and sending half is closed");
  for (bool operator_read : {false, true}) {
    auto r = operator_read ? reader->get_for_operator(std::nullopt, "k") : reader->get(std::nullopt, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::unavailable);
    EXPECT_EQ(r.error().message, "daemon secret broker worker is not running");
  }
}

TEST(SecretBrokerReadError, DisplayNamesTheCase) {
  EXPECT_EQ(SecretBrokerReadError::unavailable("down").display(), "daemon secret broker unavailable: down");
  EXPECT_EQ(SecretBrokerReadError::refused("no").display(), "daemon secret broker refused the read: no");
  EXPECT_EQ(SecretBrokerReadError::not_found("gax", "K").display(),
            "secret not found in daemon secret store: service=gax key=K");
}

// --- a forked child -------------------------------------------------------------------------

TEST_F(SecretBrokerTest, AReaderAForkedChildInheritedRefusesAtOnceAndTheParentsGoesOn) {
  // The worker thread stayed with the parent: a read queued in the child would never be answered.
  ScriptedDaemon d(parse(R"({"methods": {"secret.get": {"result": {"value": "s3cr3t"}}}})"));
  auto reader = reader_for(d.url());
  ASSERT_EQ(show(reader.get(std::nullopt, "K")), "value \"s3cr3t\"");
  const int status = gax_testing::child_status([&] {
    for (bool operator_read : {false, true}) {
      auto r = operator_read ? reader.get_for_operator(std::nullopt, "K") : reader.get(std::nullopt, "K");
      if (r) return 1;
      if (r.error().kind != Kind::unavailable || r.error().message.find("was forked") == std::string::npos) return 2;
    }
    // Dropped here, it leaves the parent's queue alone.
    { BlockingDaemonSecretReader gone = std::move(reader); }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: answered, 2: another failure, -1: hung";
  EXPECT_EQ(show(reader.get(std::nullopt, "K")), "value \"s3cr3t\"");
  EXPECT_EQ(secret_get_traffic(d).size(), 4u) << "two reads of the parent's, each sent and answered; none of the child";
}

}  // namespace
}  // namespace gax_daemon_client
