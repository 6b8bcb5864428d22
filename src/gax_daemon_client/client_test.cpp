// The client against a real WebSocket daemon (the scripted daemon, as a child process).
#include "gax_daemon_client/client.hpp"

#include <gtest/gtest.h>

#include <latch>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_daemon_client/internal/client_state.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/internal/url_authority.hpp"
#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_daemon_client {

struct DaemonClientTestAccess {
  static Maps& maps(DaemonClient& c) { return *c.st_->maps; }
  static gax_base::ForkAwareMutex& slot_lock(DaemonClient& c) { return c.st_->slot_mu; }
};

namespace {

using boost::json::object;
using boost::json::parse;
using boost::json::value;
using testing::ScriptedDaemon;
using testing::TempDir;

// Every test starts with no credential in reach: an empty token directory and
// no token, agent or timeout variables.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::no_credentials(tokens_.path()); }
  void TearDown() override {
    for (const char* v : {"GAX_AUTH_TOKEN", "GAX_DAEMON_TIMEOUT", "GAX_MEMORY_NAMESPACE"}) ::unsetenv(v);
  }
  std::filesystem::path token_dir() {
    auto d = tokens_.path() / "dev.gax.daemon";
    std::filesystem::create_directories(d);
    return d;
  }
  void write_token(const std::string& name, const std::string& text) { std::ofstream(token_dir() / name) << text; }

  static std::shared_ptr<DaemonClient> client_for(const ScriptedDaemon& d) {
    return DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  }
  static std::expected<value, DaemonCallError> call(const std::shared_ptr<DaemonClient>& c, std::string method,
                                                    value params = nullptr) {
    return gax_async::block_on(c->call_structured(std::move(method), std::move(params)));
  }
  static std::string fail_text(const std::expected<value, DaemonCallError>& r) {
    return r ? "<success: " + boost::json::serialize(*r) + ">" : r.error().display();
  }

  TempDir tokens_;
};

value script(std::string_view json) { return parse(json); }

// --- request path ---------------------------------------------------------------------------

TEST_F(ClientTest, FramesOnTheWireAndIds) {
  ScriptedDaemon d(script(R"({"methods": {"state.get": {"echo": true}}})"));
  auto c = client_for(d);
  EXPECT_EQ(c->peek_next_id(), 3u);
  auto r = call(c, "state.get", parse(R"({"key":"k"})"));
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(boost::json::serialize(*r), R"({"key":"k"})");
  ASSERT_TRUE(call(c, "state.get", parse(R"({"b":1,"a":{"z":1,"y":2}})")));
  auto frames = d.received();
  // No credential: no session.auth; the handshake (id 2) comes first.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(
      frames[0],
      R"({"id":2,"jsonrpc":"2.0","method":"server.handshake","params":{"client_version":"0.57.0-nightly.20261009","protocol_version":3,"required_capabilities":[]}})");
  EXPECT_EQ(frames[1], R"({"id":3,"jsonrpc":"2.0","method":"state.get","params":{"key":"k"}})");
  // Members sorted at every depth, whatever their order in the params.
  EXPECT_EQ(frames[2], R"({"id":4,"jsonrpc":"2.0","method":"state.get","params":{"a":{"y":2,"z":1},"b":1}})");
  EXPECT_EQ(d.count_events("connect"), 1);
}

TEST_F(ClientTest, RepliesMapToResultsAndErrors) {
  ScriptedDaemon d(script(R"({"methods": {
      "null": {"steps": [{"send_raw": "{\"id\":3,\"jsonrpc\":\"2.0\"}"}]},
      "err": {"error": {"code": -32601, "message": "method not found", "data": {"x": 1}}},
      "both": {"steps": [{"send_raw": "{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":1,\"error\":{\"code\":5,\"message\":\"m\"}}"}]}}})"));
  auto c = client_for(d);
  auto r = call(c, "null");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_TRUE(r->is_null());
  auto e = call(c, "err");
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().is_rpc());
  EXPECT_EQ(e.error().rpc_error().code, -32601);
  EXPECT_EQ(boost::json::serialize(*e.error().rpc_error().data), R"({"x":1})");
  EXPECT_EQ(gax_async::block_on(c->call("err", nullptr)).error(), "-32601 method not found");
  auto b = call(c, "both");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "5 m");
  EXPECT_FALSE(b.error().rpc_error().data);
}

TEST_F(ClientTest, NotificationFrameHasNoId) {
  ScriptedDaemon d;
  auto c = client_for(d);
  auto r = gax_async::block_on(c->notify("agent.chat.event", parse(R"({"b":2,"a":1})")));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.received("agent.chat.event").empty(); }));
  EXPECT_EQ(d.received("agent.chat.event")[0],
            R"({"jsonrpc":"2.0","method":"agent.chat.event","params":{"a":1,"b":2}})");
}

TEST_F(ClientTest, ThousandConcurrentCallsFromManyThreads) {
  ScriptedDaemon d(script(R"({"default": {"echo": true}})"));
  auto c = client_for(d);
  constexpr int kThreads = 20, kPerThread = 50;
  std::mutex mu;
  std::vector<std::string> failures;
  int ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread puts all its calls in flight, then collects their replies.
      std::vector<std::future<std::string>> replies;
      for (int i = 0; i < kPerThread; ++i) {
        auto p = std::make_shared<std::promise<std::string>>();
        replies.push_back(p->get_future());
        gax_async::spawn([](std::shared_ptr<DaemonClient> c, int t, int i,
                            std::shared_ptr<std::promise<std::string>> p) -> gax_async::Task<void> {
          value params = object{{"t", t}, {"i", i}};
          auto r = co_await c->call("echo." + std::to_string(i % 7), params);
          if (!r)
            p->set_value(r.error());
          else if (gax_json::write(*r) != gax_json::write(params))
            p->set_value("wrong reply " + boost::json::serialize(*r));
          else
            p->set_value("");
        }(c, t, i, p));
      }
      for (auto& f : replies) {
        auto s = f.get();
        std::lock_guard lk(mu);
        if (s.empty())
          ++ok;
        else
          failures.push_back(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kThreads * kPerThread) << (failures.empty() ? "" : failures.front());
  // One connection, one id per call, every id distinct.
  EXPECT_EQ(d.count_events("connect"), 1);
  std::set<std::int64_t> ids;
  for (const auto& f : d.received()) ids.insert(parse(f).at("id").as_int64());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(c->peek_next_id(), 3u + kThreads * kPerThread);
}

// Each call checks its own reply and reports "" or what went wrong.
gax_async::Task<void> checked_call(std::shared_ptr<DaemonClient> c, int i,
                                   std::shared_ptr<std::promise<std::string>> p) {
  value params = object{{"i", i}};
  auto r = co_await c->call("echo", params);
  if (!r)
    p->set_value(r.error());
  else if (gax_json::write(*r) != gax_json::write(params))
    p->set_value("wrong reply " + boost::json::serialize(*r));
  else
    p->set_value("");
}

TEST_F(ClientTest, BurstsFromAnyExecutorGetTheirOwnReplies) {
  // A burst on the connection's own worker queues frames back to back (they
  // are written as one batch); a strand and a plain two-thread io_context
  // reach the connection from outside the runtime.
  ScriptedDaemon d(script(R"({"default": {"echo": true}})"));
  auto c = client_for(d);
  constexpr int kCalls = 60;
  boost::asio::io_context pool;
  auto work = boost::asio::make_work_guard(pool);
  std::vector<std::thread> pool_threads;
  for (int i = 0; i < 2; ++i) pool_threads.emplace_back([&] { pool.run(); });
  enum class From { connection_worker, strand, plain_pool };
  for (From from : {From::connection_worker, From::strand, From::plain_pool}) {
    SCOPED_TRACE(static_cast<int>(from));
    std::vector<std::future<std::string>> replies;
    std::vector<std::shared_ptr<std::promise<std::string>>> promises;
    for (int i = 0; i < kCalls; ++i) {
      promises.push_back(std::make_shared<std::promise<std::string>>());
      replies.push_back(promises.back()->get_future());
    }
    if (from == From::connection_worker) {
      gax_async::block_on([](std::shared_ptr<DaemonClient> c,
                             std::vector<std::shared_ptr<std::promise<std::string>>> ps) -> gax_async::Task<void> {
        co_await c->reset();
        auto ok = co_await c->connect();  // opened from this worker, so the connection lives here
        if (!ok) throw std::runtime_error(ok.error());
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < kCalls; ++i) boost::asio::co_spawn(ex, checked_call(c, i, ps[i]), boost::asio::detached);
      }(c, promises));
    } else {
      auto strand = boost::asio::make_strand(pool);
      for (int i = 0; i < kCalls; ++i) {
        auto task = checked_call(c, i, promises[i]);
        if (from == From::strand)
          boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
        else
          boost::asio::co_spawn(pool, std::move(task), boost::asio::detached);
      }
    }
    for (auto& f : replies) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_EQ(f.get(), "");
    }
  }
  work.reset();
  for (auto& t : pool_threads) t.join();
  // Every frame arrived whole and readable.
  for (const auto& f : d.received()) EXPECT_TRUE(parse(f).is_object()) << f;
}

TEST_F(ClientTest, CallsFromWaitingThreadsRunOnTheirOwnLoops) {
  // A plain thread that waits on its call runs it on its own loop: the
  // connection it opens must still live on the shared runtime, which reads
  // the replies of every later caller (another thread, the same thread
  // again) and of calls made while nobody waits on the first thread's loop.
  ScriptedDaemon d(script(R"({"default": {"echo": true}})"));
  auto c = client_for(d);
  auto here = [&c](int n) {
    return gax_async::drive_here([](std::shared_ptr<DaemonClient> c, int n) -> gax_async::Task<std::string> {
      std::string method = "state.get";
      boost::json::object params;
      params["n"] = n;
      auto r = co_await c->call_structured(std::move(method), value(std::move(params)));
      co_return r ? boost::json::serialize(*r) : r.error().display();
    }(c, n));
  };
  EXPECT_EQ(here(1), R"({"n":1})");  // connects from this thread's loop
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int n = t * 100 + i;
        if (here(n) == R"({"n":)" + std::to_string(n) + "}") ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 100);
  auto r = call(c, "state.get", parse(R"({"k":2})"));  // from a worker, as before
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(here(3), R"({"n":3})");
  EXPECT_EQ(d.count_events("connect"), 1);
}

TEST_F(ClientTest, FramesFromCallingThreadsNeverCutIntoOtherWrites) {
  // Small frames leave from the calling threads themselves, large ones through
  // the connection's writer; meanwhile the daemon pings (answered by pongs),
  // and calls the client (answered through the writer). A frame cut into by
  // another would make the daemon drop the connection.
  ScriptedDaemon d(script(R"({"default": {"echo": true},
      "methods": {"noisy": {"steps": ["ping", {"call": {"method": "tools.echo", "params": {"x": 1}}},
                                      {"reply": {"result": "ok"}}]}}})"));
  auto c = client_for(d);
  c->register_handler("tools.echo", [](value p) -> Task<std::expected<value, std::string>> { co_return p; });
  auto here = [&c](std::string method, value params) {
    return gax_async::drive_here([](std::shared_ptr<DaemonClient> c, std::string m, value p) -> Task<std::string> {
      auto r = co_await c->call_structured(std::move(m), p);
      co_return r ? gax_json::write(*r) : r.error().display();
    }(c, std::move(method), std::move(params)));
  };
  const std::string large(200 << 10, 'L');
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string got, want;
        if (i % 5 == 0) {
          got = here("noisy", nullptr);
          want = R"("ok")";
        } else {
          value p = object{{"t", t}, {"i", i}, {"s", i % 7 == 0 ? large : std::string(i * 37, 's')}};
          want = gax_json::write(p);
          got = here("echo", p);
        }
        if (got != want) {
          std::lock_guard lk(mu);
          wrong.push_back(got.substr(0, 200));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_EQ(d.count_events("connect"), 1);
  EXPECT_EQ(d.count_events("disconnect"), 0);
  std::size_t replies = 0;
  for (const auto& f : d.received()) {
    auto v = parse(f);
    ASSERT_TRUE(v.is_object()) << f.substr(0, 200);
    if (!v.as_object().contains("method")) ++replies;
  }
  EXPECT_EQ(replies, 6u * 6u);  // the client answered every daemon call
}

TEST_F(ClientTest, FramesFromOtherWorkersLeaveWholeWhateverElseIsWritten) {
  // Tasks dealt out to every worker call at once: the small frames of one
  // worker leave together from that worker, large ones through the
  // connection's writer, while the daemon pings and calls the client.
  ScriptedDaemon d(script(R"({"default": {"echo": true},
      "methods": {"noisy": {"steps": ["ping", {"call": {"method": "tools.echo", "params": {"x": 1}}},
                                      {"reply": {"result": "ok"}}]}}})"));
  auto c = client_for(d);
  c->register_handler("tools.echo", [](value p) -> Task<std::expected<value, std::string>> { co_return p; });
  ASSERT_TRUE(gax_async::block_on(c->connect()));
  constexpr int kTasks = 48, kCalls = 20;
  std::vector<std::future<std::string>> outcomes;
  for (int t = 0; t < kTasks; ++t) {
    auto p = std::make_shared<std::promise<std::string>>();
    outcomes.push_back(p->get_future());
    gax_async::spawn([](std::shared_ptr<DaemonClient> c, int t,
                        std::shared_ptr<std::promise<std::string>> p) -> gax_async::Task<void> {
      const std::string large(100 << 10, 'L');
      for (int i = 0; i < kCalls; ++i) {
        std::string got, want;
        if (i % 7 == 3) {
          auto r = co_await c->call("noisy", nullptr);
          got = r ? gax_json::write(*r) : r.error();
          want = R"("ok")";
        } else {
          value params = object{{"t", t}, {"i", i}, {"s", i % 5 == 0 ? large : std::string(i * 13, 's')}};
          auto r = co_await c->call("echo", params);
          got = r ? gax_json::write(*r) : r.error();
          want = gax_json::write(params);
        }
        if (got != want) {
          p->set_value("call " + std::to_string(i) + ": " + got.substr(0, 200));
          co_return;
        }
      }
      p->set_value("");
    }(c, t, p));
  }
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
  }
  EXPECT_EQ(d.count_events("connect"), 1);
  EXPECT_EQ(d.count_events("disconnect"), 0);
  std::size_t answered = 0;
  for (const auto& f : d.received()) {
    auto v = parse(f);
    ASSERT_TRUE(v.is_object()) << f.substr(0, 200);
    if (!v.as_object().contains("method")) ++answered;
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kTasks) * 3u);  // the client answered every daemon call
}

// --- reliability -----------------------------------------------------------------------------

TEST_F(ClientTest, DropMidCallFailsWaitersAndNextCallReconnects) {
  ScriptedDaemon d(script(R"({"methods": {"slow": {"never": true}, "drop": {"delay": 0.3, "drop": true},
                                          "ok": {"result": "fine"}}})"));
  auto c = client_for(d);
  std::vector<std::future<std::string>> waiting;
  for (const char* m : {"slow", "slow", "drop"})
    waiting.push_back(std::async(std::launch::async, [c, m] { return fail_text(call(c, m)); }));
  EXPECT_EQ(waiting[0].get(), "rpc channel closed for slow");
  EXPECT_EQ(waiting[1].get(), "rpc channel closed for slow");
  EXPECT_EQ(waiting[2].get(), "rpc channel closed for drop");
  auto r = call(c, "ok");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(r->as_string(), "fine");
  EXPECT_EQ(d.count_events("connect"), 2);
  // Ids continue from the counter across connections.
  EXPECT_EQ(d.received("ok").size(), 1u);
  EXPECT_EQ(parse(d.received("ok")[0]).at("id").as_int64(), 6);
}

TEST_F(ClientTest, SilentDaemonHitsIdleTimeoutAndProgressKeepsCallAlive) {
  ::setenv("GAX_DAEMON_TIMEOUT", "1", 1);
  ScriptedDaemon d(script(R"({"methods": {"hang": {"never": true},
      "long": {"progress": {"count": 5, "interval": 0.5}, "result": "done"},
      "other_id": {"steps": [{"sleep": 0.6}, {"progress": {"id": 99}}, {"sleep": 0.6},
                             {"reply": {"result": "late"}}]}}})"));
  auto c = client_for(d);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fail_text(call(c, "hang")), "daemon read timeout on hang after 1s of silence");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // never early
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // 2.5 s in total, never more than 0.5 s of silence.
  auto r = call(c, "long");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(r->as_string(), "done");
  // Progress naming another call does not keep this one alive.
  EXPECT_EQ(fail_text(call(c, "other_id")), "daemon read timeout on other_id after 1s of silence");
  // The connection survives timeouts; a late reply is dropped.
  EXPECT_EQ(d.count_events("connect"), 1);
}

TEST_F(ClientTest, ResetFailsWaitersAndIsHarmlessWhenIdle) {
  ScriptedDaemon d(script(R"({"methods": {"slow": {"never": true}, "ok": {"result": 1}}})"));
  auto c = client_for(d);
  gax_async::block_on(c->reset());  // never connected
  gax_async::block_on(c->reset());
  auto waiting = std::async(std::launch::async, [c] { return fail_text(call(c, "slow")); });
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.received("slow").empty(); }));
  gax_async::block_on(c->reset());
  EXPECT_EQ(waiting.get(), "rpc channel closed for slow");
  EXPECT_FALSE(c->connected());
  ASSERT_TRUE(call(c, "ok"));
  EXPECT_EQ(d.count_events("connect"), 2);
}

// --- daemon-to-client traffic ------------------------------------------------------------------

TEST_F(ClientTest, DaemonRequestsAreAnsweredByTheirHandlers) {
  ScriptedDaemon d(script(R"({"methods": {"trigger": {"steps": [
      {"call": {"method": "tools.execute", "params": {"n": 1}}},
      {"call": {"method": "tools.fail", "params": null}},
      {"call": {"method": "tools.terminal", "params": null}},
      {"call": {"method": "tools.throws", "params": null}},
      {"call": {"method": "unknown.method", "params": null}},
      {"send_raw": "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"method\":\"infer.progress\"}"},
      {"sleep": 0.2},
      {"reply": {"result": "ok"}}]}}})"));
  auto c = client_for(d);
  c->register_handler("tools.execute", [](value p) -> Task<std::expected<value, std::string>> {
    co_return value(object{{"seen", p}, {"a", 1}});
  });
  c->register_handler("tools.fail",
                      [](value) -> Task<std::expected<value, std::string>> { co_return std::unexpected("bad input"); });
  c->register_typed_handler("tools.terminal", [](value) -> Task<RequestResult> {
    co_return RequestResult(std::unexpect, ServerRequestFailure{"stop", true});
  });
  c->register_handler("tools.throws", [](value) -> Task<std::expected<value, std::string>> {
    throw std::runtime_error("handler blew up");
    co_return value(nullptr);
  });
  ASSERT_TRUE(call(c, "trigger"));
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return s.received().size() >= 7; }));
  std::map<std::string, std::string> by_id;  // reply text by id text
  for (const auto& f : d.received()) {
    auto v = parse(f).as_object();
    if (!v.contains("method")) by_id[boost::json::serialize(v.at("id"))] = f;
  }
  EXPECT_EQ(by_id["1000"], R"({"id":1000,"jsonrpc":"2.0","result":{"a":1,"seen":{"n":1}}})");
  EXPECT_EQ(by_id["1001"], R"({"error":{"code":-32000,"message":"bad input"},"id":1001,"jsonrpc":"2.0"})");
  EXPECT_EQ(by_id["1002"],
            R"({"error":{"code":-32000,"data":{"terminal":true},"message":"stop"},"id":1002,"jsonrpc":"2.0"})");
  EXPECT_EQ(by_id["1003"], R"({"error":{"code":-32000,"message":"handler blew up"},"id":1003,"jsonrpc":"2.0"})");
  EXPECT_EQ(
      by_id["1004"],
      R"({"error":{"code":-32601,"message":"no handler registered on FFI client for `unknown.method`"},"id":1004,"jsonrpc":"2.0"})");
  // A request whose id is a text is answered with the same text.
  EXPECT_EQ(
      by_id["\"abc\""],
      R"({"error":{"code":-32601,"message":"no handler registered on FFI client for `infer.progress`"},"id":"abc","jsonrpc":"2.0"})");
}

TEST_F(ClientTest, NotificationsReachHandlersAndSurviveFailuresAndReset) {
  ScriptedDaemon d(script(R"({"methods": {"trigger": {"steps": [
      {"notify": {"method": "voice.event", "params": {"k": 1}}},
      {"notify": {"method": "boom", "params": null}},
      {"notify": {"method": "voice.event", "params": {"k": 2}}},
      {"notify": {"method": "nobody.listens", "params": 1}},
      {"reply": {"result": "ok"}}]}}})"));
  auto c = client_for(d);
  std::mutex mu;
  std::vector<std::string> seen;
  c->register_notification_handler("voice.event", [&](value p) {
    std::lock_guard lk(mu);
    seen.push_back("old:" + boost::json::serialize(p));
  });
  // Replacing a handler: the new one serves.
  c->register_notification_handler("voice.event", [&](value p) {
    std::lock_guard lk(mu);
    seen.push_back(boost::json::serialize(p));
  });
  c->register_notification_handler("boom", [](value) { throw std::runtime_error("x"); });
  ASSERT_TRUE(call(c, "trigger"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"k":1})", R"({"k":2})"}));
    seen.clear();
  }
  gax_async::block_on(c->reset());
  ASSERT_TRUE(call(c, "trigger"));  // handlers serve the next connection too
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ClientTest, FramesNamingNoWaitingCallAreSkippedAndAnUnreadableRequestIsAnswered) {
  ::setenv("GAX_DAEMON_TIMEOUT", "20", 1);
  ScriptedDaemon d(script(R"({"methods": {
      "noisy": {"steps": [{"send_raw": "42"}, {"send_raw": "not json"}, {"send_raw": ""}, "binary",
                          {"send_raw": "{\"id\":77,\"id\":77,\"result\":0}"},
                          {"send_raw": "{\"id\":\"3\",\"result\":0}"}, {"send_raw": "{}"},
                          {"send_raw": "{\"id\":3.0,\"result\":0}"},
                          {"reply_raw": "{\"id\":$id,\"method\":\"host.x\",\"params\":[}"},
                          {"reply": {"result": "real"}}]}}})"));
  auto c = client_for(d);
  auto r = call(c, "noisy");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(r->as_string(), "real");
  // The unreadable daemon request, whose id is the call's own, was answered at once as one.
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.client_replies().empty(); }));
  const auto replies = d.client_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("id"), value(3));
  EXPECT_EQ(replies[0].at("error").at("code"), value(kUnreadableReplyCode));
  EXPECT_EQ(replies[0].at("error").at("message"),
            value("request could not be read: expected value at line 1 column 37"));
}

// A reply the reader cannot take even from its mended text fails its own call as soon as it
// comes, with the method named; the connection goes on serving.
TEST_F(ClientTest, AReplyThatCannotBeReadFailsItsCallAtOnce) {
  ::setenv("GAX_DAEMON_TIMEOUT", "120", 1);
  struct Case {
    const char* method;
    const char* frame;  // $id: the call's id
    const char* why;
  } cases[] = {
      {"bad_error", R"({"id":$id,"jsonrpc":"2.0","error":{"code":1}})", "missing field `message`"},
      {"broken", R"({"result":[1,},"id":$id})", "expected value"},
      {"bad_escape", R"({"id":$id,"result":"\u12"})", "invalid escape"},
      {"mended_then_broken", R"({"id":$id,"result":{"v":"a\ud800"})", "EOF while parsing an object"},
  };
  boost::json::object methods;
  for (const auto& k : cases) methods[k.method] = object{{"steps", boost::json::array{object{{"reply_raw", k.frame}}}}};
  methods["ok"] = object{{"result", 1}};
  ScriptedDaemon d(object{{"methods", methods}});
  auto c = client_for(d);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    const auto t0 = std::chrono::steady_clock::now();
    auto e = call(c, k.method);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    ASSERT_FALSE(e);
    ASSERT_TRUE(e.error().is_rpc()) << fail_text(e);
    EXPECT_EQ(e.error().rpc_error().code, kUnreadableReplyCode);
    const std::string& m = e.error().rpc_error().message;
    EXPECT_TRUE(m.starts_with("daemon reply to " + std::string(k.method) + " could not be read: ")) << m;
    EXPECT_NE(m.find(k.why), std::string::npos) << m;
  }
  EXPECT_TRUE(call(c, "ok"));
  EXPECT_EQ(d.count_events("connect"), 1);
}

// A frame that cannot be read fails only a call it certainly answers: beside a held call (3), the
// frame of a call (4) fails that call or is dropped, and the held call is answered as the daemon
// answers it. Nothing of the frame reaches the call's error.
TEST_F(ClientTest, AnUnreadableFrameFailsOnlyTheCallItCertainlyAnswers) {
  ::setenv("GAX_DAEMON_TIMEOUT", "120", 1);
  struct Case {
    const char* frame;
    bool fails_own;  // else dropped, and the call takes the reply after it
  } cases[] = {
      {R"({"id":4,"jsonrpc":"2.0","result":"sk-live-1"b","id":3})", true},
      {R"({"jsonrpc":"2.0","result":"sk-live-1" "id":3,"x":"y"})", false},
      // Its own id first, the held call's after a string: the writer names each member once, so
      // that one is text inside the string.
      {R"({"id":4,"jsonrpc":"2.0","result":"sk-live-1","id":3})", true},
      {R"({"id":4,"jsonrpc":"2.0","n":1,"id":3,"result":"sk-live-1"})", false},
      {R"({"jsonrpc":"2.0","result":"sk-live-1","id":3)", false},
      {R"({"jsonrpc":"2.0","result":{"id":3,"s":"\"id\":3"},"x":"\"id\":3","id":4,"y":"\u12"})", true},
      // Broken after a string that may hold raw quotes: the break may be text inside it.
      {R"({"jsonrpc":"2.0","result":{"value":"sk-live-1","n":[1,}},"id":4})", false},
      {R"({"jsonrpc":"2.0","result":[1,},"value":"sk-live-1","id":4})", true},
      {R"({"jsonrpc":"2.0","result":{"a":1,},"note":"sk-live-1" tall, "id":3, so","id":4})", false},
      {R"({"id":4,"jsonrpc":"2.0","result":{"a":1,},"note":"sk-live-1" tall, so"})", true},
      // "id":3 may be text inside "result", which may hold raw quotes up to the first break.
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":"sk-live-1"w","id":4})", false},
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":"sk-live-1"],"id":4})", false},
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":[1,],"z":"sk-live-1"v","id":4})", false},
      {R"({"id":4,"jsonrpc":"2.0","result":{"x":"sk-live-1)", true},  // cut short, its id first
      // Each member order: the system's sorted one, "jsonrpc" first (the protocol's constant holds
      // no raw quote), "id" last; one raw quote, a backslash, a cut inside or outside a string.
      {R"({"id":4,"jsonrpc":"2.0","result":"he said "sk-live-1" to me"})", true},
      {R"({"jsonrpc":"2.0","id":4,"result":"he said "sk-live-1" to me"})", true},
      {R"({"jsonrpc":"2.0","result":"he said "sk-live-1" to me","id":4})", false},
      {R"({"error":{"code":1,"message":"he said "sk-live-1""},"id":4,"jsonrpc":"2.0"})", false},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"he said "sk-live-1""}})", true},
      {R"({"jsonrpc":"2.0","id":4,"result":{"q":"sk-live-1" tall","n":1}})", true},
      {R"({"jsonrpc":"2.0","id":4,"result":"C:\sk-live-1"})", true},  // a bad escape
      {R"({"jsonrpc":"2.0","result":"C:\sk-live-1","id":4})", true},
      {R"({"error":{"code":1,"message":"C:\sk-live-1"},"id":4,"jsonrpc":"2.0"})", true},
      {R"({"jsonrpc":"2.0","id":4,"result":"sk-live-1 C:\"})", true},  // the closing quote escaped
      {R"({"jsonrpc":"2.0","result":"sk-live-1 C:\","id":4})", false},
      {R"({"jsonrpc":"2.0","id":4,"result":{"x":"sk-live-1)", true},
      {R"({"jsonrpc":"2.0","id":4,"result":{"x":"sk-live-1","n":1,)", true},
      {R"({"jsonrpc":"2.0","id":4,"result":{"x":"sk-live-1","n":1 )", true},
      // Cut short outside any string: the held call's id after a string that may run past the cut.
      {R"({"error":{"code":-32000,"message":"sk-live-1 said: "},"id":3,"result":{"ok":true,"n":1,)", false},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"sk-live-1 said: "},"id":3,"result":{"ok":1)", false},
      {R"({"jsonrpc":"2.0","error":{"message":"sk-live-1 said: "},"id":3,"result":{"ok":true,"n":1 )", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.frame);
    boost::json::array steps{object{{"send_raw", k.frame}}, object{{"reply", object{{"id", 3}, {"result", "held"}}}},
                             object{{"reply", object{{"result", "own"}}}}};
    ScriptedDaemon d(object{{"methods", object{{"hold", object{{"never", true}}}, {"bad", object{{"steps", steps}}}}}});
    auto c = client_for(d);
    ASSERT_EQ(c->peek_next_id(), 3u);
    auto held = std::async(std::launch::async, [&] { return call(c, "hold"); });
    ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.received("hold").empty(); }));
    const auto dropped = daemon_frames_dropped();
    auto own = call(c, "bad");
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto h = held.get();
    ASSERT_TRUE(h) << fail_text(h);
    EXPECT_EQ(*h, value("held"));
    if (k.fails_own) {
      ASSERT_FALSE(own);
      ASSERT_TRUE(own.error().is_rpc()) << fail_text(own);
      EXPECT_EQ(own.error().rpc_error().code, kUnreadableReplyCode);
      EXPECT_TRUE(own.error().rpc_error().message.starts_with("daemon reply to bad could not be read: "))
          << fail_text(own);
      EXPECT_EQ(fail_text(own).find("sk-live"), std::string::npos) << fail_text(own);
      EXPECT_EQ(daemon_frames_dropped(), dropped);
    } else {
      ASSERT_TRUE(own) << fail_text(own);
      EXPECT_EQ(*own, value("own"));
      EXPECT_EQ(daemon_frames_dropped(), dropped + 1);
    }
  }
}

// The daemon's requests that cannot be read are answered at once where their id is certain, and
// left alone otherwise; none of them touches the held call whose number one of them carries.
TEST_F(ClientTest, AnUnreadableDaemonRequestIsAnsweredOnlyWhenItsIdIsCertain) {
  ::setenv("GAX_DAEMON_TIMEOUT", "120", 1);
  boost::json::array steps;
  for (const char* f :
       {R"({"id":2004,"jsonrpc":"2.0","method":"host.ask","params":{"x":"a"b"}})",
        R"({"jsonrpc":"2.0","method":"host.ask","params":{"x":"a"b"},"id":2005})",
        R"({"jsonrpc":"2.0","method":"host.ask","params":[1,],"id":2006})",
        R"({"id":2007,"method":"host.ask","params":[},"id":2008})", R"({"id":3,"method":"host.ask","params":[})",
        R"({"jsonrpc":"2.0","method":"host.ask","params":{"a":1,},"n":"5" tall, "id":2009, so","id":2010})",
        R"({"jsonrpc":"2.0","method":"host.ask","n":"x","id":2011,"y":"z"w","id":2013})",
        R"({"id":2012,"jsonrpc":"2.0","method":"host.ask","params":{"x":"ab)",  // cut short, its id first
        // Each member order, one fault: "jsonrpc" first is as certain as the id first.
        R"({"jsonrpc":"2.0","id":2020,"method":"host.ask","params":{"q":"he said "hi""}})",
        R"({"jsonrpc":"2.0","id":2021,"method":"host.ask","params":{"q":"C:\"}})",
        R"({"jsonrpc":"2.0","id":2022,"method":"host.ask","params":{"q":"a","n":1,)",
        R"({"jsonrpc":"2.0","id":2023,"method":"host.ask","params":{"q":"ab)",
        R"({"jsonrpc":"2.0","method":"host.ask","params":{"q":"he said "hi""},"id":2024})",
        R"({"jsonrpc":"2.0","method":"host.ask","params":{"q":"C:\q"},"id":2025})",
        R"({"id":2026,"jsonrpc":"2.0","method":"host.ask","params":{"q":"C:\q"}})",
        // A method after a string that may hold it, a reply's result past it.
        R"({"id":2027,"x":"s","method":"m","y":"he said "hi","result":1})",
        // Readable, and last: once its answer is in, every earlier one is.
        R"({"id":2999,"jsonrpc":"2.0","method":"host.ask","params":{}})"})
    steps.push_back(object{{"send_raw", f}});
  steps.push_back(object{{"reply", object{{"id", 3}, {"result", "held"}}}});
  steps.push_back(object{{"reply", object{{"result", "own"}}}});
  ScriptedDaemon d(object{{"methods", object{{"hold", object{{"never", true}}}, {"bad", object{{"steps", steps}}}}}});
  auto c = client_for(d);
  ASSERT_EQ(c->peek_next_id(), 3u);
  auto held = std::async(std::launch::async, [&] { return call(c, "hold"); });
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.received("hold").empty(); }));
  auto own = call(c, "bad");
  ASSERT_TRUE(own) << fail_text(own);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto h = held.get();
  ASSERT_TRUE(h) << fail_text(h);
  EXPECT_EQ(*h, value("held"));
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) {
    for (const auto& r : s.client_replies())
      if (r.at("id") == value(2999)) return true;
    return false;
  }));
  std::map<std::int64_t, std::int64_t> codes;
  for (const auto& r : d.client_replies()) codes[r.at("id").as_int64()] = r.at("error").at("code").as_int64();
  // 2006's params are broken after the method's string, which may hold the rest as text; 2008
  // stands after that string, beside 2007 before it.
  EXPECT_EQ(codes, (std::map<std::int64_t, std::int64_t>{{3, kUnreadableReplyCode},
                                                         {2004, kUnreadableReplyCode},
                                                         {2007, kUnreadableReplyCode},
                                                         {2012, kUnreadableReplyCode},
                                                         {2020, kUnreadableReplyCode},
                                                         {2021, kUnreadableReplyCode},
                                                         {2022, kUnreadableReplyCode},
                                                         {2023, kUnreadableReplyCode},
                                                         {2025, kUnreadableReplyCode},
                                                         {2026, kUnreadableReplyCode},
                                                         {2999, -32601}}));
}

// A reply past the client's bound fails the call it answers, saying how large it was and what the
// bound is; it is read past, never kept, so a held call on the same connection is answered after
// it. Its id is found wherever it stands, the last member here. A reply at the bound is read.
TEST_F(ClientTest, AReplyPastTheLimitFailsOnlyItsOwnCall) {
  ::setenv("GAX_DAEMON_TIMEOUT", "120", 1);
  struct Restore {
    ~Restore() { set_link_limits(LinkLimits{}); }
  } restore;
  const std::string head = R"({"jsonrpc":"2.0","result":")", tail = R"(","id":4})";
  // A bound below the reader's 64 KiB buffer, where a reply may be there whole, and one past it,
  // where a reply is read past in pieces.
  std::size_t kLimit = 0;
  for (const auto& [limit, delta] :
       {std::pair{1000UL, -1L}, {1000UL, 0L}, {1000UL, 1L}, {200000UL, -1L}, {200000UL, 0L}, {200000UL, 1L}}) {
    SCOPED_TRACE(std::to_string(limit) + std::to_string(delta));
    kLimit = limit;
    LinkLimits limits;
    limits.max_reply_bytes = kLimit;
    set_link_limits(limits);
    const std::size_t size = kLimit + delta;
    const std::string body(size - head.size() - tail.size(), 'x');
    boost::json::array steps{object{{"send_raw", head + body + tail}},
                             object{{"reply", object{{"id", 3}, {"result", "held"}}}}};
    ScriptedDaemon d(object{{"methods", object{{"hold", object{{"never", true}}}, {"big", object{{"steps", steps}}}}}});
    auto c = client_for(d);
    ASSERT_EQ(c->peek_next_id(), 3u);
    auto held = std::async(std::launch::async, [&] { return call(c, "hold"); });
    ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return !s.received("hold").empty(); }));
    auto big = call(c, "big");
    if (delta <= 0) {
      ASSERT_TRUE(big) << fail_text(big);
      EXPECT_EQ(big->as_string().size(), body.size());
    } else {
      EXPECT_EQ(fail_text(big), "daemon reply to big is " + std::to_string(size) +
                                    " bytes, past the client's limit of " + std::to_string(kLimit) +
                                    " bytes; it was read past and dropped");
    }
    ASSERT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto h = held.get();
    ASSERT_TRUE(h) << fail_text(h);
    EXPECT_EQ(*h, value("held"));
    EXPECT_EQ(d.count_events("connect"), 1);
  }
  // One whose call is not certain is dropped, counted, and the call takes the reply after it.
  boost::json::array steps{object{{"send_raw", head + std::string(kLimit, 'x') + R"("})"}},
                           object{{"reply", object{{"result", "after"}}}}};
  ScriptedDaemon d(object{{"methods", object{{"big", object{{"steps", steps}}}}}});
  auto c = client_for(d);
  const auto dropped = daemon_frames_dropped();
  auto big = call(c, "big");
  ASSERT_TRUE(big) << fail_text(big);
  EXPECT_EQ(*big, value("after"));
  EXPECT_EQ(daemon_frames_dropped(), dropped + 1);
}

// The daemon relays outside text: its lone surrogate escapes and bytes that are not UTF-8 read as
// U+FFFD in results, error messages and notifications; a call that takes no mended text refuses it.
TEST_F(ClientTest, TextThatIsNotUnicodeReadsAsReplacementCharacters) {
  ::setenv("GAX_DAEMON_TIMEOUT", "120", 1);
  const std::string r = "\xEF\xBF\xBD";
  const auto hex = [](std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) (out += kHex[b >> 4]) += kHex[b & 15];
    return out;
  };
  struct Case {
    const char* method;
    object step;
    std::string result;  // the result's "v", as read
  } cases[] = {
      {"lead", object{{"reply_raw", R"({"id":$id,"result":{"v":"a\ud800b"}})"}}, "a" + r + "b"},
      {"trail", object{{"reply_raw", R"({"id":$id,"result":{"v":"\udc00"}})"}}, r},
      {"reversed", object{{"reply_raw", R"({"id":$id,"result":{"v":"\udc00\ud800"}})"}}, r + r},
      {"pair", object{{"reply_raw", R"({"id":$id,"result":{"v":"\ud83d\ude00"}})"}}, "\xF0\x9F\x98\x80"},
      {"bytes", object{{"reply_raw_bytes", hex("{\"id\":$id,\"result\":{\"v\":\"a\xFF\xC3\"}}")}}, "a" + r + r},
  };
  boost::json::object methods;
  for (const auto& k : cases) methods[k.method] = object{{"steps", boost::json::array{k.step}}};
  methods["key"] = object{{"steps", boost::json::array{object{{"reply_raw", R"({"id":$id,"result":{"\ud800":1}})"}}}}};
  methods["err"] = object{{"steps", boost::json::array{
                                        object{{"send_raw", R"({"method":"seen","params":{"v":"x\udfff"}})"}},
                                        object{{"reply_raw", R"({"id":$id,"error":{"code":5,"message":"m\ud800"}})"}},
                                    }}};
  ScriptedDaemon d(object{{"methods", methods}});
  auto c = client_for(d);
  std::mutex mu;
  std::vector<std::string> seen;
  c->register_notification_handler("seen", [&](value p) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(p.at("v").as_string()));
  });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    auto got = call(c, k.method);
    ASSERT_TRUE(got) << fail_text(got);
    EXPECT_EQ(got->at("v").as_string(), k.result);
    // Only a reply whose text was mended is refused where mended text is not taken.
    auto exact = gax_async::block_on(c->call_structured(k.method, nullptr, MendedReply::refuse));
    if (std::string_view(k.method) == "pair") {
      EXPECT_TRUE(exact) << fail_text(exact);
    } else {
      ASSERT_FALSE(exact);
      ASSERT_TRUE(exact.error().is_rpc());
      EXPECT_EQ(exact.error().rpc_error().code, kUnreadableReplyCode);
      EXPECT_TRUE(exact.error().rpc_error().message.starts_with("daemon reply to " + std::string(k.method) +
                                                                " could not be read: its result holds"))
          << fail_text(exact);
    }
  }
  auto key = call(c, "key");
  ASSERT_TRUE(key) << fail_text(key);
  EXPECT_EQ(key->as_object().begin()->key(), r);
  // An error reply is the daemon's word either way: its message is text, read mended.
  for (auto mended : {MendedReply::accept, MendedReply::refuse}) {
    auto e = gax_async::block_on(c->call_structured("err", nullptr, mended));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "5 m" + r);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"x" + r, "x" + r}));
  EXPECT_EQ(d.count_events("connect"), 1);
}

// --- handshake --------------------------------------------------------------------------------

TEST_F(ClientTest, HandshakeFailuresTearDownAndTheNextCallRetries) {
  struct Case {
    const char* handshake;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"mode": "error", "code": -32600, "message": "old"})",
       "server.handshake rejected by daemon: -32600 old; this client requires wire protocol v3 — update/restart the "
       "daemon"},
      {R"({"mode": "close"})", "daemon closed during server.handshake"},
      {R"({"result": {"protocol_version": 4}})",
       "gax daemon protocol mismatch: this client (gax-runtime 0.57.0-nightly.20261009) speaks wire protocol v3, but "
       "gax-server unknown speaks v4. They are incompatible — upgrade whichever is behind so both match."},
      {R"({"result": {"protocol_version": 3.0}})",
       "server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v3 — "
       "update/restart the daemon"},
  };
  for (const auto& k : cases) {
    // The first connection gets the faulty handshake; the second a good one.
    value s = object{
        {"handshake", parse(k.handshake)},
        {"methods", object{{"m", object{{"result", 1}}}}},
        {"connections", boost::json::array{object{}, parse(R"({"handshake": {"mode": "reply", "result": null}})")}}};
    ScriptedDaemon d(s);
    auto c = client_for(d);
    EXPECT_EQ(fail_text(call(c, "m")), k.expected) << k.handshake;
    EXPECT_FALSE(c->connected());
    EXPECT_TRUE(d.received("m").empty());
    auto again = call(c, "m");  // the next call opens a new connection
    EXPECT_TRUE(again) << fail_text(again);
  }
}

TEST_F(ClientTest, HandshakeRequiresCapabilitiesAndTimesOut) {
  ScriptedDaemon d(script(R"({"handshake": {"result": {"protocol_version": 3, "negotiated_capabilities": ["b", 7]}},
                               "connections": [{}, {"handshake": {"mode": "never"}}]})"));
  auto c = DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {"a", "b"},
                               gax_daemon_client::testing::test_env());
  EXPECT_EQ(gax_async::block_on(c->connect()).error(),
            "server.handshake reply did not negotiate required capability 'a'");
  EXPECT_EQ(handshake_deadline(), std::chrono::seconds(10));
  set_handshake_deadline_for_testing(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto r = gax_async::block_on(c->connect());
  auto waited = std::chrono::steady_clock::now() - t0;
  set_handshake_deadline_for_testing(std::nullopt);
  EXPECT_EQ(r.error(), "server.handshake timed out after 200ms; refusing to use an unnegotiated daemon connection");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(deadline_text(std::chrono::seconds(10)), "10s");
}

TEST_F(ClientTest, ConnectFailuresNameTheUrl) {
  // A port nobody listens on.
  ScriptedDaemon d;
  std::string url = d.url();
  d.stop();
  auto c = DaemonClient::build(url, std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  auto r = call(c, "m");
  EXPECT_TRUE(fail_text(r).starts_with("connect daemon at " + url + ": ")) << fail_text(r);
  auto empty = DaemonClient::build("", std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  EXPECT_TRUE(fail_text(call(empty, "m")).starts_with("connect daemon at : ")) << fail_text(call(empty, "m"));
}

TEST_F(ClientTest, UserInfoInTheUrlIsNeverShown) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://alice:s3cret@127.0.0.1:9/p?q=1#f", "ws://***@127.0.0.1:9/p?q=1#f"},
      {"wss://token@h", "wss://***@h"},
      {"ws://u:p@x@h:1/", "ws://***@h:1/"},
      {"ws://h:1/path@x", "ws://h:1/path@x"},
      {"ws://[::1]:9/x", "ws://[::1]:9/x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;

  ScriptedDaemon d;
  std::string rest = d.url().substr(std::string_view("ws://").size());
  d.stop();  // a port nobody listens on
  auto r = call(DaemonClient::build("ws://alice:s3cret@" + rest, std::nullopt, std::nullopt, false, {},
                                    gax_daemon_client::testing::test_env()),
                "m");
  EXPECT_TRUE(fail_text(r).starts_with("connect daemon at ws://***@" + rest + ": ")) << fail_text(r);
  EXPECT_EQ(fail_text(r).find("s3cret"), std::string::npos);
  auto remote = DaemonClient::build("ws://bob:pw@192.0.2.1:9100", "secret", std::nullopt, false, {},
                                    gax_daemon_client::testing::test_env());
  EXPECT_EQ(fail_text(call(remote, "m")),
            "refusing to send daemon credentials over unencrypted ws://***@192.0.2.1:9100; use a wss:// URL or a "
            "loopback daemon address");
}

// --- authentication ---------------------------------------------------------------------------

TEST_F(ClientTest, ClientTokenAuthenticatesFirstWithMemoryNamespace) {
  ::setenv("GAX_AUTH_TOKEN", "  tok-1 \n", 1);
  set_memory_namespace(" team-a ", gax_daemon_client::testing::test_env_ref());
  ScriptedDaemon d(
      script(R"({"auth": {"mode": "tokens", "accept_tokens": ["tok-1"]}, "methods": {"m": {"result": 1}}})"));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));
  set_memory_namespace(std::nullopt, gax_daemon_client::testing::test_env_ref());
  auto frames = d.received();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(
      frames[0],
      R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"memory_namespace":"team-a","token":"tok-1"}})");
  EXPECT_EQ(parse(frames[1]).at("method"), "server.handshake");
}

TEST_F(ClientTest, AgentIdentityAndNamespaceComeFromTheEnvironmentTheClientWasGiven) {
  // The process environment holds none of them (no_credentials): only the client's own lookup does.
  auto env = std::make_shared<const gax_home::MapEnv>(std::map<std::string, std::string>{
      {"GAX_AGENT_ID", "a9"}, {"GAX_AGENT_TOKEN", "tk"}, {"GAX_MEMORY_NAMESPACE", "envns"}});
  ScriptedDaemon d(script(R"({"auth": {"result": {"ok": true, "agent_id": "a9"}}, "methods": {"m": {"result": 1}}})"));
  auto c = DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, env);
  ASSERT_TRUE(call(c, "m"));
  EXPECT_EQ(
      d.received("session.auth")[0],
      R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"agent_id":"a9","memory_namespace":"envns","token":"tk"}})");
}

TEST_F(ClientTest, TokenRejectionsAndTheRotationReRead) {
  write_token("auth-token", "old\n");
  const auto path = (token_dir() / "auth-token").string();
  {
    // "Token Mismatch": the file is rotated while the daemon refuses; the re-read sends the new token with id 1.
    value s = object{
        {"auth",
         object{{"mode", "tokens"},
                {"accept_tokens", boost::json::array{"new"}},
                {"message", "Token Mismatch"},
                {"before_reply", boost::json::array{object{{"write_file", object{{"path", path}, {"text", "new"}}}}}}}},
        {"methods", object{{"m", object{{"result", 1}}}}}};
    ScriptedDaemon d(s);
    ASSERT_TRUE(call(client_for(d), "m"));
    auto auths = d.received("session.auth");
    ASSERT_EQ(auths.size(), 2u);
    EXPECT_EQ(auths[1], R"({"id":1,"jsonrpc":"2.0","method":"session.auth","params":{"token":"new"}})");
  }
  {
    // Same token after the re-read: a true failure, and no second frame.
    ScriptedDaemon d(script(R"({"auth": {"mode": "reject", "message": "token mismatch"}})"));
    auto r = call(client_for(d), "m");
    EXPECT_TRUE(
        fail_text(r).starts_with("session.auth rejected by daemon: token mismatch (re-read returned same token"))
        << fail_text(r);
    EXPECT_TRUE(transport_proves_daemon_refusal(fail_text(r)));
    EXPECT_EQ(d.received("session.auth").size(), 1u);
  }
  {
    ScriptedDaemon d(script(R"({"auth": {"mode": "reject", "message": "revoked"}})"));
    EXPECT_EQ(fail_text(call(client_for(d), "m")), "session.auth rejected by daemon: revoked");
    EXPECT_TRUE(d.received("server.handshake").empty());
  }
}

TEST_F(ClientTest, AuthSkipsNoiseButRefusesAnUnreadableReply) {
  ::setenv("GAX_AUTH_TOKEN", "t", 1);
  {
    ScriptedDaemon d(script(R"({"auth": {"before_reply": ["ping", "binary",
        {"notify": {"method": "voice.event", "params": 1}}, {"send_raw": "{\"id\":7,\"result\":1}"}]},
        "methods": {"m": {"result": 1}}})"));
    auto r = call(client_for(d), "m");
    ASSERT_TRUE(r) << fail_text(r);
  }
  {
    ScriptedDaemon d(script(R"({"auth": {"before_reply": [{"send_raw": "{oops"}]}})"));
    auto r = call(client_for(d), "m");
    EXPECT_TRUE(fail_text(r).starts_with("recv session.auth response: unreadable reply")) << fail_text(r);
    EXPECT_TRUE(d.received("server.handshake").empty());
  }
  {
    ::setenv("GAX_DAEMON_TIMEOUT", "1", 1);
    ScriptedDaemon d(script(R"({"auth": {"mode": "never"}})"));
    EXPECT_EQ(fail_text(call(client_for(d), "m")), "session.auth timed out after 1s");
  }
  {
    ScriptedDaemon d(script(R"({"auth": {"mode": "close"}})"));
    EXPECT_EQ(fail_text(call(client_for(d), "m")), "daemon closed during session.auth");
  }
}

TEST_F(ClientTest, ExplicitAndHostTokensAndAgentIdentity) {
  set_memory_namespace("ns", gax_daemon_client::testing::test_env_ref());
  {
    ScriptedDaemon d(script(R"({"auth": {"mode": "reject", "message": "nope"}})"));
    auto c = DaemonClient::build(d.url(), "xt", std::nullopt, true, {}, gax_daemon_client::testing::test_env());
    EXPECT_EQ(fail_text(call(c, "m")), "session.auth rejected by daemon for the explicitly supplied token: nope");
    // Only the explicit-token path honours the host flag, and never sends a namespace.
    EXPECT_EQ(d.received("session.auth")[0],
              R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"host_token":"xt"}})");
  }
  {
    ScriptedDaemon d(script(R"({"auth": {"result": {"ok": true, "agent_id": "a1", "work_context": {"w": 1}}},
                                "connections": [{}, {"auth": {"result": {"ok": true, "agent_id": "a1", "work_context": {"w": 2}}}}],
                                "methods": {"m": {"result": 1}}})"));
    auto c = client_for(d);
    c->set_agent(AgentIdentity{"a1", "secret"});
    ASSERT_TRUE(call(c, "m"));
    EXPECT_EQ(
        d.received("session.auth")[0],
        R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"agent_id":"a1","memory_namespace":"ns","token":"secret"}})");
    EXPECT_EQ(gax_json::write(*c->pinned_work_context()), R"({"w":1})");
    gax_async::block_on(c->reset());
    EXPECT_EQ(
        fail_text(call(c, "m")),
        "authenticated work context changed; start a new supervised session instead of retargeting existing work");
  }
  {
    ScriptedDaemon d(script(R"({"auth": {"mode": "reject", "message": "who"}})"));
    auto c = client_for(d);
    c->set_agent(AgentIdentity{"a1", "secret"});
    auto text = fail_text(call(c, "m"));
    EXPECT_EQ(text, "session.auth agent attach rejected for agent_id `a1`: who");
    EXPECT_FALSE(transport_proves_daemon_refusal(text));
  }
  set_memory_namespace(std::nullopt, gax_daemon_client::testing::test_env_ref());
}

TEST_F(ClientTest, CredentialsNeverGoInTheClearToAnotherHost) {
  auto c = DaemonClient::build("ws://192.0.2.1:9100", "secret", std::nullopt, false, {},
                               gax_daemon_client::testing::test_env());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fail_text(call(c, "m")),
            "refusing to send daemon credentials over unencrypted ws://192.0.2.1:9100; use a wss:// URL or a loopback "
            "daemon address");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// --- host-management calls ------------------------------------------------------------------------

TEST_F(ClientTest, HostManagementGoesOverAFreshSingleUseConnection) {
  write_token("host-token", " host-secret\n");
  ScriptedDaemon d(
      script(R"({"methods": {"models.pull": {"result": "pulled"}, "session.clear_halt": {"result": "cleared"},
                                          "m": {"result": 1}}})"));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));  // the client's own connection, id 3
  auto r = gax_async::block_on(c->call_host_management("models.pull", boost::json::object{{"name", "x"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->as_string(), "pulled");
  auto auths = d.received("session.auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0], R"({"id":0,"jsonrpc":"2.0","method":"session.auth","params":{"host_token":"host-secret"}})");
  EXPECT_EQ(parse(d.received("models.pull")[0]).at("id").as_int64(), 3);  // a fresh client starts at 3
  // The single-use connection is closed once its call is done; the client's own stays.
  EXPECT_TRUE(d.wait_for([](const ScriptedDaemon& s) { return s.count_events("disconnect") == 1; }));
  EXPECT_TRUE(c->connected());
  // session.clear_halt uses the client's own connection and next id, and no host token.
  std::filesystem::remove(token_dir() / "host-token");
  ASSERT_TRUE(gax_async::block_on(c->call_host_management("session.clear_halt", nullptr)));
  EXPECT_EQ(parse(d.received("session.clear_halt")[0]).at("id").as_int64(), 4);
  EXPECT_EQ(d.count_events("connect"), 2);
}

TEST_F(ClientTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  ScriptedDaemon d(script(R"({"methods":{"m":{"echo":true}}})"));
  auto c = client_for(d);
  value bad = object{{"ok", "fine"}, {"k", boost::json::array{"x", std::string("\xff\xfe")}}};
  EXPECT_EQ(fail_text(call(c, "m", bad)), "request params for m hold text that is not valid UTF-8");
  value bad_key = object{{std::string("\xc3"), 1}};
  EXPECT_EQ(fail_text(call(c, "m", bad_key)), "request params for m hold text that is not valid UTF-8");
  EXPECT_EQ(fail_text(call(c, std::string("m\xff"), nullptr)), "request method name is not valid UTF-8");
  EXPECT_EQ(gax_async::block_on(c->notify("n", bad)).error(),
            "notification params for n hold text that is not valid UTF-8");
  EXPECT_EQ(d.count_events("connect"), 0);  // refused before connecting
  // A good call, and calls made alongside a refused one, are unaffected.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto r = call(c, "m", i % 2 ? bad : value(object{{"i", i}}));
      if (i % 2 == 0 && r && *r == value(object{{"i", i}})) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(d.count_events("connect"), 1);
}

TEST_F(ClientTest, HandlerResultsThatAreNotUtf8BecomeErrorReplies) {
  ScriptedDaemon d(script(R"({"methods":{"trigger":{"steps":[{"call":{"method":"bad.result","params":null}},
                                                         {"reply":{"result":"$last_client_reply"}}]}}})"));
  auto c = client_for(d);
  c->register_handler("bad.result",
                      [](value) -> Task<std::expected<value, std::string>> { co_return value(std::string("\xff")); });
  auto r = call(c, "trigger");
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(r->at("error").at("message"), "handler result holds text that is not valid UTF-8");
}

TEST_F(ClientTest, AFifoAsTheTokenFileDoesNotHangTheConnection) {
  ASSERT_EQ(::mkfifo((token_dir() / "auth-token").c_str(), 0600), 0);
  ScriptedDaemon d(script(R"({"methods":{"m":{"result":1}}})"));
  auto c = client_for(d);
  auto r = call(c, "m");  // the token is unreadable: the session goes on without one
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_TRUE(d.received("session.auth").empty());
}

// A daemon that stops reading its socket: writes back up, and every bound
// of the sending side must end the wait.
class StalledDaemonTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    saved_ = link_limits();
  }
  void TearDown() override {
    set_link_limits(saved_);
    ClientTest::TearDown();
  }
  // A daemon that stops reading once it has a "stall" request, and answers "m".
  static constexpr const char* kStallScript = R"({"methods":{"stall":{"steps":["stop_reading"]},"m":{"result":1}}})";
  // Calls "stall" from a thread of its own and returns once the daemon has the request.
  void start_stall(const ScriptedDaemon& d, std::shared_ptr<DaemonClient> c, std::thread& staller) {
    staller = std::thread([c] { call(c, "stall"); });
    ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& d) { return d.received("stall").size() == 1; }));
  }
  // A daemon socket's receive buffer of a fixed size, which the kernel does not grow.
  static constexpr int kDaemonReceiveBuffer = 64 << 10;
  // More bytes than the kernel lets the client's send buffer and the daemon's fixed receive buffer
  // hold together: a write of them must block once the daemon stops reading. The send buffer grows
  // up to the last figure of tcp_wmem.
  static std::size_t more_than_the_socket_buffers_hold() {
    std::size_t send_limit = 4 << 20;
    std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, most = 0;
    if (wmem >> low >> initial >> most) send_limit = std::max(send_limit, most);
    return 2 * send_limit + 4 * std::size_t{kDaemonReceiveBuffer};
  }
  LinkLimits saved_;
};

TEST_F(StalledDaemonTest, AWriteTheDaemonDoesNotTakeClosesTheConnection) {
  set_link_limits(LinkLimits{std::size_t{1} << 30, std::chrono::milliseconds(300), 256});
  ScriptedDaemon d(script(R"({"methods":{"stall":{"steps":["stop_reading"]},"m":{"result":1}},
                             "receive_buffer":)" +
                          std::to_string(kDaemonReceiveBuffer) + R"(,
                             "connections":[{},{"methods":{"stall":{"result":0}}}]})"));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));
  // Fire and forget: the daemon stops reading once it has this request.
  std::thread staller;
  ASSERT_NO_FATAL_FAILURE(start_stall(d, c, staller));
  // A request larger than the socket buffers hold: its write blocks, and the limit ends it (not
  // the call's read time-out, which a write that went through would wait for).
  auto r = call(c, "m", value(std::string(more_than_the_socket_buffers_hold(), 'x')));
  staller.join();
  ASSERT_FALSE(r);
  const std::string failure = r.error().display();
  EXPECT_TRUE(failure.find("timed out") != std::string::npos || failure.starts_with("rpc channel closed")) << failure;
  EXPECT_EQ(gax_async::block_on(c->notify("n", nullptr)).has_value(), true);  // a fresh connection serves it
  EXPECT_TRUE(call(c, "m"));
}

// Frames queued together leave as one run; when the daemon stops taking
// them, every call of the run fails with the write's fate, none is left waiting.
TEST_F(StalledDaemonTest, EveryCallOfAStalledRunOfFramesFails) {
  // The write limit must outlast starting the 96 callers on a busy machine: a caller that only
  // comes after the connection closed is rightly served by a fresh one.
  set_link_limits(LinkLimits{std::size_t{1} << 30, std::chrono::milliseconds(1500), 256});
  ScriptedDaemon d(script(kStallScript));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));
  std::thread staller;
  ASSERT_NO_FATAL_FAILURE(start_stall(d, c, staller));
  // Enough bytes in all to fill the socket buffers, in frames small enough to share runs.
  std::string mid(512 << 10, 'z');
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::string> outcomes;
  // Every caller is running before any of them calls, so all their frames join the stalled run.
  std::latch go(97);
  for (int i = 0; i < 96; ++i)
    ts.emplace_back([&] {
      go.arrive_and_wait();
      auto r = call(c, "m", value(mid));
      std::lock_guard lk(mu);
      outcomes.push_back(r ? std::string("ok") : r.error().display());
    });
  go.arrive_and_wait();
  for (auto& t : ts) t.join();
  staller.join();
  ASSERT_EQ(outcomes.size(), 96u);
  // On a busy machine a caller can come only after the stalled connection has closed: a fresh
  // connection then serves it. Those are exactly the requests the daemon read on a later connection.
  const std::size_t served_fresh = d.received("m", 1).size();
  std::size_t ok = 0;
  for (const auto& o : outcomes) {
    if (o == "ok") {
      ++ok;
      continue;
    }
    // The receive task may see the closed socket before the writer reports
    // the timed-out write: either text ends the call.
    EXPECT_TRUE(o == "send m request: write timed out after 1500ms" || o == "rpc channel closed for m") << o;
  }
  EXPECT_EQ(ok, served_fresh);
  EXPECT_LT(ok, outcomes.size());  // the run did stall
  // A fresh connection serves the next call.
  EXPECT_TRUE(call(c, "m"));
}

// Frames sent from the calling threads that the daemon stops taking end
// within the write limit too, not after the (long) silence limit.
TEST_F(StalledDaemonTest, FramesFromCallingThreadsAreBoundedByTheWriteLimit) {
  ::setenv("GAX_DAEMON_TIMEOUT", "600", 1);
  set_link_limits(LinkLimits{std::size_t{1} << 30, std::chrono::milliseconds(500), 256});
  ScriptedDaemon d(script(kStallScript));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));
  std::thread staller;
  ASSERT_NO_FATAL_FAILURE(start_stall(d, c, staller));
  // Each frame small enough to leave from its caller; together far more than
  // the socket buffers hold. Each thread waits on a batch of calls that run
  // on its own loop, as a blocked Python caller's would.
  const std::string mid(60 << 10, 'w');
  constexpr int kThreads = 8, kPerThread = 125;
  auto batch = [](std::shared_ptr<DaemonClient> c, std::string s) -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::string> out;
    int left = kPerThread;
    boost::asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
    for (int i = 0; i < kPerThread; ++i)
      boost::asio::co_spawn(
          ex,
          [](std::shared_ptr<DaemonClient> c, std::string s, std::vector<std::string>* out, int* left,
             boost::asio::steady_timer* all_done) -> Task<void> {
            auto r = co_await c->call_structured("m", value(s));
            out->push_back(r ? std::string("ok") : r.error().display());
            if (--*left == 0) all_done->cancel();
          }(c, s, &out, &left, &all_done),
          boost::asio::detached);
    boost::system::error_code ec;
    co_await all_done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return out;
  };
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      auto got = gax_async::drive_here(batch(c, mid));
      std::lock_guard lk(mu);
      outcomes.insert(outcomes.end(), got.begin(), got.end());
    });
  for (auto& t : ts) t.join();
  staller.join();
  ASSERT_FALSE(outcomes.empty());
  std::size_t failed = 0;
  for (const auto& o : outcomes) {
    if (o == "ok") continue;
    ++failed;
    EXPECT_TRUE(o == "rpc channel closed for m" || o.find("timed out after 500ms") != std::string::npos) << o;
  }
  EXPECT_GT(failed, 0u);
  EXPECT_TRUE(call(c, "m"));  // a fresh connection serves the next call
}

TEST_F(StalledDaemonTest, TheQueueOfFramesIsBoundedAndNotificationsDoNotWaitForEver) {
  set_link_limits(LinkLimits{std::size_t{8} << 20, std::chrono::milliseconds(400), 256});
  ScriptedDaemon d(script(kStallScript));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "m"));
  std::thread staller;
  ASSERT_NO_FATAL_FAILURE(start_stall(d, c, staller));
  std::string big(1 << 20, 'y');
  // Many notifications at once: some are refused by the full queue, the rest
  // end with the write limit; none waits longer than that.
  std::vector<std::thread> ts;
  std::atomic<int> refused_full{0}, failed{0};
  for (int i = 0; i < 32; ++i)
    ts.emplace_back([&] {
      auto r = gax_async::block_on(c->notify("n", value(big)));
      if (!r) {
        ++failed;
        if (r.error().find("queue of frames to the daemon is full") != std::string::npos) ++refused_full;
      }
    });
  for (auto& t : ts) t.join();
  staller.join();
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(refused_full.load(), 0);
}

// A daemon that sends requests faster than a handler answers them: the
// handler serves a bounded number at once and the rest are refused at once,
// so the client never holds an unbounded pile of requests and replies.
TEST_F(StalledDaemonTest, ARequestHandlerServesABoundedNumberAtOnceAndRefusesTheRest) {
  LinkLimits limits = link_limits();
  limits.max_running_handlers = 3;
  set_link_limits(limits);
  auto ask = [](int id) {
    return object{{"send_raw", R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"slow","params":{}})"}};
  };
  boost::json::array burst;
  for (int id = 2000; id < 2008; ++id) burst.push_back(ask(id));
  burst.push_back(object{{"reply", object{{"result", 1}}}});
  ScriptedDaemon d(value(object{
      {"methods",
       object{{"burst", object{{"steps", burst}}},
              {"one", object{{"steps", boost::json::array{ask(3000), object{{"reply", object{{"result", 1}}}}}}}}}}}));
  auto c = client_for(d);
  auto gate = std::make_shared<gax_async::Event>();
  std::atomic<int> running{0}, most{0};
  c->register_handler("slow", [&running, &most, gate](value) -> Task<std::expected<value, std::string>> {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await gate->wait();
    --running;
    co_return value("done");
  });
  auto replies = [&d](std::string_view needle) {
    std::vector<std::int64_t> ids;
    for (const auto& f : d.received()) {
      auto v = parse(f).as_object();
      if (!v.contains("method") && f.find(needle) != std::string::npos) ids.push_back(v.at("id").as_int64());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::string busy =
      R"({"error":{"code":-32000,"message":"request handler for `slow` is busy (3 requests running); try again later"})";
  ASSERT_TRUE(call(c, "burst"));
  // The first three wait in the handler; the other five are refused while they wait.
  ASSERT_TRUE(d.wait_for([&](const ScriptedDaemon&) { return replies(busy).size() == 5; }));
  EXPECT_EQ(replies(busy), (std::vector<std::int64_t>{2003, 2004, 2005, 2006, 2007}));
  // A place is taken when a request is admitted; its handler may start a moment later.
  EXPECT_TRUE(gax_testing::eventually([&] { return running.load() == 3; })) << running.load();
  gate->set();
  ASSERT_TRUE(d.wait_for([&](const ScriptedDaemon&) { return replies(R"("result":"done")").size() == 3; }));
  EXPECT_EQ(replies(R"("result":"done")"), (std::vector<std::int64_t>{2000, 2001, 2002}));
  EXPECT_EQ(most.load(), 3);
  // Answered requests give their places back: the next request is served.
  ASSERT_TRUE(call(c, "one"));
  ASSERT_TRUE(d.wait_for([&](const ScriptedDaemon&) { return replies(R"("result":"done")").size() == 4; }));
  EXPECT_EQ(replies(busy).size(), 5u);
}

TEST_F(ClientTest, EchoedMethodNamesAreCut) {
  std::string name(100000, 'n');
  ScriptedDaemon d(value(object{
      {"methods",
       object{{"trigger",
               object{{"steps", boost::json::array{object{{"call", object{{"method", name}, {"params", nullptr}}}},
                                                   object{{"reply", object{{"result", "$last_client_reply"}}}}}}}}}}}));
  auto c = client_for(d);
  auto r = call(c, "trigger");
  ASSERT_TRUE(r) << fail_text(r);
  std::string msg(r->at("error").at("message").as_string());
  EXPECT_EQ(msg, "no handler registered on FFI client for `" + std::string(256, 'n') + "…`");
}

TEST_F(ClientTest, HostManagementRefusals) {
  auto text = [](std::shared_ptr<DaemonClient> c, std::string m) {
    auto r = gax_async::block_on(c->call_host_management(m, nullptr));
    return r ? std::string("<success>") : r.error();
  };
  auto local = DaemonClient::build("ws://127.0.0.1:1", std::nullopt, std::nullopt, false, {},
                                   gax_daemon_client::testing::test_env());
  EXPECT_EQ(text(local, "agents.list"), "agents.list is not a host-management method; refusing to send a host token");
  EXPECT_EQ(text(local, "models.pull"),
            "host-management token is unavailable; run the local GAX host or supply an explicit cross-host token");
  auto remote = DaemonClient::build("ws://192.0.2.1:9100", std::nullopt, std::nullopt, false, {},
                                    gax_daemon_client::testing::test_env());
  EXPECT_EQ(
      text(remote, "models.pull"),
      "refusing to send the local host-management token to non-loopback daemon URL ws://192.0.2.1:9100; supply an "
      "explicit cross-host host token");
  auto agent = DaemonClient::build("ws://127.0.0.1:1", std::nullopt, std::nullopt, false, {},
                                   gax_daemon_client::testing::test_env());
  agent->set_agent(AgentIdentity{"a", "t"});
  EXPECT_EQ(text(agent, "session.clear_halt"), "supervised clients cannot acquire host-management authority");
}

TEST_F(ClientTest, HostManagementRequiresToolOverrideCapability) {
  write_token("host-token", "h");
  ScriptedDaemon d(script(R"({"handshake": {"result": {"protocol_version": 3, "negotiated_capabilities": []}}})"));
  auto c = client_for(d);
  auto r = gax_async::block_on(c->call_host_management("agent_permissions.set_tool", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "server.handshake reply did not negotiate required capability 'permissions.agent-tool-overrides.v1'");
  EXPECT_EQ(gax_json::write(parse(d.received("server.handshake")[0]).at("params").at("required_capabilities")),
            R"(["permissions.agent-tool-overrides.v1"])");
}

// --- a forked child -------------------------------------------------------------------------

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

bool says_forked(std::string_view text) { return text.find("was forked") != std::string_view::npos; }

TEST_F(ClientTest, AForkedChildFailsAtOnceWhereAThreadOfTheParentHeldALockOfTheClient) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  // "ask" makes the daemon call the client's "child.handler" and answers with the client's reply.
  ScriptedDaemon d(script(R"({"methods": {"echo": {"echo": true},
      "ask": {"steps": [{"call": {"method": "child.handler", "params": {}, "timeout": 5}},
                        {"reply": {"result": "$last_client_reply"}}]}}})"));
  using Lock = gax_base::ForkAwareMutex& (*)(DaemonClient&);
  // Calls that need the lock fail at once with the fork's text; the child's copy is then reset
  // and dropped, which never waits or throws, whatever it held.
  const auto calls_refused = [](std::shared_ptr<DaemonClient>& c) {
    auto r = call(c, "echo", parse(R"({"n":2})"));
    if (r || r.error().is_rpc() || !says_forked(r.error().transport_text())) return 1;
    auto n = gax_async::block_on(c->notify("note", nullptr));
    if (n || !says_forked(n.error())) return 2;
    auto k = gax_async::block_on(c->connect());
    if (k || !says_forked(k.error())) return 3;
    return 0;
  };
  // Calls go over a connection of the child's own; the handler table cannot be read or changed.
  const auto handlers_refused = [](std::shared_ptr<DaemonClient>& c) {
    if (!call(c, "echo", parse(R"({"n":2})"))) return 1;
    auto served = call(c, "ask");
    if (!served) return 2;
    const std::string frame = boost::json::serialize(*served);
    if (!says_forked(frame) || frame.find("\"error\"") == std::string::npos) return 3;  // the daemon was answered
    const auto noop = [](Json) -> Task<RequestResult> { co_return RequestResult(nullptr); };
    return gax_testing::refused_across_fork([&] { c->register_typed_handler("child.handler", noop); }) == 0 ? 0 : 4;
  };
  const auto notifications_refused = [](std::shared_ptr<DaemonClient>& c) {
    if (!call(c, "echo", parse(R"({"n":2})"))) return 1;
    return gax_testing::refused_across_fork([&] { c->register_notification_handler("n", [](Json) {}); }) == 0 ? 0 : 2;
  };
  struct Case {
    const char* lock;
    Lock of;
    std::function<int(std::shared_ptr<DaemonClient>&)> in_child;
  };
  const Case cases[] = {
      {"connection slot",
       [](DaemonClient& c) -> gax_base::ForkAwareMutex& { return DaemonClientTestAccess::slot_lock(c); },
       calls_refused},
      {"reply slots",
       [](DaemonClient& c) -> gax_base::ForkAwareMutex& { return DaemonClientTestAccess::maps(c).pending_mu; },
       calls_refused},
      {"request handlers",
       [](DaemonClient& c) -> gax_base::ForkAwareMutex& { return DaemonClientTestAccess::maps(c).request_mu; },
       handlers_refused},
      {"notification handlers",
       [](DaemonClient& c) -> gax_base::ForkAwareMutex& { return DaemonClientTestAccess::maps(c).notification_mu; },
       notifications_refused},
  };
  for (const auto& k : cases) {
    auto c = client_for(d);
    ASSERT_TRUE(call(c, "echo", parse(R"({"n":1})"))) << k.lock;
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          std::lock_guard held(k.of(*c));
          park();
        },
        [&] {
          const int rc = k.in_child(c);
          gax_async::block_on(c->reset());
          c.reset();
          return rc;
        });
    EXPECT_EQ(status, 0) << k.lock << " (-1: the child hung, -2: it was killed by a signal)";
    auto again = call(c, "echo", parse(R"({"n":3})"));
    EXPECT_TRUE(again) << k.lock << ": the parent's client goes on: " << fail_text(again);
  }
}

TEST_F(ClientTest, AForkedChildCallsOverAConnectionOfItsOwnAndTheParentKeepsItsOwn) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  ScriptedDaemon d(script(R"({"methods": {"echo": {"echo": true}}})"));
  auto c = client_for(d);
  ASSERT_TRUE(call(c, "echo", parse(R"({"who":"parent"})")));
  const int status = gax_testing::child_status([&] {
    auto r = call(c, "echo", parse(R"({"who":"child"})"));
    if (!r || boost::json::serialize(*r) != R"({"who":"child"})") return 1;
    gax_async::block_on(c->reset());
    c.reset();
    return 0;
  });
  EXPECT_EQ(status, 0);
  auto r = call(c, "echo", parse(R"({"who":"parent again"})"));
  ASSERT_TRUE(r) << fail_text(r);
  EXPECT_EQ(d.count_events("connect"), 2) << "one connection each, the parent's kept";
}

}  // namespace
}  // namespace gax_daemon_client
