// Generations on a row whose vllm-mlx server the pool starts: the engine's managed road on the real
// parts of this layer (registry services fetching the model from a loopback hub, the management
// store, admission, the server pool starting a program that plays vllm-mlx on loopback) and the
// HTTP remote back-end sending the OpenAI-compatible request to the address the pool handed out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gax_async/runtime.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/engine.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/engine_services.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/management.hpp"
#include "gax_local/server_pool.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;
using namespace gax_local::testing;

// Plays `vllm-mlx serve MODEL --port PORT ...`: healthy at /health, and a chat completion whose
// text names the model it was asked for and the prompt it was sent. Each request is logged.
constexpr const char* kServer = R"(#!/bin/sh
echo "pid=$$ model=$2" >&2
exec /usr/bin/python3 -c 'import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        sys.stderr.write("request " + self.path + "\n")
        sys.stderr.flush()
        text = "model=" + body["model"] + " prompt=" + body["messages"][-1]["content"]
        out = json.dumps({"id": "c", "choices": [{"index": 0, "finish_reason": "stop",
                          "message": {"role": "assistant", "content": text}}],
                          "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}}).encode()
        self.send_response(200 if self.path == "/v1/chat/completions" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()' "$4"
)";

class PlentyOfMemory : public LiveMemoryProbe {
 public:
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override {
    return std::optional<std::uint64_t>(100000);
  }
};

struct ManagedWiring {
  StubHub hub;
  gax_testing::TempDir d;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  gax_services::Services services;
  std::shared_ptr<AdmissionCoordinator> admission;
  std::shared_ptr<ServerPool> pool;
  std::unique_ptr<gax_inference::InferenceEngine> engine;

  ManagedWiring() {
    const auto exe = d.write("bin/vllm-mlx", kServer);
    ::chmod(exe.c_str(), 0755);
    services = gax_services::test_services({.clock = clock,
                                            .home = d / "home",
                                            .env = {{"GAX_VLLM_MLX_BIN", exe.string()},
                                                    {"HF_HUB_CACHE", d.str("hub")},
                                                    {"HF_ENDPOINT", hub.url()},
                                                    {"PATH", "/usr/bin:/bin"}}});
    hub.put("org/qwen-mlx", "config.json", "{}");
    hub.put("org/qwen-mlx", "tokenizer.json", "{}");
    hub.put("org/qwen-mlx", "model.safetensors.index.json", R"({"weight_map":{"a":"w1.safetensors"}})");
    hub.put("org/qwen-mlx", "w1.safetensors", "weights");

    auto row = row_with("mlx/qwen", "Qwen MLX", gax_inference::source::ManagedVllmMlx{"org/qwen-mlx", std::nullopt});
    row.family = "qwen3";
    row.capabilities = {gax_inference::ModelCapability::Generate};
    row.cost.size_mb = 1;
    const std::vector<ModelSchema> rows = {row};

    auto fetcher = std::make_shared<ModelFetcher>(services);
    auto registry_services = std::make_shared<LocalRegistryServices>(
        UnifiedRegistry(d / "models", d / "state", rows), services.env, std::make_shared<FakeProbes>(), fetcher);
    admission = AdmissionCoordinator::create({.hardware = {65536},
                                              .policy = {ResourcePolicyKind::Share80, {}},
                                              .probe = std::make_shared<PlentyOfMemory>()});
    // The server is a real child that starts in real time: the pool's waits run on the system clock.
    gax_services::Services pool_services = services;
    pool_services.clock = gax_base::system_clock();
    pool = std::make_shared<ServerPool>(PoolSettings{.record_dir = d / "records",
                                                     .hard_startup_deadline = std::chrono::seconds(60),
                                                     .poll_interval = std::chrono::milliseconds(20)},
                                        pool_services, admission);
    auto client = gax_http::make_client();
    EXPECT_TRUE(client.has_value());
    gax_inference::EngineParts p;
    p.config.state_dir = d / "state";
    p.config.models_dir = d / "models";
    p.registry = std::make_shared<const gax_inference::UnifiedRegistry>(rows);
    p.registry_services = registry_services;
    p.management = std::make_shared<ManagementStore>(
        ManagementDirs{d / "mm/tombstones", d / "mm/operations", d / "mm/leases", d / "mm/last-used"}, clock);
    p.admission = admission;
    p.vllm_pool = pool;
    p.remote = std::make_shared<gax_inference::HttpRemoteBackend>(*client, services.env, clock);
    p.files = services.files;
    p.clock = clock;
    p.env = services.env;
    engine = std::make_unique<gax_inference::InferenceEngine>(std::move(p));
  }

  gax_inference::GenerateResult ask(std::string prompt) {
    gax_inference::GenerateRequest r;
    r.prompt = std::move(prompt);
    r.model = "mlx/qwen";
    return gax_async::block_on(engine->generate_tracked(std::move(r)));
  }

  // The server's stderr logs: one per start, with the requests it served.
  std::vector<std::string> server_logs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d / "home/logs"))
      if (e.path().string().ends_with(".stderr.log")) out.push_back(gax_testing::read_file(e.path()));
    return out;
  }
};

TEST(ManagedVllmDispatch, ThePoolStartsTheServerAndTheRequestIsSentToIt) {
  ManagedWiring w;
  auto first = w.ask("hello there");
  ASSERT_TRUE(first) << first.error().message();
  // The model the server was started with is the one the request names; the prompt arrived.
  const auto model_dir = (w.d / "models").string();
  EXPECT_TRUE(first->text.starts_with("model=" + model_dir)) << first->text;
  EXPECT_TRUE(first->text.ends_with(" prompt=hello there")) << first->text;
  EXPECT_EQ(first->model_used, "Qwen MLX");

  // The server's memory is booked as resident under its allocation, and nothing is left pending.
  const auto allocation = gax_inference::vllm_process_allocation_id("mlx/qwen");
  EXPECT_TRUE(w.admission->resident().contains(allocation));
  EXPECT_FALSE(w.admission->teardown_pending("mlx/qwen"));
  // The dispatch lock went with the request: another dispatch of the model is granted at once.
  EXPECT_NE(gax_async::block_on(w.pool->acquire_dispatch("mlx/qwen")), nullptr);

  // A second generation reuses the running server.
  auto second = w.ask("and again");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->text.ends_with(" prompt=and again")) << second->text;
  const auto logs = w.server_logs();
  ASSERT_EQ(logs.size(), 1u);
  std::size_t served = 0;
  for (auto at = logs[0].find("request /v1/chat/completions"); at != std::string::npos;
       at = logs[0].find("request /v1/chat/completions", at + 1))
    ++served;
  EXPECT_EQ(served, 2u);
}

}  // namespace
}  // namespace gax_local
