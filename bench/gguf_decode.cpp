// Prompt processing and decode rates of the in-process GGUF back-end on a generated Qwen3 model
// (random Q8_0 weights, ~170 MB), set against the memory-bandwidth floor of decoding: each decode
// step reads every weight once, so no decode can beat (weight bytes / memcpy rate) per token.
//
//   bench_gguf_decode [--threads N] [--prompt N] [--decode N] [--layers N]
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gax_gguf/backend.hpp"
#include "gax_gguf/gguf.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Dims {
  std::uint32_t E = 1024, F = 2816, H = 16, K = 8, D = 64, N = 8, V = 32000, P = 4096;
};

// Random weights quantised to Q8_0 (norms in f32); returns the bytes of all weights.
std::uint64_t write_model(const fs::path& path, const Dims& d) {
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 1.0f);
  gax_gguf::Writer wr;
  const std::string a = "qwen3";
  wr.set_string("general.architecture", a);
  wr.set_u32(a + ".attention.head_count", d.H);
  wr.set_u32(a + ".attention.head_count_kv", d.K);
  wr.set_u32(a + ".attention.key_length", d.D);
  wr.set_u32(a + ".block_count", d.N);
  wr.set_u32(a + ".embedding_length", d.E);
  wr.set_u32(a + ".context_length", d.P);
  wr.set_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
  wr.set_f32(a + ".rope.freq_base", 1000000.0f);
  std::uint64_t total = 0;
  std::vector<float> values;
  auto matrix = [&](const std::string& name, std::uint64_t in, std::uint64_t outs, float scale) {
    values.resize(in * outs);
    for (auto& x : values) x = n(rng) * scale;
    std::vector<std::uint8_t> bytes(wsp_ggml_row_size(WSP_GGML_TYPE_Q8_0, static_cast<int64_t>(in)) * outs);
    wsp_ggml_wsp_quantize_chunk(WSP_GGML_TYPE_Q8_0, values.data(), bytes.data(), 0, static_cast<int64_t>(outs),
                                static_cast<int64_t>(in), nullptr);
    total += bytes.size();
    wr.add_tensor(name, {in, outs}, gax_gguf::TensorType::q8_0, std::move(bytes));
  };
  auto norm = [&](const std::string& name, std::uint64_t len) {
    std::vector<float> v(len);
    for (auto& x : v) x = 1.0f + 0.1f * n(rng);
    total += len * 4;
    wr.add_tensor(name, {len}, gax_gguf::TensorType::f32, gax_gguf::f32_bytes(v));
  };
  matrix("token_embd.weight", d.E, d.V, 1.0f);
  for (std::uint32_t i = 0; i < d.N; ++i) {
    const std::string p = "blk." + std::to_string(i);
    norm(p + ".attn_norm.weight", d.E);
    norm(p + ".ffn_norm.weight", d.E);
    matrix(p + ".attn_q.weight", d.E, d.H * d.D, 0.04f);
    matrix(p + ".attn_k.weight", d.E, d.K * d.D, 0.04f);
    matrix(p + ".attn_v.weight", d.E, d.K * d.D, 0.04f);
    matrix(p + ".attn_output.weight", d.H * d.D, d.E, 0.03f);
    norm(p + ".attn_q_norm.weight", d.D);
    norm(p + ".attn_k_norm.weight", d.D);
    matrix(p + ".ffn_gate.weight", d.E, d.F, 0.03f);
    matrix(p + ".ffn_up.weight", d.E, d.F, 0.03f);
    matrix(p + ".ffn_down.weight", d.F, d.E, 0.02f);
  }
  norm("output_norm.weight", d.E);
  matrix("output.weight", d.E, d.V, 0.05f);
  if (auto r = wr.write(path); !r) {
    std::fprintf(stderr, "write %s: %s\n", path.c_str(), r.error().c_str());
    std::exit(1);
  }
  return total;
}

// A byte-level tokenizer the loader accepts; the benchmark feeds token ids directly.
const char* kTokenizer = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":[]},
 "added_tokens":[{"id":2,"content":"<|endoftext|>","special":true},{"id":3,"content":"<|im_end|>","special":true}]})";

// The machine's copy rate over a buffer far larger than the caches: bytes copied per second, the
// best of a few copies. A copy also writes, so this is a conservative stand-in for a pure read.
double memcpy_rate(std::size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s);
    src[static_cast<std::size_t>(i)] = dst[bytes - 1 - static_cast<std::size_t>(i)];
  }
  return best;
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = arg(argc, argv, "--threads",
                          static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))));
  const int prompt_len = arg(argc, argv, "--prompt", 128);
  const int decode_len = arg(argc, argv, "--decode", 64);
  Dims d;
  d.N = static_cast<std::uint32_t>(arg(argc, argv, "--layers", 8));

  const fs::path dir = fs::temp_directory_path() / ("gax-bench-gguf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::uint64_t weight_bytes = write_model(dir / "model.gguf", d);
  std::ofstream(dir / "tokenizer.json") << kTokenizer;

  auto loaded = gax_gguf::GgufBackend::load(dir, gax_gguf::ComputeDevice::cpu(), threads);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    return 1;
  }
  auto& backend = **loaded;
  if (auto r = backend.reserve(static_cast<std::uint32_t>(prompt_len + decode_len)); !r) {
    std::fprintf(stderr, "reserve: %s\n", r.error().message().c_str());
    return 1;
  }
  std::mt19937 rng(11);
  std::vector<std::uint32_t> prompt(static_cast<std::size_t>(prompt_len));
  for (auto& t : prompt) t = std::uniform_int_distribution<std::uint32_t>(4, d.V - 1)(rng);

  // One warm-up pass, then the measured prompt and decode.
  if (auto w = backend.forward(std::span(prompt).first(8), 0); !w) {
    std::fprintf(stderr, "forward: %s\n", w.error().message().c_str());
    return 1;
  }
  backend.clear_kv_cache();
  const auto p0 = Clock::now();
  auto logits = backend.forward(prompt, 0);
  const double prefill_s = std::chrono::duration<double>(Clock::now() - p0).count();
  if (!logits) return 1;
  std::uint32_t token = static_cast<std::uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
  const auto d0 = Clock::now();
  for (int i = 0; i < decode_len; ++i) {
    auto step = backend.forward(std::span(&token, 1), static_cast<std::uint32_t>(prompt_len + i));
    if (!step) return 1;
    token = static_cast<std::uint32_t>(std::max_element(step->begin(), step->end()) - step->begin());
  }
  const double decode_s = std::chrono::duration<double>(Clock::now() - d0).count();

  const double bandwidth = memcpy_rate(std::size_t{512} << 20);
  // The embedding table is read one row per token; every other weight is read whole.
  const double embedding_bytes =
      static_cast<double>(wsp_ggml_row_size(WSP_GGML_TYPE_Q8_0, d.E)) * static_cast<double>(d.V);
  const double bytes_per_token = static_cast<double>(weight_bytes) - embedding_bytes;
  const double floor_tps = bandwidth / bytes_per_token;
  const double prompt_tps = prompt_len / prefill_s;
  const double decode_tps = decode_len / decode_s;
  std::printf("model: %u layers, E=%u F=%u V=%u, Q8_0, %.1f MB of weights; %d threads\n", d.N, d.E, d.F, d.V,
              static_cast<double>(weight_bytes) / 1e6, threads);
  std::printf("prompt:  %d tokens in %.3f s = %.1f tokens/s\n", prompt_len, prefill_s, prompt_tps);
  std::printf("decode:  %d tokens in %.3f s = %.2f tokens/s\n", decode_len, decode_s, decode_tps);
  std::printf("memcpy:  %.2f GB/s; %.1f MB read per decoded token; bandwidth floor %.2f tokens/s\n", bandwidth / 1e9,
              bytes_per_token / 1e6, floor_tps);
  std::printf("decode at %.0f%% of the bandwidth floor\n", 100.0 * decode_tps / floor_tps);
  return 0;
}
