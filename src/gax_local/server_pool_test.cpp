#include "gax_local/server_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "gax_async/runtime.hpp"
#include "gax_base/clock.hpp"
#include "gax_http/client.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using namespace gax_local::testing;

constexpr const char* kHealthyServer = R"(#!/bin/sh
echo "pid=$$ xet=$HF_HUB_DISABLE_XET" >&2
sleep 300 &
exec /usr/bin/python3 -c 'import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()' "$4"
)";
constexpr const char* kNeverHealthy =
    "#!/bin/sh\necho \"pid=$$ xet=$HF_HUB_DISABLE_XET\" >&2\nsleep 300 &\nexec sleep 300\n";
constexpr const char* kExitsAtStart = "#!/bin/sh\necho \"pid=$$ xet=$HF_HUB_DISABLE_XET\" >&2\nexit 1\n";

class Memory : public LiveMemoryProbe {
 public:
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override {
    return std::optional<std::uint64_t>(1000000);
  }
};

struct Pool {
  gax_testing::TempDir d;
  gax_services::Services services;
  std::shared_ptr<AdmissionCoordinator> admission =
      AdmissionCoordinator::create({.hardware = {1 << 20}, .probe = std::make_shared<Memory>()});
  std::unique_ptr<ServerPool> pool;

  // The servers are real children that start in real time: their waits run on the system clock
  // unless a test hands in its own.
  Pool(const char* server_script, PoolSettings settings = {}, bool with_admission = true,
       std::shared_ptr<gax_base::Clock> clock = gax_base::system_clock()) {
    const auto exe = d.write("bin/vllm-mlx", server_script);
    ::chmod(exe.c_str(), 0755);
    services = gax_services::test_services(
        {.clock = std::move(clock),
         .home = d / "gax-home",
         .env = {{"GAX_VLLM_MLX_BIN", exe.string()}, {"HF_HUB_CACHE", d.str("hub")}, {"PATH", "/usr/bin:/bin"}}});
    settings.record_dir = d / "records";
    settings.poll_interval = std::chrono::milliseconds(20);
    if (!with_admission) admission = nullptr;
    pool = std::make_unique<ServerPool>(settings, services, admission);
  }
  std::unique_ptr<Reservation> reserve(const std::string& model) {
    auto row = gguf_row(model, model);
    row.cost.size_mb = 100;
    auto r = AdmissionCoordinator::create({.hardware = {1 << 20}, .probe = std::make_shared<Memory>()});
    auto res = (admission ? admission : r)->reserve_load(row, 0);
    return std::move(*res);
  }
  std::expected<std::string, std::string> ensure(const std::string& model, gax_inference::LocalLoadReservation& r) {
    return gax_async::block_on(pool->ensure(model, "org/runtime", "qwen", r));
  }
  // The process groups started so far, from the servers' own reports.
  std::vector<pid_t> groups() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(d / "gax-home/logs")) {
      if (!e.path().string().ends_with(".stderr.log")) continue;
      const auto text = gax_testing::read_file(e.path());
      for (auto at = text.find("pid="); at != std::string::npos; at = text.find("pid=", at + 4))
        out.push_back(std::stoi(text.substr(at + 4)));
    }
    return out;
  }
  // The starts made so far: each has its own stderr log, made before the server is spawned.
  std::size_t stderr_logs() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(d / "gax-home/logs"))
      if (e.path().string().ends_with(".stderr.log")) ++n;
    return n;
  }
  bool all_gone() {
    for (pid_t g : groups()) {
      auto m = process_group_members(g);
      if (!m || !m->empty()) return false;
    }
    return true;
  }
};

TEST(ServerPoolStart, StartsReusesAndPublishesToAdmission) {
  Pool p(kHealthyServer, PoolSettings{.hard_startup_deadline = std::chrono::seconds(60)});
  auto r = p.reserve("m");
  auto endpoint = p.ensure("m", *r);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  EXPECT_TRUE(endpoint->starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(gax_async::block_on(health_ok(*gax_http::make_client(), *endpoint, std::chrono::seconds(5))));
  // Booked as pending until the engine publishes the load under the server's allocation.
  EXPECT_TRUE(p.admission->teardown_pending("m"));
  r->publish_resident_weights_as(gax_inference::vllm_process_allocation_id("m"), 1);
  EXPECT_FALSE(p.admission->teardown_pending("m"));
  EXPECT_GE(p.admission->resident().at(gax_inference::vllm_process_allocation_id("m")).size_mb, 100u);
  // A live server is handed out again, not started again.
  EXPECT_EQ(p.ensure("m", *r), endpoint);
  EXPECT_EQ(p.groups().size(), 1u);
  EXPECT_EQ(fs::exists(p.d / "records" / (std::to_string(p.groups()[0]) + ".json")), true);
  // Dropping the pool hands the server to the reaper: no process of its group is left.
  p.pool.reset();
  EXPECT_TRUE(gax_testing::eventually([&] { return p.all_gone() && !p.admission->teardown_pending("m"); },
                                      std::chrono::seconds(20)));
}

TEST(ServerPoolStart, DeadServerIsReconciledAndStartedAgain) {
  Pool p(kHealthyServer, PoolSettings{.hard_startup_deadline = std::chrono::seconds(60)}, false);
  auto r = p.reserve("m");
  ASSERT_TRUE(p.ensure("m", *r).has_value());
  const pid_t first = p.groups().at(0);
  ASSERT_EQ(::killpg(first, SIGKILL), 0);
  ASSERT_TRUE(gax_testing::eventually([&] {
    auto m = process_group_members(first);
    return m && m->size() <= 2;  // the leader's zombie and the watcher at most
  }));
  auto again = p.ensure("m", *r);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(p.groups().size(), 2u);
  p.pool.reset();  // without admission: killed at once
  EXPECT_TRUE(gax_testing::eventually([&] { return p.all_gone(); }, std::chrono::seconds(20)));
}

TEST(ServerPoolStart, StalledStartRetriesOnceWithoutXetThenFailsAndTearsDown) {
  // The deadline leaves a busy machine's shell ample time to report itself before it is killed.
  Pool p(kNeverHealthy, PoolSettings{.hard_startup_deadline = std::chrono::milliseconds(4000)});
  auto r = p.reserve("m");
  auto out = p.ensure("m", *r);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with(
      "vllm-mlx server exceeded the hard startup deadline of 4s and never became healthy at http://127.0.0.1:"))
      << "error: " << out.error();
  ASSERT_EQ(p.stderr_logs(), 2u);
  ASSERT_EQ(p.groups().size(), 2u);
  std::string logs;
  for (const auto& e : fs::directory_iterator(p.d / "gax-home/logs")) logs += gax_testing::read_file(e.path());
  EXPECT_NE(logs.find("xet=1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("xet=\n"), std::string::npos) << logs;
  EXPECT_TRUE(gax_testing::eventually([&] { return p.all_gone() && !p.admission->teardown_pending("m"); },
                                      std::chrono::seconds(20)));
}

TEST(ServerPoolStart, RefusalsTable) {
  {
    Pool p(kExitsAtStart, PoolSettings{.hard_startup_deadline = std::chrono::seconds(60)});
    auto r = p.reserve("m");
    auto out = p.ensure("m", *r);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().starts_with("vllm-mlx server exited during startup (see " + p.d.str("gax-home") +
                                        "/logs/vllm-mlx-") &&
                out.error().ends_with(".stderr.log)"))
        << out.error();
    EXPECT_EQ(p.groups().size(), 1u);  // no retry after an exit
  }
  {
    Pool p(kHealthyServer);
    auto r = p.reserve("other");
    EXPECT_EQ(p.ensure("m", *r).error(), "local admission reservation does not authorize m");
    EXPECT_FALSE(fs::exists(p.d / "gax-home/logs"));
  }
  {
    Pool p(kHealthyServer);
    p.services.env = std::make_shared<gax_home::MapEnv>(std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
    p.pool = std::make_unique<ServerPool>(PoolSettings{}, p.services, p.admission);
    auto r = p.reserve("m");
    EXPECT_EQ(p.ensure("m", *r).error(),
              "vllm-mlx runtime unavailable: vllm-mlx was not found and installing it was not requested; install "
              "vllm-mlx or set GAX_VLLM_MLX_BIN");
  }
}

TEST(ServerPoolDispatch, OneModelAtATimeAndWaitsForTeardown) {
  // The teardown wait is counted on the services' clock: ten minutes pass at once here.
  auto clock = gax_testing::ManualClock::make();
  clock->set_auto_advance(true);
  Pool p(kHealthyServer, {}, true, clock);
  auto a = gax_async::block_on(p.pool->acquire_dispatch("m"));
  auto other = gax_async::block_on(p.pool->acquire_dispatch("n"));  // another model is not held up
  EXPECT_NE(other, nullptr);
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto b = gax_async::block_on(p.pool->acquire_dispatch("m"));
    second = true;
  });
  EXPECT_FALSE(gax_testing::eventually([&] { return second.load(); }, std::chrono::milliseconds(100)));
  a.reset();
  EXPECT_TRUE(gax_testing::eventually([&] { return second.load(); }));
  t.join();
  p.admission->mark_teardown_pending_allocation_with_charge("m", "x", 1);
  EXPECT_EQ(gax_async::block_on(p.pool->wait_for_teardown("m", std::chrono::minutes(10))).error(),
            LocalError::teardown("timed out waiting for supervised vllm-mlx process-group teardown for m"));
  EXPECT_EQ(gax_async::block_on(p.pool->reap_dead("m")).error(),
            "supervised vllm-mlx process-group teardown is still pending for m");
}

TEST(ServerPoolText, DurationForms) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(seconds(600)), "600s");
  EXPECT_EQ(duration_text(milliseconds(2500)), "2.5s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(microseconds(1500)), "1.5ms");
  EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
}

}  // namespace
}  // namespace gax_local
