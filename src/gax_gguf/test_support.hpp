// Small random Qwen3 models written as GGUF files, and the naive f32 reference that computes
// their logits in plain loops: shared by the model, back-end and decode-loop tests.
#pragma once

#include <gtest/gtest.h>

#include <ggml.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gax_gguf/gguf.hpp"
#include "gax_gguf/qwen3.hpp"

namespace gax_gguf::test_models {

namespace fs = std::filesystem;

struct Shape {
  std::uint32_t H = 4, K = 2, D = 64, N = 2, E = 256, F = 512, V = 300, P = 64;
  std::optional<std::uint32_t> dtype;  // general.dtype, when written
  std::string architecture = "qwen3";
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
  wsp_ggml_wsp_quantize_chunk(gtype, values.data(), out.data(), 0, static_cast<int64_t>(rows), static_cast<int64_t>(row), nullptr);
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
  wr.set_u32("qwen3.attention.head_count", s.H);
  wr.set_u32("qwen3.attention.head_count_kv", s.K);
  wr.set_u32("qwen3.attention.key_length", s.D);
  wr.set_u32("qwen3.block_count", s.N);
  wr.set_u32("qwen3.embedding_length", s.E);
  wr.set_u32("qwen3.context_length", s.P);
  wr.set_f32("qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
  wr.set_f32("qwen3.rope.freq_base", 10000.0f);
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
    matrix(p + ".ffn_gate.weight", s.E, s.F, 0.06f, type);
    matrix(p + ".ffn_up.weight", s.E, s.F, 0.06f, type);
    matrix(p + ".ffn_down.weight", s.F, s.E, 0.04f, type);
  }
  norm("output_norm.weight", s.E);
  if (!tied_output) matrix("output.weight", s.E, s.V, 0.1f, type);
  EXPECT_TRUE(wr.write(path));
  return out;
}

// ---- The naive reference, in plain loops over 32-bit floats (64-bit accumulators) ----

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

// The final-normalised hidden vectors at every position of `tokens`.
inline std::vector<std::vector<float>> reference_hidden(const Weights& m, const std::vector<std::uint32_t>& tokens,
                                                        const RopeTables* tables = nullptr) {
  const Shape& s = m.s;
  auto W = [&](const std::string& k) -> const std::vector<float>& { return m.w.at(k); };
  const std::size_t T = tokens.size();
  std::vector<std::vector<float>> h(T);
  for (std::size_t t = 0; t < T; ++t) {
    const auto& emb = W("token_embd.weight");
    h[t].assign(emb.begin() + tokens[t] * s.E, emb.begin() + (tokens[t] + 1) * s.E);
  }
  for (std::uint32_t l = 0; l < s.N; ++l) {
    const std::string p = "blk." + std::to_string(l);
    std::vector<std::vector<float>> q(T), k(T), v(T);
    for (std::size_t t = 0; t < T; ++t) {
      auto x = h[t];
      rmsnorm(x.data(), s.E, W(p + ".attn_norm.weight"));
      q[t] = matvec(W(p + ".attn_q.weight"), s.E, x);
      k[t] = matvec(W(p + ".attn_k.weight"), s.E, x);
      v[t] = matvec(W(p + ".attn_v.weight"), s.E, x);
      for (std::uint32_t hd = 0; hd < s.H; ++hd) {
        rmsnorm(&q[t][hd * s.D], s.D, W(p + ".attn_q_norm.weight"));
        rope(&q[t][hd * s.D], s.D, static_cast<std::uint32_t>(t), tables);
      }
      for (std::uint32_t hd = 0; hd < s.K; ++hd) {
        rmsnorm(&k[t][hd * s.D], s.D, W(p + ".attn_k_norm.weight"));
        rope(&k[t][hd * s.D], s.D, static_cast<std::uint32_t>(t), tables);
      }
    }
    for (std::size_t t = 0; t < T; ++t) {
      std::vector<float> o(s.H * s.D, 0.0f);
      for (std::uint32_t hd = 0; hd < s.H; ++hd) {
        const std::uint32_t kv = hd / (s.H / s.K);
        std::vector<double> sc(t + 1);
        double mx = -1e300;
        for (std::size_t u = 0; u <= t; ++u) {
          double d = 0;
          for (std::uint32_t c = 0; c < s.D; ++c) d += static_cast<double>(q[t][hd * s.D + c]) * k[u][kv * s.D + c];
          sc[u] = d / std::sqrt(static_cast<double>(s.D));
          mx = std::max(mx, sc[u]);
        }
        double sum = 0;
        for (auto& x : sc) sum += (x = std::exp(x - mx));
        for (std::size_t u = 0; u <= t; ++u) {
          for (std::uint32_t c = 0; c < s.D; ++c) o[hd * s.D + c] += static_cast<float>(sc[u] / sum * v[u][kv * s.D + c]);
        }
      }
      const auto att = matvec(W(p + ".attn_output.weight"), s.H * s.D, o);
      for (std::uint32_t i = 0; i < s.E; ++i) h[t][i] += att[i];
      auto y = h[t];
      rmsnorm(y.data(), s.E, W(p + ".ffn_norm.weight"));
      auto g = matvec(W(p + ".ffn_gate.weight"), s.E, y);
      const auto u = matvec(W(p + ".ffn_up.weight"), s.E, y);
      for (std::size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
      const auto d = matvec(W(p + ".ffn_down.weight"), s.F, g);
      for (std::uint32_t i = 0; i < s.E; ++i) h[t][i] += d[i];
    }
  }
  for (std::size_t t = 0; t < T; ++t) rmsnorm(h[t].data(), s.E, W("output_norm.weight"));
  return h;
}

// Logits at every position of `tokens`.
inline std::vector<std::vector<float>> reference(const Weights& m, const std::vector<std::uint32_t>& tokens) {
  const auto h = reference_hidden(m, tokens);
  const auto& out = m.w.contains("output.weight") ? m.w.at("output.weight") : m.w.at("token_embd.weight");
  std::vector<std::vector<float>> logits;
  for (const auto& x : h) logits.push_back(matvec(out, m.s.E, x));
  return logits;
}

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
