// Small random Qwen3 models written as GGUF files, and the naive f32 reference that computes
// their logits in plain loops: shared by the model, back-end and decode-loop tests.
#pragma once

#include <gtest/gtest.h>

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gax_gguf/gguf.hpp"
#include "gax_gguf/qwen3.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_gguf::test_models {

namespace fs = std::filesystem;

// This test process's own scratch directory, removed when it exits: runs of the suite side by side
// (another clone's, another binary's) never share a file.
inline const fs::path& scratch_root() {
  static const gax_testing::TempDir dir;
  return dir.path();
}

// The process's resident pages of mapped files, in kB (RssFile of /proc/self/status).
inline long resident_file_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

struct Shape {
  std::uint32_t H = 4, K = 2, D = 64, N = 2, E = 256, F = 512, V = 300, P = 64;
  std::optional<std::uint32_t> dtype;  // general.dtype, when written
  std::string architecture = "qwen3";  // also the prefix of the metadata keys
  // Mixture of experts ("qwen3moe" files): experts per block (0: dense blocks), chosen per token,
  // and the width of one expert.
  std::uint32_t experts = 0, used = 0, expert_ffn = 128;
  TensorType expert_type = TensorType::f32;
  bool output_head = true;
};

// The weights of a small random model, kept as the floats the file's blocks decode to, so the
// reference below computes with exactly the weights the model holds.
struct Weights {
  Shape s;
  std::map<std::string, std::vector<float>> w;
};

inline std::vector<std::uint8_t> encode_as(TensorType type, std::vector<float>& values, std::uint64_t row) {
  if (type == TensorType::f32) return f32_bytes(values);
  const auto gtype = static_cast<wsp_ggml_type>(type);
  const std::uint64_t rows = values.size() / row;
  std::vector<std::uint8_t> out(wsp_ggml_row_size(gtype, static_cast<int64_t>(row)) * rows);
  wsp_ggml_wsp_quantize_chunk(gtype, values.data(), out.data(), 0, static_cast<int64_t>(rows),
                              static_cast<int64_t>(row), nullptr);
  // The reference uses the values the blocks decode to.
  wsp_ggml_get_type_traits(gtype)->to_float(out.data(), values.data(), static_cast<int64_t>(values.size()));
  return out;
}

inline Weights write_model(const fs::path& path, TensorType type, std::uint32_t seed, bool tied_output = false,
                           Shape s = {}) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  Weights out{s, {}};
  Writer wr;
  wr.set_string("general.architecture", s.architecture);
  if (s.dtype) wr.set_u32("general.dtype", *s.dtype);
  const std::string a = s.architecture == "qwen3moe" ? "qwen3moe" : "qwen3";
  wr.set_u32(a + ".attention.head_count", s.H);
  wr.set_u32(a + ".attention.head_count_kv", s.K);
  wr.set_u32(a + ".attention.key_length", s.D);
  wr.set_u32(a + ".block_count", s.N);
  wr.set_u32(a + ".embedding_length", s.E);
  wr.set_u32(a + ".context_length", s.P);
  wr.set_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
  wr.set_f32(a + ".rope.freq_base", 10000.0f);
  if (a == "qwen3moe") {
    wr.set_u32(a + ".expert_count", s.experts);
    wr.set_u32(a + ".expert_used_count", s.used);
  }
  auto matrix = [&](const std::string& name, std::uint64_t in, std::uint64_t outs, float scale, TensorType t) {
    std::vector<float> v(in * outs);
    for (auto& x : v) x = n(rng) * scale;
    auto bytes = encode_as(t, v, in);
    wr.add_tensor(name, {in, outs}, t, std::move(bytes));
    out.w[name] = std::move(v);
  };
  auto norm = [&](const std::string& name, std::uint64_t len) {
    std::vector<float> v(len);
    for (auto& x : v) x = 1.0f + 0.1f * n(rng);
    wr.add_tensor(name, {len}, TensorType::f32, f32_bytes(v));
    out.w[name] = std::move(v);
  };
  matrix("token_embd.weight", s.E, s.V, 1.0f, type);
  for (std::uint32_t i = 0; i < s.N; ++i) {
    const std::string p = "blk." + std::to_string(i);
    norm(p + ".attn_norm.weight", s.E);
    norm(p + ".ffn_norm.weight", s.E);
    matrix(p + ".attn_q.weight", s.E, s.H * s.D, 0.08f, type);
    matrix(p + ".attn_k.weight", s.E, s.K * s.D, 0.08f, type);
    matrix(p + ".attn_v.weight", s.E, s.K * s.D, 0.08f, type);
    matrix(p + ".attn_output.weight", s.H * s.D, s.E, 0.05f, type);
    norm(p + ".attn_q_norm.weight", s.D);
    norm(p + ".attn_k_norm.weight", s.D);
    if (s.experts > 0) {
      matrix(p + ".ffn_gate_inp.weight", s.E, s.experts, 0.3f, TensorType::f32);
      // Stacks of E experts: gate and up E x F x H, down E x H x F (innermost first in the file).
      auto stack = [&](const std::string& name, std::uint64_t in, std::uint64_t outs, float scale) {
        std::vector<float> v(in * outs * s.experts);
        for (auto& x : v) x = n(rng) * scale;
        auto bytes = encode_as(s.expert_type, v, in);
        wr.add_tensor(name, {in, outs, s.experts}, s.expert_type, std::move(bytes));
        out.w[name] = std::move(v);
      };
      stack(p + ".ffn_gate_exps.weight", s.E, s.expert_ffn, 0.06f);
      stack(p + ".ffn_up_exps.weight", s.E, s.expert_ffn, 0.06f);
      stack(p + ".ffn_down_exps.weight", s.expert_ffn, s.E, 0.06f);
    } else {
      matrix(p + ".ffn_gate.weight", s.E, s.F, 0.06f, type);
      matrix(p + ".ffn_up.weight", s.E, s.F, 0.06f, type);
      matrix(p + ".ffn_down.weight", s.F, s.E, 0.04f, type);
    }
  }
  norm("output_norm.weight", s.E);
  if (!tied_output && s.output_head) matrix("output.weight", s.E, s.V, 0.1f, type);
  EXPECT_TRUE(wr.write(path));
  return out;
}

// ---- The naive reference, in plain loops over 32-bit floats (64-bit accumulators) ----
// Optimised even in the tests' -Og build: the decode tests follow whole windows token by token,
// and at -Og these loops were most of the suite's time.
#pragma GCC push_options
#pragma GCC optimize("O2")

inline std::vector<float> matvec(const std::vector<float>& w, std::uint32_t in, const std::vector<float>& x) {
  std::vector<float> y(w.size() / in);
  for (std::size_t o = 0; o < y.size(); ++o) {
    double acc = 0;
    for (std::uint32_t i = 0; i < in; ++i) acc += static_cast<double>(w[o * in + i]) * x[i];
    y[o] = static_cast<float>(acc);
  }
  return y;
}

inline void rmsnorm(float* x, std::size_t n, const std::vector<float>& w) {
  double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(x[i] * inv * w[i]);
}

// Sine and cosine tables computed as the embedding model computes them, in f32 or f16 steps.
struct RopeTables {
  std::vector<float> cos, sin;  // [P][D/2]
};

inline RopeTables rope_tables(std::uint32_t D, std::uint32_t P, double base, bool half) {
  auto round = [&](float x) { return half ? half_to_float(float_to_half(x)) : x; };
  RopeTables t;
  for (std::uint32_t p = 0; p < P; ++p) {
    for (std::uint32_t k = 0; k < D / 2; ++k) {
      const float inv = round(1.0f / static_cast<float>(std::pow(base, 2.0 * k / D)));
      const float angle = round(round(static_cast<float>(p)) * inv);
      t.cos.push_back(round(std::cos(angle)));
      t.sin.push_back(round(std::sin(angle)));
    }
  }
  return t;
}

inline void rope(float* x, std::uint32_t D, std::uint32_t pos, const RopeTables* tables = nullptr) {
  for (std::uint32_t c = 0; c < D / 2; ++c) {
    double cs, sn;
    if (tables) {
      cs = tables->cos[pos * (D / 2) + c];
      sn = tables->sin[pos * (D / 2) + c];
    } else {
      const double theta = pos * std::pow(10000.0, -2.0 * c / D);
      cs = std::cos(theta);
      sn = std::sin(theta);
    }
    const double a = x[c], b = x[c + D / 2];
    x[c] = static_cast<float>(a * cs - b * sn);
    x[c + D / 2] = static_cast<float>(b * cs + a * sn);
  }
}

// What the reference keeps of the positions it has read: each layer's keys and values, by position.
struct ReferenceCache {
  std::vector<std::vector<std::vector<float>>> k, v;  // [layer][position]
  std::size_t positions() const { return k.empty() ? 0 : k[0].size(); }
};

// The final-normalised hidden vector of the next position, `token`, after those in `cache` (which
// takes its keys and values). Each position depends on those before it alone, so reading tokens
// one at a time gives what reading them together gives, without recomputing the earlier ones.
inline std::vector<float> reference_next(const Weights& m, ReferenceCache& cache, std::uint32_t token,
                                         const RopeTables* tables = nullptr) {
  const Shape& s = m.s;
  auto W = [&](const std::string& k) -> const std::vector<float>& { return m.w.at(k); };
  if (cache.k.empty()) {
    cache.k.resize(s.N);
    cache.v.resize(s.N);
  }
  const std::size_t t = cache.positions();
  const auto& emb = W("token_embd.weight");
  std::vector<float> h(emb.begin() + token * s.E, emb.begin() + (token + 1) * s.E);
  for (std::uint32_t l = 0; l < s.N; ++l) {
    const std::string p = "blk." + std::to_string(l);
    auto x = h;
    rmsnorm(x.data(), s.E, W(p + ".attn_norm.weight"));
    auto q = matvec(W(p + ".attn_q.weight"), s.E, x);
    auto kt = matvec(W(p + ".attn_k.weight"), s.E, x);
    for (std::uint32_t hd = 0; hd < s.H; ++hd) {
      rmsnorm(&q[hd * s.D], s.D, W(p + ".attn_q_norm.weight"));
      rope(&q[hd * s.D], s.D, static_cast<std::uint32_t>(t), tables);
    }
    for (std::uint32_t hd = 0; hd < s.K; ++hd) {
      rmsnorm(&kt[hd * s.D], s.D, W(p + ".attn_k_norm.weight"));
      rope(&kt[hd * s.D], s.D, static_cast<std::uint32_t>(t), tables);
    }
    cache.k[l].push_back(std::move(kt));
    cache.v[l].push_back(matvec(W(p + ".attn_v.weight"), s.E, x));
    const auto& k = cache.k[l];
    const auto& v = cache.v[l];
    std::vector<float> o(s.H * s.D, 0.0f);
    for (std::uint32_t hd = 0; hd < s.H; ++hd) {
      const std::uint32_t kv = hd / (s.H / s.K);
      std::vector<double> sc(t + 1);
      double mx = -1e300;
      for (std::size_t u = 0; u <= t; ++u) {
        double d = 0;
        for (std::uint32_t c = 0; c < s.D; ++c) d += static_cast<double>(q[hd * s.D + c]) * k[u][kv * s.D + c];
        sc[u] = d / std::sqrt(static_cast<double>(s.D));
        mx = std::max(mx, sc[u]);
      }
      double sum = 0;
      for (auto& e : sc) sum += (e = std::exp(e - mx));
      for (std::size_t u = 0; u <= t; ++u) {
        for (std::uint32_t c = 0; c < s.D; ++c) o[hd * s.D + c] += static_cast<float>(sc[u] / sum * v[u][kv * s.D + c]);
      }
    }
    const auto att = matvec(W(p + ".attn_output.weight"), s.H * s.D, o);
    for (std::uint32_t i = 0; i < s.E; ++i) h[i] += att[i];
    auto y = h;
    rmsnorm(y.data(), s.E, W(p + ".ffn_norm.weight"));
    auto mlp = [&](const float* gw, const float* uw, const float* dw, std::uint32_t f) {
      std::vector<float> gate(f), out(s.E);
      for (std::uint32_t o = 0; o < f; ++o) {
        double a = 0, b = 0;
        for (std::uint32_t i = 0; i < s.E; ++i) {
          a += static_cast<double>(gw[o * s.E + i]) * y[i];
          b += static_cast<double>(uw[o * s.E + i]) * y[i];
        }
        gate[o] = static_cast<float>(a / (1.0 + std::exp(-a)) * b);
      }
      for (std::uint32_t o = 0; o < s.E; ++o) {
        double a = 0;
        for (std::uint32_t i = 0; i < f; ++i) a += static_cast<double>(dw[o * f + i]) * gate[i];
        out[o] = static_cast<float>(a);
      }
      return out;
    };
    if (m.w.contains(p + ".ffn_gate_inp.weight")) {
      // Router softmax, the top experts (ties: the lower index), weights renormalised.
      const auto logits = matvec(W(p + ".ffn_gate_inp.weight"), s.E, y);
      const float mx = *std::max_element(logits.begin(), logits.end());
      std::vector<float> prob(logits.size());
      float sum = 0;
      for (std::size_t e = 0; e < prob.size(); ++e) sum += (prob[e] = std::exp(logits[e] - mx));
      for (auto& x : prob) x /= sum;
      std::vector<std::uint32_t> order(prob.size());
      for (std::uint32_t e = 0; e < order.size(); ++e) order[e] = e;
      std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return prob[a] > prob[b]; });
      double total = 0;
      for (std::uint32_t j = 0; j < s.used; ++j) total += prob[order[j]];
      const std::size_t F = s.expert_ffn;
      for (std::uint32_t j = 0; j < s.used; ++j) {
        const std::uint32_t e = order[j];
        const auto d = mlp(&W(p + ".ffn_gate_exps.weight")[e * F * s.E], &W(p + ".ffn_up_exps.weight")[e * F * s.E],
                           &W(p + ".ffn_down_exps.weight")[e * F * s.E], s.expert_ffn);
        for (std::uint32_t i = 0; i < s.E; ++i) h[i] += static_cast<float>(prob[e] / total * d[i]);
      }
    } else {
      const auto d =
          mlp(W(p + ".ffn_gate.weight").data(), W(p + ".ffn_up.weight").data(), W(p + ".ffn_down.weight").data(), s.F);
      for (std::uint32_t i = 0; i < s.E; ++i) h[i] += d[i];
    }
  }
  rmsnorm(h.data(), s.E, W("output_norm.weight"));
  return h;
}

// The final-normalised hidden vectors at every position of `tokens`.
inline std::vector<std::vector<float>> reference_hidden(const Weights& m, const std::vector<std::uint32_t>& tokens,
                                                        const RopeTables* tables = nullptr) {
  ReferenceCache cache;
  std::vector<std::vector<float>> h;
  for (const std::uint32_t token : tokens) h.push_back(reference_next(m, cache, token, tables));
  return h;
}

// The logits of one final-normalised hidden vector.
inline std::vector<float> reference_logits(const Weights& m, const std::vector<float>& hidden) {
  const auto& out = m.w.contains("output.weight") ? m.w.at("output.weight") : m.w.at("token_embd.weight");
  return matvec(out, m.s.E, hidden);
}

// Logits at every position of `tokens`.
inline std::vector<std::vector<float>> reference(const Weights& m, const std::vector<std::uint32_t>& tokens,
                                                 const RopeTables* tables = nullptr) {
  std::vector<std::vector<float>> logits;
  for (const auto& x : reference_hidden(m, tokens, tables)) logits.push_back(reference_logits(m, x));
  return logits;
}

#pragma GCC pop_options

// Largest difference relative to the largest reference logit.
inline double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(got[i] - want[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(want[i])));
  }
  return diff / scale;
}

inline std::size_t argmax(const std::vector<float>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

}  // namespace gax_gguf::test_models
