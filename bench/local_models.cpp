// The local model layer's two hot paths, each with its aim, from one run:
// - the availability pass over 200 catalogue rows with a warm file-system cache (local GGUF and
//   MLX rows whose files are on disk, hub snapshots, remote rows with key variables), a quick pass
//   as the engine runs per request: aim under 1 ms;
// - a model file download from a loopback hub through the hub client (HEAD, streamed GET into a
//   temporary blob hashed on the way, fsync, rename, snapshot link, refs) against the plainest
//   verified durable copy of the same bytes: one GET from the same server streamed into a file
//   with the same SHA-256 and one fsync. Aim: at least 0.8 of the plain copy's throughput.
//   GAX_BENCH_DIR (default: the current directory) is where the files land; on a tmpfs the
//   fsync costs nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gax_base/hash.hpp"
#include "gax_home/env.hpp"
#include "gax_http/client.hpp"
#include "gax_local/availability.hpp"
#include "gax_local/hub_client.hpp"
#include "gax_testing/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const char* leaf) {
  const char* base = std::getenv("GAX_BENCH_DIR");
  auto dir = fs::path(base ? base : ".") / leaf;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

class QuietProbes : public gax_local::AvailabilityProbes {
 public:
  std::optional<bool> secret_status(std::string_view) override { return false; }
  bool codex_credential_present() override { return false; }
  bool openrouter_credential(bool) override { return true; }
  bool openrouter_gateway_unconfigured() override { return false; }
  void clear_openrouter_gateway_unconfigured() override {}
  bool maker_credential_rejected() override { return false; }
  void clear_maker_credential_rejected() override {}
  bool is_curated_managed_gateway_alias(std::string_view) override { return false; }
  bool codex_cli_available() override { return false; }
  bool inference_runner_registered() override { return false; }
  bool whisper_model_cached(std::string_view) override { return true; }
  gax_local::AuthorityState credential_authority_hint() override { return gax_local::AuthorityState::Unknown; }
};

void BM_AvailabilityPass200Rows(benchmark::State& state) {
  const auto dir = bench_dir("gax-bench-availability");
  gax_home::MapEnv env({{"HOME", dir.string()}, {"HF_HUB_CACHE", (dir / "hub").string()}, {"KEY_0", "set"}});
  std::vector<gax_inference::ModelSchema> rows;
  for (int i = 0; i < 200; ++i) {
    gax_inference::ModelSchema r;
    r.id = "row-" + std::to_string(i);
    r.name = "Row" + std::to_string(i);
    switch (i % 4) {
      case 0:
        r.source = gax_inference::source::Local{"org/r" + std::to_string(i), "q4.gguf", "org/t"};
        write(dir / "models" / r.name / "model.gguf", "g");
        break;
      case 1:
        r.source = gax_inference::source::Mlx{"org/m" + std::to_string(i), std::nullopt};
        write(dir / "models" / r.name / "config.json", "{}");
        write(dir / "models" / r.name / "model.safetensors", "w");
        break;
      case 2: {
        // Weights only in the hub cache: the pass looks at the snapshot.
        const auto repo = "org/s" + std::to_string(i);
        r.source = gax_inference::source::Mlx{repo, std::nullopt};
        const auto rd = dir / "hub" / ("models--org--s" + std::to_string(i));
        write(rd / "refs" / "main", "rev");
        write(rd / "snapshots" / "rev" / "config.json", "{}");
        write(rd / "snapshots" / "rev" / "model.safetensors", "w");
        break;
      }
      default: {
        gax_inference::source::RemoteApi s;
        s.api_key_env = "KEY_" + std::to_string(i % 8);
        r.source = s;
      }
    }
    rows.push_back(std::move(r));
  }
  gax_local::UnifiedRegistry reg(dir / "models", dir / "state", rows);
  QuietProbes probes;
  gax_local::AvailabilityContext ctx{&env, &probes, std::nullopt};
  gax_local::refresh_availability_with(reg, ctx, false, false, false);  // warm the cache
  for (auto _ : state) {
    gax_local::refresh_availability_with(reg, ctx, false, false, false);
    benchmark::DoNotOptimize(reg.models.begin()->second.available);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AvailabilityPass200Rows)->Unit(benchmark::kMicrosecond);

std::string sha256_stream_hex(EVP_MD_CTX* ctx) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return gax_base::hex_lower(std::span<const std::uint8_t>(md, len));
}

void download_ratio() {
  const std::size_t kSize = 64u << 20;
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto sha = gax_base::sha256_hex(content);
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  gax_testing::LoopbackHttpServer server([&](const gax_testing::HttpRequest& r) {
    gax_testing::HttpReply reply;
    if (r.method == "HEAD") {
      reply.headers = {
          {"X-Repo-Commit", commit}, {"ETag", "\"" + sha + "\""}, {"X-Linked-Size", std::to_string(kSize)}};
      return reply;
    }
    reply.body = content;
    return reply;
  });
  const auto dir = bench_dir("gax-bench-download");
  gax_http::Limits limits;
  limits.timeout = std::chrono::minutes(10);
  auto http = *gax_http::make_client(limits);
  const std::string url = server.url("/org/m/resolve/main/w.bin");

  auto plain = [&] {
    const auto path = dir / "plain.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    gax_http::Request req;
    req.url = url;
    req.on_body = [&](std::string_view chunk) {
      EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
      return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    };
    if (!http->perform(req) || ::fsync(fd) != 0 || sha256_stream_hex(ctx) != sha) std::abort();
    EVP_MD_CTX_free(ctx);
    ::close(fd);
  };
  gax_local::HubClient hub(gax_local::hf_cache::HubSettings{dir / "hub", std::nullopt, server.url("")}, http);
  auto through_hub = [&] {
    if (!hub.get_blocking("org/m", "w.bin", true)) std::abort();
  };
  auto seconds = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double plain_s = 1e300, hub_s = 1e300;
  for (int r = 0; r < 5; ++r) {  // interleaved, so drift hits both alike
    plain_s = std::min(plain_s, seconds(plain));
    hub_s = std::min(hub_s, seconds(through_hub));
  }
  const double mb = static_cast<double>(kSize) / (1 << 20);
  std::printf(
      "download of %.0f MB from a loopback hub: plain GET+SHA-256+fsync %.0f MB/s; hub client %.0f MB/s "
      "(ratio %.2f; aim >= 0.8)\n",
      mb, mb / plain_s, mb / hub_s, plain_s / hub_s);
  server.stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  download_ratio();
  return 0;
}
