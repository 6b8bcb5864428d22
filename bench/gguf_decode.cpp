// Prompt processing and decode rates of the in-process GGUF back-end on a generated Qwen3 model
// (random weights in each of Q8_0, Q4_0 and Q4_K, ~170 MB in Q8_0), set against llama.cpp on the same file, thread
// count, prompt and greedy decode (bench_gguf_llama, built from bench/native), and against the memory-bandwidth floor
// of decoding: each decode step reads every weight once, so no decode can beat (weight bytes /
// memcpy rate) per token. Each side runs in a child process of its own, in turns, so their memory
// peaks (VmHWM) are their own and both see the same machine; the best round of each is reported.
//
//   bench_gguf_decode [--threads N] [--prompt N] [--decode N] [--layers N] [--rounds N]
//                     [--type q8_0|q4_0|q4_k|all] [--llama PATH | --no-llama] [--keep DIR]
#include <ggml.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gax_gguf/backend.hpp"
#include "gax_gguf/gguf.hpp"

#ifndef GAX_BENCH_LLAMA
#define GAX_BENCH_LLAMA ""
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gax_gguf::Value;
using gax_gguf::ValueType;

struct Dims {
  std::uint32_t E = 1024, F = 2816, H = 16, K = 8, D = 64, N = 8, V = 32000, P = 4096;
};

// The byte-level vocabulary llama.cpp's "gpt2" tokenizer expects, with the merges that make it:
// the 256 byte symbols, then two-symbol tokens each made by one merge, then the two control
// tokens. The benchmark feeds token ids, so only its shape matters, but it is a complete one.
void write_vocabulary(gax_gguf::Writer& wr, std::uint32_t V) {
  // Printable bytes stand for themselves; the others are shifted past U+00FF, in byte order.
  std::vector<std::string> byte_symbol(256);
  int shifted = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    const unsigned cp = printable ? static_cast<unsigned>(b) : 256u + static_cast<unsigned>(shifted++);
    std::string u;
    if (cp < 0x80) {
      u += static_cast<char>(cp);
    } else {
      u += static_cast<char>(0xC0 | (cp >> 6));
      u += static_cast<char>(0x80 | (cp & 0x3F));
    }
    byte_symbol[static_cast<std::size_t>(b)] = u;
  }
  std::vector<Value> tokens, types, merges;
  auto token = [&](std::string text, std::int32_t type) {
    tokens.push_back(gax_gguf::string_value(std::move(text)));
    types.push_back(Value{ValueType::i32, std::int64_t{type}, ValueType::u8});
  };
  for (const auto& s : byte_symbol) token(s, 1);
  for (std::uint32_t i = 0; tokens.size() + 2 < V; ++i) {
    const auto& a = byte_symbol[i / 256];
    const auto& b = byte_symbol[i % 256];
    token(a + b, 1);
    merges.push_back(gax_gguf::string_value(a + " " + b));
  }
  const auto eos = static_cast<std::uint32_t>(tokens.size());
  token("<|endoftext|>", 3);
  token("<|im_end|>", 3);
  wr.set_string("tokenizer.ggml.model", "gpt2");
  wr.set_string("tokenizer.ggml.pre", "qwen2");
  wr.set("tokenizer.ggml.tokens", gax_gguf::array_value(ValueType::string, std::move(tokens)));
  wr.set("tokenizer.ggml.token_type", gax_gguf::array_value(ValueType::i32, std::move(types)));
  wr.set("tokenizer.ggml.merges", gax_gguf::array_value(ValueType::string, std::move(merges)));
  wr.set_u32("tokenizer.ggml.bos_token_id", eos);
  wr.set_u32("tokenizer.ggml.eos_token_id", eos);
  wr.set("tokenizer.ggml.add_bos_token", Value{ValueType::boolean, false, ValueType::u8});
}

// The weight formats compared, as the file names them and as ggml does.
struct Format {
  const char* name;
  gax_gguf::TensorType file_type;
  wsp_ggml_type ggml_type;
};
constexpr Format kFormats[] = {
    {"Q8_0", gax_gguf::TensorType::q8_0, WSP_GGML_TYPE_Q8_0},
    {"Q4_0", gax_gguf::TensorType::q4_0, WSP_GGML_TYPE_Q4_0},
    {"Q4_K", gax_gguf::TensorType::q4_k, WSP_GGML_TYPE_Q4_K},
};

// Random weights quantised to `f` (norms in f32); returns the bytes of all weights.
std::uint64_t write_model(const fs::path& path, const Dims& d, const Format& f) {
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 1.0f);
  gax_gguf::Writer wr;
  const std::string a = "qwen3";
  wr.set_string("general.architecture", a);
  wr.set_u32(a + ".attention.head_count", d.H);
  wr.set_u32(a + ".attention.head_count_kv", d.K);
  wr.set_u32(a + ".attention.key_length", d.D);
  wr.set_u32(a + ".attention.value_length", d.D);
  wr.set_u32(a + ".block_count", d.N);
  wr.set_u32(a + ".embedding_length", d.E);
  wr.set_u32(a + ".feed_forward_length", d.F);
  wr.set_u32(a + ".context_length", d.P);
  wr.set_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
  wr.set_f32(a + ".rope.freq_base", 1000000.0f);
  write_vocabulary(wr, d.V);
  std::uint64_t total = 0;
  std::vector<float> values;
  auto matrix = [&](const std::string& name, std::uint64_t in, std::uint64_t outs, float scale) {
    values.resize(in * outs);
    for (auto& x : values) x = n(rng) * scale;
    std::vector<std::uint8_t> bytes(wsp_ggml_row_size(f.ggml_type, static_cast<int64_t>(in)) * outs);
    wsp_ggml_wsp_quantize_chunk(f.ggml_type, values.data(), bytes.data(), 0, static_cast<int64_t>(outs),
                                static_cast<int64_t>(in), nullptr);
    total += bytes.size();
    wr.add_tensor(name, {in, outs}, f.file_type, std::move(bytes));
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
    std::fprintf(stderr, "write %s: %s\n", path.c_str(), r.error().message().c_str());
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

const char* text_arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uint32_t argmax(const std::vector<float>& logits) {
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The in-process side, in a child process: the lines bench_gguf_llama prints (see there).
int run_ours(const fs::path& dir, const fs::path& prompt_file, int threads, int decode_len) {
  std::vector<std::uint32_t> prompt;
  {
    std::ifstream in(prompt_file);
    std::uint32_t id = 0;
    while (in >> id) prompt.push_back(id);
  }
  const auto l0 = Clock::now();
  auto loaded = gax_gguf::GgufBackend::load(dir, gax_gguf::ComputeDevice::cpu(), threads);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    return 1;
  }
  auto& backend = **loaded;
  if (auto r = backend.reserve(static_cast<std::uint32_t>(prompt.size() + static_cast<std::size_t>(decode_len) + 1));
      !r) {
    std::fprintf(stderr, "reserve: %s\n", r.error().message().c_str());
    return 1;
  }
  const double load_s = seconds_since(l0);
  // One warm-up pass, then the measured prompt and decode.
  if (auto w = backend.forward(std::span(prompt).first(std::min<std::size_t>(8, prompt.size())), 0); !w) {
    std::fprintf(stderr, "forward: %s\n", w.error().message().c_str());
    return 1;
  }
  backend.clear_kv_cache();
  std::vector<std::uint32_t> out;
  const auto p0 = Clock::now();
  auto logits = backend.forward(prompt, 0);
  if (!logits) {
    std::fprintf(stderr, "forward: %s\n", logits.error().message().c_str());
    return 1;
  }
  std::uint32_t token = argmax(*logits);
  const double prompt_s = seconds_since(p0);
  out.push_back(token);
  const auto d0 = Clock::now();
  for (int i = 0; i < decode_len; ++i) {
    auto step = backend.forward(std::span(&token, 1), static_cast<std::uint32_t>(prompt.size() + i));
    if (!step) {
      std::fprintf(stderr, "forward: %s\n", step.error().message().c_str());
      return 1;
    }
    token = argmax(*step);
    out.push_back(token);
  }
  const double decode_s = seconds_since(d0);
  std::printf("load_s %.6f\nprompt_s %.6f\ndecode_s %.6f\npeak_rss_kb %ld\ntokens", load_s, prompt_s, decode_s,
              peak_rss_kb());
  for (auto t : out) std::printf(" %u", t);
  std::printf("\n");
  return 0;
}

struct Run {
  bool ok = false;
  double load_s = 0, prompt_s = 0, decode_s = 0;
  long peak_rss_kb = 0;
  std::vector<long> tokens;
};

// Runs one side's child and reads its lines.
Run run_child(const std::string& command) {
  Run r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = ::pclose(p);
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> fields;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) fields[line.substr(0, sp)] = line.substr(sp + 1);
  }
  if (status != 0 || !fields.count("tokens")) return r;
  r.load_s = std::atof(fields["load_s"].c_str());
  r.prompt_s = std::atof(fields["prompt_s"].c_str());
  r.decode_s = std::atof(fields["decode_s"].c_str());
  r.peak_rss_kb = std::atol(fields["peak_rss_kb"].c_str());
  std::istringstream ids(fields["tokens"]);
  long id = 0;
  while (ids >> id) r.tokens.push_back(id);
  r.ok = true;
  return r;
}

// The best of the rounds: the least time of each phase, the largest memory peak.
Run best_of(const std::vector<Run>& runs) {
  Run b = runs.front();
  for (const auto& r : runs) {
    b.load_s = std::min(b.load_s, r.load_s);
    b.prompt_s = std::min(b.prompt_s, r.prompt_s);
    b.decode_s = std::min(b.decode_s, r.decode_s);
    b.peak_rss_kb = std::max(b.peak_rss_kb, r.peak_rss_kb);
  }
  return b;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One format: both sides on the same generated file; prints their rates, memory and ratios.
bool compare(const Format& f, const Dims& d, const fs::path& dir, const std::string& llama, int threads, int prompt_len,
             int decode_len, int rounds, double bandwidth) {
  const std::uint64_t weight_bytes = write_model(dir / "model.gguf", d, f);
  std::ofstream(dir / "tokenizer.json") << kTokenizer;
  std::mt19937 rng(11);
  {
    std::ofstream ids(dir / "prompt.txt");
    for (int i = 0; i < prompt_len; ++i) ids << std::uniform_int_distribution<std::uint32_t>(4, d.V - 3)(rng) << ' ';
  }

  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string ours_cmd = quoted(self) + " --child-ours " + quoted(dir) + " --prompt-file " +
                               quoted(dir / "prompt.txt") + " --threads " + std::to_string(threads) + " --decode " +
                               std::to_string(decode_len);
  const std::string llama_cmd = quoted(llama) + " " + quoted(dir / "model.gguf") + " " + quoted(dir / "prompt.txt") +
                                " " + std::to_string(threads) + " " + std::to_string(decode_len);
  std::vector<Run> ours_runs, llama_runs;
  for (int i = 0; i < rounds; ++i) {
    ours_runs.push_back(run_child(ours_cmd));
    if (!ours_runs.back().ok) {
      std::fprintf(stderr, "the in-process run failed (%s)\n", f.name);
      return false;
    }
    if (!llama.empty()) {
      llama_runs.push_back(run_child(llama_cmd));
      if (!llama_runs.back().ok) {
        std::fprintf(stderr, "the llama.cpp run (%s, %s) failed\n", llama.c_str(), f.name);
        return false;
      }
    }
  }
  const Run ours = best_of(ours_runs);

  // The embedding table is read one row per token; every other weight is read whole.
  const double embedding_bytes = static_cast<double>(wsp_ggml_row_size(f.ggml_type, d.E)) * static_cast<double>(d.V);
  const double bytes_per_token = static_cast<double>(weight_bytes) - embedding_bytes;
  const double floor_tps = bandwidth / bytes_per_token;
  const double prompt_tps = prompt_len / ours.prompt_s;
  const double decode_tps = decode_len / ours.decode_s;
  std::printf("\n%s: %u layers, E=%u F=%u V=%u, %.1f MB of weights; %d threads; best of %d round(s)\n", f.name, d.N,
              d.E, d.F, d.V, static_cast<double>(weight_bytes) / 1e6, threads, rounds);
  std::printf("%-10s %14s %14s %12s %9s\n", "", "prompt tok/s", "decode tok/s", "peak RSS MB", "load s");
  std::printf("%-10s %14.1f %14.2f %12.1f %9.3f\n", "gax_gguf", prompt_tps, decode_tps, ours.peak_rss_kb / 1024.0,
              ours.load_s);
  if (!llama.empty()) {
    const Run ref = best_of(llama_runs);
    const double ref_prompt = prompt_len / ref.prompt_s;
    const double ref_decode = decode_len / ref.decode_s;
    std::printf("%-10s %14.1f %14.2f %12.1f %9.3f\n", "llama.cpp", ref_prompt, ref_decode, ref.peak_rss_kb / 1024.0,
                ref.load_s);
    std::printf("%-10s %13.2fx %13.2fx %11.2fx\n", "ratio", prompt_tps / ref_prompt, decode_tps / ref_decode,
                static_cast<double>(ours.peak_rss_kb) / static_cast<double>(ref.peak_rss_kb));
    std::printf("aims: prompt >= 0.90x, decode >= 0.90x, memory <= 1.10x\n");
    // Greedy tokens position by position; after the first difference the two continue from
    // different texts, so the agreeing prefix is the figure that speaks of the forward pass.
    const std::size_t n = std::min<std::size_t>({64, ours.tokens.size(), ref.tokens.size()});
    std::size_t same = 0, prefix = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (ours.tokens[i] == ref.tokens[i]) {
        ++same;
      } else if (prefix == n) {
        prefix = i;
      }
    }
    std::printf("greedy tokens: %zu of the first %zu agree; ", same, n);
    if (prefix == n) {
      std::printf("no difference\n");
    } else {
      std::printf("first difference at token %zu (ours %ld, llama.cpp %ld)\n", prefix, ours.tokens[prefix],
                  ref.tokens[prefix]);
    }
  }
  std::printf("%.1f MB read per decoded token; bandwidth floor %.2f tokens/s; decode at %.0f%% of it\n",
              bytes_per_token / 1e6, floor_tps, 100.0 * decode_tps / floor_tps);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads =
      arg(argc, argv, "--threads", static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))));
  const int prompt_len = arg(argc, argv, "--prompt", 128);
  const int decode_len = arg(argc, argv, "--decode", 64);
  if (const char* dir = text_arg(argc, argv, "--child-ours", nullptr)) {
    return run_ours(dir, text_arg(argc, argv, "--prompt-file", ""), threads, decode_len);
  }
  const int rounds = std::max(1, arg(argc, argv, "--rounds", 2));
  const std::string llama = flag(argc, argv, "--no-llama") ? "" : text_arg(argc, argv, "--llama", GAX_BENCH_LLAMA);
  Dims d;
  d.N = static_cast<std::uint32_t>(arg(argc, argv, "--layers", 8));
  const std::string type = text_arg(argc, argv, "--type", "all");
  std::vector<Format> formats;
  for (const auto& f : kFormats) {
    std::string lower = f.name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "all" || type == lower) formats.push_back(f);
  }
  if (formats.empty()) {
    std::fprintf(stderr, "--type takes q8_0, q4_0, q4_k or all\n");
    return 2;
  }

  // --keep DIR: the model, tokenizer and prompt go there and stay, to profile either side alone
  // (the last format's files stay).
  const char* keep = text_arg(argc, argv, "--keep", nullptr);
  const fs::path dir =
      keep ? fs::path(keep) : fs::temp_directory_path() / ("gax-bench-gguf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{keep ? fs::path() : dir};
  const double bandwidth = memcpy_rate(std::size_t{512} << 20);
  std::printf("memcpy: %.2f GB/s\n", bandwidth / 1e9);
  for (const auto& f : formats) {
    if (!compare(f, d, dir, llama, threads, prompt_len, decode_len, rounds, bandwidth)) return 1;
  }
  return 0;
}
