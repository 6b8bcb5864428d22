// Round trips of the daemon client over loopback, against a minimal JSON-RPC
// echo WebSocket server (Beast, one blocking thread per connection), with a
// raw TCP ping-pong of the same frame size as the physical floor.
//
//   DaemonClient_Sequential     one call at a time from a plain thread through
//                               drive_here (the path a Python caller takes: the
//                               call runs on the calling thread's loop): p50, p99
//   DaemonClient_SequentialTask one call at a time inside a runtime task: p50, p99
//   DaemonClient_InFlight64     64 calls in flight on one connection: calls/s
//                               (the 64 tasks dealt out to the runtime's workers)
//   DaemonClient_InFlight64_Affine  the same with the 64 tasks on the worker that
//                               owns the connection (executor affinity: no
//                               cross-thread hand-off per call)
//   DaemonClient_*OneThread     the same two on a single-threaded io_context of
//                               their own (as the secret broker runs its client):
//                               the client's own cost without the shared runtime's
//                               cross-thread hand-offs
//   RawTcp_PingPong             length-prefixed echo on a plain socket: p50, p99
//
// The binary prints the p50 ratio of the client to the floor at the end.
//   --serve   only runs the two servers: prints "<ws port> <tcp port>" and
//             serves until standard input ends (used by daemon_roundtrip_compare.py,
//             which also runs a Python client against the same servers).
// With GAX_BENCH_WS_PORT and GAX_BENCH_TCP_PORT set, the benchmarks use those
// servers instead of starting their own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_home/env.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The payload of every call; the Python comparison sends the same.
const std::string kPayload(64, 'x');
constexpr int kInFlight = 64;
constexpr std::uint64_t kBatch = 20000;

// --- servers ------------------------------------------------------------------------------------

// The reply frame to one request frame; nothing for a notification.
std::optional<std::string> answer(const std::string& text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& o = v.as_object();
  const json::value* id = o.if_contains("id");
  if (!id || id->is_null()) return std::nullopt;
  const json::value* method = o.if_contains("method");
  json::value result;
  if (method && *method == "server.handshake") {
    json::value caps = json::array{};
    if (const auto* p = o.if_contains("params"); p && p->is_object())
      if (const auto* rc = p->as_object().if_contains("required_capabilities")) caps = *rc;
    result = json::object{{"negotiated_capabilities", caps},
                          {"protocol_version", gax_proto::daemon::kWireProtocolVersion},
                          {"server_version", gax_proto::daemon::kClientVersion}};
  } else if (method && *method == "session.auth") {
    result = json::object{{"ok", true}};
  } else {
    const json::value* params = o.if_contains("params");
    result = params ? *params : json::value(nullptr);
  }
  return json::serialize(json::object{{"id", *id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void serve_ws(tcp::socket s) {
  try {
    s.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      auto reply = answer(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      if (!reply) continue;
      ws.text(true);
      ws.write(asio::buffer(*reply), ec);
      if (ec) return;
    }
  } catch (const std::exception&) {
  }
}

void serve_tcp(tcp::socket s) {
  try {
    s.set_option(tcp::no_delay(true));
    std::vector<char> buf;
    for (;;) {
      std::uint32_t len = 0;
      asio::read(s, asio::buffer(&len, sizeof len));
      buf.resize(sizeof len + len);
      std::memcpy(buf.data(), &len, sizeof len);
      asio::read(s, asio::buffer(buf.data() + sizeof len, len));
      asio::write(s, asio::buffer(buf));
    }
  } catch (const std::exception&) {
  }
}

// Both servers on 127.0.0.1 with free ports; they serve until the process ends.
class Servers {
 public:
  Servers()
      : ws_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tcp_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    start(ws_, serve_ws);
    start(tcp_, serve_tcp);
  }
  int ws_port() const { return ws_.local_endpoint().port(); }
  int tcp_port() const { return tcp_.local_endpoint().port(); }

 private:
  void start(tcp::acceptor& a, void (*serve)(tcp::socket)) {
    std::thread([this, &a, serve] {
      for (;;) {
        tcp::socket s(ctx_);
        beast::error_code ec;
        a.accept(s, ec);
        if (ec) return;
        std::thread(serve, std::move(s)).detach();
      }
    }).detach();
  }
  asio::io_context ctx_;
  tcp::acceptor ws_;
  tcp::acceptor tcp_;
};

struct Target {
  int ws_port = 0;
  int tcp_port = 0;
};

const Target& target() {
  static const Target t = [] {
    const char* w = std::getenv("GAX_BENCH_WS_PORT");
    const char* p = std::getenv("GAX_BENCH_TCP_PORT");
    if (w && p) return Target{std::atoi(w), std::atoi(p)};
    static Servers* own = new Servers();  // lives until the process ends
    return Target{own->ws_port(), own->tcp_port()};
  }();
  return t;
}

// --- measurements ---------------------------------------------------------------------------------

struct Figures {
  double client_p50_us = 0, client_p99_us = 0;
  double task_p50_us = 0;
  double own_thread_p50_us = 0;
  double inflight_calls_per_s = 0;
  double affine_calls_per_s = 0;
  double tcp_p50_us = 0, tcp_p99_us = 0;
};
Figures figures;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::pair<double, double> percentiles(std::vector<double>& v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.50), at(0.99)};
}

void report(benchmark::State& state, std::vector<double>& samples, double& p50, double* p99) {
  auto [a, b] = percentiles(samples);
  state.counters["p50_us"] = a;
  state.counters["p99_us"] = b;
  p50 = a;
  if (p99) *p99 = b;
}

json::value params(std::uint64_t seq) { return json::object{{"payload", kPayload}, {"seq", seq}}; }

// The benchmark's own environment: no credentials or timeouts of the shell it runs in.
std::shared_ptr<const gax_home::Env> bench_env() {
  static const auto env =
      std::make_shared<const gax_home::MapEnv>(std::map<std::string, std::string>{{"GAX_NO_VERSION_WARNING", "1"}});
  return env;
}

std::shared_ptr<gax_daemon_client::DaemonClient> client() {
  static auto c = [] {
    ::setenv("GAX_NO_VERSION_WARNING", "1", 1);
    auto c = gax_daemon_client::DaemonClient::build("ws://127.0.0.1:" + std::to_string(target().ws_port),
                                                    std::string("bench-token"), std::nullopt, false, {}, bench_env());
    auto ok = gax_async::block_on(c->connect());
    if (!ok) {
      std::fprintf(stderr, "cannot connect to the echo server: %s\n", ok.error().c_str());
      std::exit(1);
    }
    return c;
  }();
  return c;
}

bool echoed(const std::expected<json::value, std::string>& r, std::uint64_t seq) {
  return r && r->is_object() && r->as_object().contains("seq") && r->at("seq").to_number<std::uint64_t>() == seq;
}

void BM_DaemonClient_Sequential(benchmark::State& state) {
  auto c = client();
  std::vector<double> samples;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = gax_async::drive_here(c->call("bench.echo", params(seq)));
    auto t1 = Clock::now();
    if (!echoed(r, seq)) {
      state.SkipWithError("wrong reply");
      break;
    }
    ++seq;
    samples.push_back(micros(t1 - t0));
  }
  report(state, samples, figures.client_p50_us, &figures.client_p99_us);
}
BENCHMARK(BM_DaemonClient_Sequential)->Name("DaemonClient_Sequential")->UseRealTime()->MinTime(2.0);

gax_async::Task<void> sequential_in_task(std::shared_ptr<gax_daemon_client::DaemonClient> c, std::uint64_t n,
                                         std::vector<double>& samples, bool& ok) {
  for (std::uint64_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = co_await c->call("bench.echo", params(i));
    samples.push_back(micros(Clock::now() - t0));
    if (!echoed(r, i)) {
      ok = false;
      co_return;
    }
  }
}

void BM_DaemonClient_SequentialTask(benchmark::State& state) {
  auto c = client();
  std::vector<double> samples;
  constexpr std::uint64_t kCalls = 2000;
  for (auto _ : state) {
    bool ok = true;
    gax_async::block_on(sequential_in_task(c, kCalls, samples, ok));
    if (!ok) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCalls));
  report(state, samples, figures.task_p50_us, nullptr);
}
BENCHMARK(BM_DaemonClient_SequentialTask)->Name("DaemonClient_SequentialTask")->UseRealTime()->MinTime(2.0);

std::shared_ptr<gax_daemon_client::DaemonClient> fresh_client() {
  return gax_daemon_client::DaemonClient::build("ws://127.0.0.1:" + std::to_string(target().ws_port),
                                                std::string("bench-token"), std::nullopt, false, {}, bench_env());
}

// One call at a time on a single-threaded io_context of its own (as the
// secret broker runs its client): no cross-thread hand-offs at all.
void BM_DaemonClient_SequentialOneThread(benchmark::State& state) {
  asio::io_context ctx(1);
  auto c = fresh_client();
  std::vector<double> samples;
  constexpr std::uint64_t kCalls = 2000;
  for (auto _ : state) {
    bool ok = true;
    asio::co_spawn(ctx, sequential_in_task(c, kCalls, samples, ok), [&ctx](std::exception_ptr) { ctx.stop(); });
    ctx.restart();
    ctx.run();
    if (!ok) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCalls));
  report(state, samples, figures.own_thread_p50_us, nullptr);
}
BENCHMARK(BM_DaemonClient_SequentialOneThread)->Name("DaemonClient_SequentialOneThread")->UseRealTime()->MinTime(2.0);

gax_async::Task<void> inflight_worker(std::shared_ptr<gax_daemon_client::DaemonClient> c,
                                      std::atomic<std::uint64_t>& next, std::atomic<std::uint64_t>& wrong,
                                      std::latch& done, asio::io_context* stop_when_done = nullptr) {
  for (;;) {
    std::uint64_t seq = next.fetch_add(1, std::memory_order_relaxed);
    if (seq >= kBatch) break;
    auto r = co_await c->call("bench.echo", params(seq));
    if (!echoed(r, seq)) wrong.fetch_add(1, std::memory_order_relaxed);
  }
  done.count_down();
  if (stop_when_done && done.try_wait()) stop_when_done->stop();
}

// Runs batches of 64 calls in flight, each started by `launch`, and returns the
// calls per second.
template <class Launch>
double run_inflight(benchmark::State& state, Launch launch) {
  auto started = Clock::now();
  for (auto _ : state) {
    std::atomic<std::uint64_t> next{0}, wrong{0};
    std::latch done(kInFlight);
    launch(next, wrong, done);
    done.wait();
    if (wrong.load() != 0) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  auto calls = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  return calls / std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_DaemonClient_InFlight64(benchmark::State& state) {
  auto c = client();
  figures.inflight_calls_per_s = run_inflight(state, [&](auto& next, auto& wrong, auto& done) {
    for (int w = 0; w < kInFlight; ++w) gax_async::spawn(inflight_worker(c, next, wrong, done));
  });
}
BENCHMARK(BM_DaemonClient_InFlight64)->Name("DaemonClient_InFlight64")->UseRealTime()->MinTime(3.0);

// Starts the 64 tasks on the worker this task runs on. Run through block_on
// from the thread that connected the shared client, that is the worker the
// connection lives on.
gax_async::Task<void> start_here(std::shared_ptr<gax_daemon_client::DaemonClient> c, std::atomic<std::uint64_t>& next,
                                 std::atomic<std::uint64_t>& wrong, std::latch& done) {
  auto ex = co_await asio::this_coro::executor;
  for (int w = 0; w < kInFlight; ++w) asio::co_spawn(ex, inflight_worker(c, next, wrong, done), asio::detached);
}

void BM_DaemonClient_InFlight64_Affine(benchmark::State& state) {
  auto c = client();
  figures.affine_calls_per_s = run_inflight(
      state, [&](auto& next, auto& wrong, auto& done) { gax_async::block_on(start_here(c, next, wrong, done)); });
}
BENCHMARK(BM_DaemonClient_InFlight64_Affine)->Name("DaemonClient_InFlight64_Affine")->UseRealTime()->MinTime(3.0);

// The same on a single-threaded io_context of its own (as the secret broker
// runs its client): the client's own cost, without the shared runtime's
// cross-thread hand-offs.
void BM_DaemonClient_InFlight64_OneThread(benchmark::State& state) {
  asio::io_context ctx(1);
  auto c = fresh_client();
  run_inflight(state, [&](auto& next, auto& wrong, auto& done) {
    for (int w = 0; w < kInFlight; ++w)
      asio::co_spawn(ctx, inflight_worker(c, next, wrong, done, &ctx), asio::detached);
    ctx.restart();
    ctx.run();
  });
}
BENCHMARK(BM_DaemonClient_InFlight64_OneThread)->Name("DaemonClient_InFlight64_OneThread")->UseRealTime()->MinTime(3.0);

void BM_RawTcp_PingPong(benchmark::State& state) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target().tcp_port)));
  s.set_option(tcp::no_delay(true));
  // As many bytes as a call's request frame.
  std::string body = json::serialize(
      json::object{{"id", 1000}, {"jsonrpc", "2.0"}, {"method", "bench.echo"}, {"params", params(1000)}});
  std::uint32_t len = static_cast<std::uint32_t>(body.size());
  std::string frame(sizeof len, '\0');
  std::memcpy(frame.data(), &len, sizeof len);
  frame += body;
  std::string reply(frame.size(), '\0');
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    asio::write(s, asio::buffer(frame));
    asio::read(s, asio::buffer(reply));
    samples.push_back(micros(Clock::now() - t0));
  }
  if (reply != frame) state.SkipWithError("wrong echo");
  report(state, samples, figures.tcp_p50_us, &figures.tcp_p99_us);
}
BENCHMARK(BM_RawTcp_PingPong)->Name("RawTcp_PingPong")->UseRealTime()->MinTime(2.0);

int serve() {
  Servers s;
  std::printf("%d %d\n", s.ws_port(), s.tcp_port());
  std::fflush(stdout);
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0) return serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.client_p50_us > 0 && figures.tcp_p50_us > 0) {
    std::printf(
        "\nsequential p50: client %.1f us (in a task %.1f us, on its own thread %.1f us), raw TCP %.1f us; "
        "ratio %.2fx (aim: at most 2x)\n",
        figures.client_p50_us, figures.task_p50_us, figures.own_thread_p50_us, figures.tcp_p50_us,
        figures.client_p50_us / figures.tcp_p50_us);
  }
  if (figures.inflight_calls_per_s > 0)
    std::printf(
        "64 in flight: %.0f calls/s, on the connection's worker %.0f calls/s (the Python and Node "
        "clients' figures: bench/daemon_roundtrip_compare.py)\n",
        figures.inflight_calls_per_s, figures.affine_calls_per_s);
  return 0;
}
