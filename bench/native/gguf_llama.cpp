// llama.cpp's side of bench/gguf_decode.cpp: loads the GGUF file that benchmark generated, feeds the
// same prompt ids in one batch, then decodes greedily one token at a time, and prints what it
// measured in the lines bench_gguf_decode reads:
//
//   bench_gguf_llama MODEL.gguf PROMPT_IDS_FILE THREADS DECODE
//
//   load_s <seconds>      model and context creation
//   prompt_s <seconds>    the prompt's one batch
//   decode_s <seconds>    DECODE single-token steps
//   peak_rss_kb <kB>      the process's peak resident memory (VmHWM)
//   tokens <id> ...       the greedy tokens: the prompt's, then one per decode step
//
// Run as a separate process, so its memory peak is its own and no llama.cpp symbol meets the
// project's copy of ggml.
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Greedy choice over the last position's logits; the lowest id wins a tie, as in bench_gguf_decode.
llama_token argmax(const float* logits, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (logits[i] > logits[best]) best = i;
  return best;
}

void quiet(lm_ggml_log_level level, const char* text, void*) {
  if (level == LM_GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODEL.gguf PROMPT_IDS_FILE THREADS DECODE\n", argv[0]);
    return 2;
  }
  const char* model_path = argv[1];
  const int threads = std::atoi(argv[3]);
  const int decode_len = std::atoi(argv[4]);
  std::vector<llama_token> prompt;
  {
    std::ifstream in(argv[2]);
    long id = 0;
    while (in >> id) prompt.push_back(static_cast<llama_token>(id));
  }
  if (prompt.empty() || threads < 1 || decode_len < 0) {
    std::fprintf(stderr, "no prompt ids, or a bad thread or decode count\n");
    return 2;
  }

  llama_log_set(quiet, nullptr);
  llama_backend_init();
  const auto l0 = Clock::now();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path, mp);
  if (!model) {
    std::fprintf(stderr, "llama.cpp could not load %s\n", model_path);
    return 1;
  }
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(prompt.size() + static_cast<std::size_t>(decode_len) + 1);
  cp.n_batch = static_cast<uint32_t>(prompt.size());
  cp.n_ubatch = static_cast<uint32_t>(prompt.size());
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cp);
  if (!ctx) {
    std::fprintf(stderr, "llama.cpp could not create a context\n");
    return 1;
  }
  const double load_s = seconds_since(l0);
  const int vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));

  // One warm-up batch, as bench_gguf_decode does, then an empty cache for the measured run.
  {
    std::vector<llama_token> warm(prompt.begin(), prompt.begin() + std::min<std::size_t>(8, prompt.size()));
    if (llama_decode(ctx, llama_batch_get_one(warm.data(), static_cast<int32_t>(warm.size()))) != 0) {
      std::fprintf(stderr, "llama_decode failed (warm-up)\n");
      return 1;
    }
    llama_memory_clear(llama_get_memory(ctx), true);
  }

  std::vector<llama_token> out;
  const auto p0 = Clock::now();
  if (llama_decode(ctx, llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))) != 0) {
    std::fprintf(stderr, "llama_decode failed (prompt)\n");
    return 1;
  }
  llama_token token = argmax(llama_get_logits_ith(ctx, -1), vocab);
  const double prompt_s = seconds_since(p0);
  out.push_back(token);
  const auto d0 = Clock::now();
  for (int i = 0; i < decode_len; ++i) {
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) {
      std::fprintf(stderr, "llama_decode failed (step %d)\n", i);
      return 1;
    }
    token = argmax(llama_get_logits_ith(ctx, -1), vocab);
    out.push_back(token);
  }
  const double decode_s = seconds_since(d0);

  std::printf("load_s %.6f\nprompt_s %.6f\ndecode_s %.6f\npeak_rss_kb %ld\ntokens", load_s, prompt_s, decode_s,
              peak_rss_kb());
  for (auto t : out) std::printf(" %d", t);
  std::printf("\n");
  llama_free(ctx);
  llama_model_free(model);
  llama_backend_free();
  return 0;
}
