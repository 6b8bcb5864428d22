#include "gax_gguf/qwen3.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <sys/mman.h>

namespace gax_gguf {

namespace {

constexpr std::size_t kGraphSize = 8192;

std::expected<std::uint32_t, std::string> need_u32(const Content& c, const char* key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(fmt::format("cannot find {} in metadata", key));
  auto u = v->as_u64();
  if (!u || std::holds_alternative<double>(v->data) || *u > UINT32_MAX) {
    return std::unexpected(fmt::format("metadata {} is not an unsigned 32-bit integer", key));
  }
  return static_cast<std::uint32_t>(*u);
}

std::expected<double, std::string> need_f32(const Content& c, const char* key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(fmt::format("cannot find {} in metadata", key));
  auto f = v->as_f64();
  if (!f) return std::unexpected(fmt::format("metadata {} is not a number", key));
  return *f;
}

std::string rendering(const Value& v) {
  switch (v.type) {
    case ValueType::string: return fmt::format("String({:?})", *v.as_string());
    case ValueType::array: return "Array";
    case ValueType::boolean: return fmt::format("Bool({})", std::get<bool>(v.data));
    case ValueType::f32: return fmt::format("F32({})", std::get<double>(v.data));
    case ValueType::f64: return fmt::format("F64({})", std::get<double>(v.data));
    default: break;
  }
  static constexpr const char* names[] = {"U8", "I8", "U16", "I16", "U32", "I32", "F32", "Bool", "String", "Array", "U64", "I64", "F64"};
  const char* name = names[static_cast<std::uint32_t>(v.type)];
  if (auto* u = std::get_if<std::uint64_t>(&v.data)) return fmt::format("{}({})", name, *u);
  if (auto* i = std::get_if<std::int64_t>(&v.data)) return fmt::format("{}({})", name, *i);
  return name;
}

std::expected<std::uint32_t, std::string> strict_u32(const Content& c, const std::string& key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(fmt::format("cannot find {} in metadata", key));
  if (v->type != ValueType::u32) return std::unexpected(fmt::format("not a u32 {}", rendering(*v)));
  return static_cast<std::uint32_t>(*v->as_u64());
}

std::expected<double, std::string> strict_f32(const Content& c, const std::string& key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(fmt::format("cannot find {} in metadata", key));
  if (v->type != ValueType::f32) return std::unexpected(fmt::format("not a f32 {}", rendering(*v)));
  return std::get<double>(v->data);
}

// The tensor types the quantized matrix product takes as weights.
bool matrix_type(TensorType t) {
  switch (t) {
    case TensorType::f32: case TensorType::f16: case TensorType::bf16: case TensorType::q4_0: case TensorType::q4_1:
    case TensorType::q5_0: case TensorType::q5_1: case TensorType::q8_0: case TensorType::q2_k: case TensorType::q3_k:
    case TensorType::q4_k: case TensorType::q5_k: case TensorType::q6_k:
      return true;
    default:
      return false;
  }
}

struct Layer {
  wsp_ggml_tensor* attn_norm = nullptr;
  wsp_ggml_tensor* ffn_norm = nullptr;
  wsp_ggml_tensor* wq = nullptr;
  wsp_ggml_tensor* wk = nullptr;
  wsp_ggml_tensor* wv = nullptr;
  wsp_ggml_tensor* wo = nullptr;
  wsp_ggml_tensor* q_norm = nullptr;
  wsp_ggml_tensor* k_norm = nullptr;
  wsp_ggml_tensor* gate = nullptr;
  wsp_ggml_tensor* up = nullptr;
  wsp_ggml_tensor* down = nullptr;
  wsp_ggml_tensor* router = nullptr;     // [H, E] f32
  wsp_ggml_tensor* gate_exps = nullptr;  // [H, F, E]
  wsp_ggml_tensor* up_exps = nullptr;    // [H, F, E]
  wsp_ggml_tensor* down_exps = nullptr;  // [F, H, E]
  wsp_ggml_tensor* k_cache = nullptr;  // [D, K, capacity]
  wsp_ggml_tensor* v_cache = nullptr;  // [D, K, capacity]
};

struct ContextDeleter {
  void operator()(wsp_ggml_context* c) const {
    if (c) wsp_ggml_free(c);
  }
};
using ContextPtr = std::unique_ptr<wsp_ggml_context, ContextDeleter>;

// Half-split rotation by precomputed tables: out[c] = x[c]cos - x[c+D/2]sin and
// out[c+D/2] = x[c+D/2]cos + x[c]sin, over x of shape [D, heads, L] and tables of [D/2, 1, L].
wsp_ggml_tensor* rotate(wsp_ggml_context* g, wsp_ggml_tensor* x, wsp_ggml_tensor* cos, wsp_ggml_tensor* sin) {
  const int64_t half = x->ne[0] / 2;
  wsp_ggml_tensor* x1 = wsp_ggml_cont(g, wsp_ggml_view_3d(g, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0));
  wsp_ggml_tensor* x2 = wsp_ggml_cont(
      g, wsp_ggml_view_3d(g, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], static_cast<std::size_t>(half) * x->nb[0]));
  wsp_ggml_tensor* a = wsp_ggml_sub(g, wsp_ggml_mul(g, x1, cos), wsp_ggml_mul(g, x2, sin));
  wsp_ggml_tensor* b = wsp_ggml_add(g, wsp_ggml_mul(g, x2, cos), wsp_ggml_mul(g, x1, sin));
  return wsp_ggml_concat(g, a, b, 0);
}

// The top `ne0` experts of each position by router probability, highest first; equal
// probabilities keep the lower expert first, so the choice does not depend on the sort.
void choose_experts(wsp_ggml_tensor* dst, int ith, int nth, void*) {
  const wsp_ggml_tensor* probs = dst->src[0];
  const int64_t experts = probs->ne[0];
  const int64_t k = dst->ne[0];
  std::vector<int32_t> order(static_cast<std::size_t>(experts));
  for (int64_t t = ith; t < dst->ne[1]; t += nth) {
    const auto* p = reinterpret_cast<const float*>(static_cast<const char*>(probs->data) + t * probs->nb[1]);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return p[a] > p[b]; });
    auto* out = reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
    std::copy(order.begin(), order.begin() + k, out);
  }
}

// The sparse feed-forward block over normalised activations [H, L]: each position's K experts by
// router probability, their weights renormalised to sum to one, computed on the quantized stacks.
wsp_ggml_tensor* experts(wsp_ggml_context* g, const Layer& l, wsp_ggml_tensor* cur, int64_t k) {
  const int64_t H = cur->ne[0], L = cur->ne[1], E = l.router->ne[1];
  wsp_ggml_tensor* probs = wsp_ggml_soft_max(g, wsp_ggml_mul_mat(g, l.router, cur));  // [E, L]
  wsp_ggml_tensor* args[] = {probs};
  wsp_ggml_tensor* chosen = wsp_ggml_custom_4d(g, WSP_GGML_TYPE_I32, k, L, 1, 1, args, 1, choose_experts, 1, nullptr);
  wsp_ggml_tensor* weights = wsp_ggml_get_rows(g, wsp_ggml_reshape_3d(g, probs, 1, E, L), chosen);  // [1, K, L]
  wsp_ggml_tensor* flat = wsp_ggml_reshape_2d(g, weights, k, L);
  flat = wsp_ggml_div(g, flat, wsp_ggml_sum_rows(g, flat));
  weights = wsp_ggml_reshape_3d(g, flat, 1, k, L);
  wsp_ggml_tensor* xs = wsp_ggml_reshape_3d(g, cur, H, 1, L);
  wsp_ggml_tensor* gate = wsp_ggml_mul_mat_id(g, l.gate_exps, xs, chosen);  // [F, K, L]
  wsp_ggml_tensor* up = wsp_ggml_mul_mat_id(g, l.up_exps, xs, chosen);
  wsp_ggml_tensor* act = wsp_ggml_mul(g, wsp_ggml_silu(g, gate), up);
  wsp_ggml_tensor* down = wsp_ggml_mul_mat_id(g, l.down_exps, act, chosen);  // [H, K, L]
  down = wsp_ggml_mul(g, down, weights);
  wsp_ggml_tensor* sum = nullptr;
  for (int64_t j = 0; j < k; ++j) {
    wsp_ggml_tensor* one = wsp_ggml_view_2d(g, down, H, L, down->nb[2], static_cast<std::size_t>(j) * down->nb[1]);
    sum = sum ? wsp_ggml_add(g, sum, one) : wsp_ggml_cont(g, one);
  }
  return sum;
}

}  // namespace

std::expected<Qwen3Config, std::string> read_qwen3_config(const Content& content) {
  Qwen3Config c;
  struct U {
    const char* key;
    std::uint32_t* out;
  };
  for (auto [key, out] : {U{"qwen3.attention.head_count", &c.head_count}, U{"qwen3.attention.head_count_kv", &c.head_count_kv},
                          U{"qwen3.attention.key_length", &c.head_dim}, U{"qwen3.block_count", &c.block_count},
                          U{"qwen3.embedding_length", &c.embedding}, U{"qwen3.context_length", &c.context}}) {
    auto v = need_u32(content, key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  auto eps = need_f32(content, "qwen3.attention.layer_norm_rms_epsilon");
  if (!eps) return std::unexpected(eps.error());
  c.rms_eps = *eps;
  auto base = need_f32(content, "qwen3.rope.freq_base");
  if (!base) return std::unexpected(base.error());
  c.rope_base = *base;
  if (c.head_count == 0 || c.head_count_kv == 0 || c.head_count % c.head_count_kv != 0) {
    return std::unexpected(fmt::format("the {} query heads cannot share {} key/value heads", c.head_count, c.head_count_kv));
  }
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.embedding == 0 || c.context == 0) {
    return std::unexpected(std::string("the head size must be even and the sizes non-zero"));
  }
  const TensorInfo* emb = content.tensor("token_embd.weight");
  if (!emb) return std::unexpected(std::string("cannot find tensor token_embd.weight"));
  if (emb->dims.size() != 2 || emb->dims[0] != c.embedding || emb->dims[1] > UINT32_MAX) {
    return std::unexpected(fmt::format("token_embd.weight has the wrong shape for an embedding of {}", c.embedding));
  }
  c.vocab = static_cast<std::uint32_t>(emb->dims[1]);
  if (c.block_count > 0) {
    const TensorInfo* gate = content.tensor("blk.0.ffn_gate.weight");
    if (!gate) return std::unexpected(std::string("cannot find tensor blk.0.ffn_gate.weight"));
    if (gate->dims.size() != 2 || gate->dims[1] > UINT32_MAX) {
      return std::unexpected(std::string("blk.0.ffn_gate.weight has the wrong shape"));
    }
    c.ffn = static_cast<std::uint32_t>(gate->dims[1]);
  }
  return c;
}

std::expected<Qwen3Config, std::string> read_qwen3moe_config(const Content& content) {
  Qwen3Config c;
  const std::string p = "qwen3moe";
  struct Key {
    const char* suffix;
    std::uint32_t* u;
    double* f;
  };
  for (auto [suffix, u, f] : {Key{".attention.head_count", &c.head_count, nullptr},
                              Key{".attention.head_count_kv", &c.head_count_kv, nullptr},
                              Key{".attention.key_length", &c.head_dim, nullptr}, Key{".block_count", &c.block_count, nullptr},
                              Key{".embedding_length", &c.embedding, nullptr},
                              Key{".attention.layer_norm_rms_epsilon", nullptr, &c.rms_eps},
                              Key{".context_length", &c.context, nullptr}, Key{".rope.freq_base", nullptr, &c.rope_base},
                              Key{".expert_count", &c.expert_count, nullptr},
                              Key{".expert_used_count", &c.expert_used, nullptr}}) {
    if (u) {
      auto v = strict_u32(content, p + suffix);
      if (!v) return std::unexpected(v.error());
      *u = *v;
    } else {
      auto v = strict_f32(content, p + suffix);
      if (!v) return std::unexpected(v.error());
      *f = *v;
    }
  }
  if (c.head_count == 0 || c.head_count_kv == 0 || c.head_count % c.head_count_kv != 0) {
    return std::unexpected(fmt::format("the {} query heads cannot share {} key/value heads", c.head_count, c.head_count_kv));
  }
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.embedding == 0 || c.context == 0) {
    return std::unexpected(std::string("the head size must be even and the sizes non-zero"));
  }
  if (c.expert_count > 0 && (c.expert_used == 0 || c.expert_used > c.expert_count)) {
    return std::unexpected(fmt::format("{} experts per token cannot be chosen from {}", c.expert_used, c.expert_count));
  }
  const TensorInfo* emb = content.tensor("token_embd.weight");
  if (!emb) return std::unexpected(std::string("cannot find tensor info for token_embd.weight"));
  if (emb->dims.size() != 2 || emb->dims[0] != c.embedding || emb->dims[1] > UINT32_MAX) {
    return std::unexpected(fmt::format("token_embd.weight has the wrong shape for an embedding of {}", c.embedding));
  }
  c.vocab = static_cast<std::uint32_t>(emb->dims[1]);
  if (c.block_count > 0) {
    const std::string name = c.expert_count > 0 ? "blk.0.ffn_gate_exps.weight" : "blk.0.ffn_gate.weight";
    const TensorInfo* gate = content.tensor(name);
    if (!gate) return std::unexpected(fmt::format("cannot find tensor info for {}", name));
    if (gate->dims.size() < 2 || gate->dims[1] > UINT32_MAX) return std::unexpected(fmt::format("{} has the wrong shape", name));
    (c.expert_count > 0 ? c.expert_ffn : c.ffn) = static_cast<std::uint32_t>(gate->dims[1]);
  }
  return c;
}

// Anonymous memory for the weights, asked to be backed by huge pages: every pass streams all of
// the weights, and with small pages that walk costs a translation miss every few kilobytes.
struct WeightMemory {
  void* data = nullptr;
  std::size_t size = 0;
  WeightMemory() = default;
  WeightMemory(const WeightMemory&) = delete;
  WeightMemory& operator=(const WeightMemory&) = delete;
  ~WeightMemory() {
    if (data) ::munmap(data, size);
  }
  bool allocate(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: small pages still work
    data = p;
    size = bytes;
    return true;
  }
};

struct Qwen3Model::Impl {
  Qwen3Config cfg;
  int threads = 1;
  WeightMemory weight_memory;  // before `weights`, which lives in it
  ContextPtr weights;
  ContextPtr cache;
  std::vector<Layer> layers;
  wsp_ggml_tensor* tok_embd = nullptr;
  wsp_ggml_tensor* output_norm = nullptr;
  wsp_ggml_tensor* output = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t cached = 0;
  RotaryTables rotary = RotaryTables::library;
  wsp_ggml_tensor* cos_table = nullptr;  // [D/2, P]
  wsp_ggml_tensor* sin_table = nullptr;
  std::expected<std::vector<float>, std::string> run(std::span<const std::uint32_t> tokens, std::uint32_t start,
                                                     bool hidden);
  struct AllocDeleter {
    void operator()(wsp_ggml_gallocr* a) const {
      if (a) wsp_ggml_gallocr_free(a);
    }
  };
  std::unique_ptr<wsp_ggml_gallocr, AllocDeleter> galloc;
  std::vector<std::uint8_t> work;
};

Qwen3Model::Qwen3Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Qwen3Model::~Qwen3Model() = default;
const Qwen3Config& Qwen3Model::config() const { return impl_->cfg; }
std::uint32_t Qwen3Model::cached_positions() const { return impl_->cached; }
void Qwen3Model::clear_kv_cache() { impl_->cached = 0; }

RotaryTables embedding_rotary(const Content& content) {
  const Value* v = content.find("general.dtype");
  if (v && v->type == ValueType::u32 && v->as_u64() == 0u) return RotaryTables::f32;
  return RotaryTables::f16;
}

std::expected<std::unique_ptr<Qwen3Model>, std::string> Qwen3Model::load(const File& file, int threads,
                                                                          RotaryTables rotary, Architecture arch) {
  const Content& content = file.content;
  const bool moe_file = arch == Architecture::moe;
  auto cfg = moe_file ? read_qwen3moe_config(content) : read_qwen3_config(content);
  if (!cfg) return std::unexpected(cfg.error());
  const std::uint64_t E = cfg->embedding, H = cfg->head_count, K = cfg->head_count_kv, D = cfg->head_dim,
                      F = cfg->ffn, V = cfg->vocab, X = cfg->expert_count, XF = cfg->expert_ffn;

  struct Want {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
    bool matrix;                      // quantized matrix, or a norm weight held as f32
    wsp_ggml_tensor** slot;
  };
  auto impl = std::make_unique<Impl>();
  impl->cfg = *cfg;
  impl->threads = std::max(1, threads);
  impl->layers.resize(cfg->block_count);
  std::vector<Want> wants;
  wants.push_back({"token_embd.weight", {E, V}, true, &impl->tok_embd});
  for (std::uint32_t i = 0; i < cfg->block_count; ++i) {
    Layer& l = impl->layers[i];
    const std::string p = fmt::format("blk.{}", i);
    wants.push_back({p + ".attn_norm.weight", {E}, false, &l.attn_norm});
    wants.push_back({p + ".ffn_norm.weight", {E}, false, &l.ffn_norm});
    wants.push_back({p + ".attn_q.weight", {E, H * D}, true, &l.wq});
    wants.push_back({p + ".attn_k.weight", {E, K * D}, true, &l.wk});
    wants.push_back({p + ".attn_v.weight", {E, K * D}, true, &l.wv});
    wants.push_back({p + ".attn_output.weight", {H * D, E}, true, &l.wo});
    wants.push_back({p + ".attn_q_norm.weight", {D}, false, &l.q_norm});
    wants.push_back({p + ".attn_k_norm.weight", {D}, false, &l.k_norm});
    if (X > 0) {
      wants.push_back({p + ".ffn_gate_inp.weight", {E, X}, false, &l.router});
      wants.push_back({p + ".ffn_gate_exps.weight", {E, XF, X}, true, &l.gate_exps});
      wants.push_back({p + ".ffn_up_exps.weight", {E, XF, X}, true, &l.up_exps});
      wants.push_back({p + ".ffn_down_exps.weight", {XF, E, X}, true, &l.down_exps});
    } else {
      wants.push_back({p + ".ffn_gate.weight", {E, F}, true, &l.gate});
      wants.push_back({p + ".ffn_up.weight", {E, F}, true, &l.up});
      wants.push_back({p + ".ffn_down.weight", {F, E}, true, &l.down});
    }
  }
  wants.push_back({"output_norm.weight", {E}, false, &impl->output_norm});
  // The output projection; the token table stands in for it when the file has none, or has one
  // the quantized product cannot take.
  const TensorInfo* out_info = content.tensor("output.weight");
  const bool has_output = out_info && out_info->dims == std::vector<std::uint64_t>{E, V} && matrix_type(out_info->type);
  if (has_output) wants.push_back({"output.weight", {E, V}, true, &impl->output});

  std::size_t bytes = 0;
  if (rotary != RotaryTables::library) bytes += std::size_t{cfg->context} * D * sizeof(float) + 512;
  for (const auto& w : wants) {
    const TensorInfo* t = content.tensor(w.name);
    if (!t) {
      return std::unexpected(moe_file ? fmt::format("cannot find tensor info for {}", w.name)
                                      : fmt::format("cannot find tensor {}", w.name));
    }
    if (t->dims != w.dims) {
      std::string want, got;
      for (auto d : w.dims) want += fmt::format("{}{}", want.empty() ? "" : " x ", d);
      for (auto d : t->dims) got += fmt::format("{}{}", got.empty() ? "" : " x ", d);
      return std::unexpected(fmt::format("tensor {} has the shape {}, expected {}", w.name, got, want));
    }
    if (!matrix_type(t->type) || (!w.matrix && w.dims.size() == 1 && t->type != TensorType::f32 && t->type != TensorType::f16)) {
      return std::unexpected(fmt::format("tensor {} has the unsupported type {}", w.name, type_name(t->type)));
    }
    bytes += (w.matrix ? t->size : t->elements() * 4) + 256;
  }

  wsp_ggml_init_params params{};
  params.mem_size = bytes + wants.size() * wsp_ggml_tensor_overhead() + (1 << 16);
  params.no_alloc = false;
  if (!impl->weight_memory.allocate(params.mem_size)) return std::unexpected(std::string("cannot allocate the weights"));
  params.mem_buffer = impl->weight_memory.data;
  impl->weights.reset(wsp_ggml_init(params));
  if (!impl->weights) return std::unexpected(std::string("cannot allocate the weights"));
  for (const auto& w : wants) {
    const TensorInfo* t = content.tensor(w.name);
    const auto src = file.tensor_bytes(*t);
    wsp_ggml_tensor* dst = nullptr;
    int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t d = 0; d < w.dims.size(); ++d) ne[d] = static_cast<int64_t>(w.dims[d]);
    const int n_dims = static_cast<int>(w.dims.size());
    if (w.matrix) {
      dst = wsp_ggml_new_tensor(impl->weights.get(), static_cast<wsp_ggml_type>(t->type), n_dims, ne);
      // In slices, each given back once copied: a large tensor (the token table) is then never
      // resident twice either.
      constexpr std::size_t kSlice = std::size_t{4} << 20;
      for (std::size_t at = 0; at < src.size(); at += kSlice) {
        const auto part = src.subspan(at, std::min(kSlice, src.size() - at));
        std::memcpy(static_cast<std::uint8_t*>(dst->data) + at, part.data(), part.size());
        file.mapping->release(part);
      }
    } else {
      // Norm weights and routers are held as 32-bit floats, whatever their stored type.
      dst = wsp_ggml_new_tensor(impl->weights.get(), WSP_GGML_TYPE_F32, n_dims, ne);
      auto* out = static_cast<float*>(dst->data);
      if (t->type == TensorType::f32) {
        std::memcpy(out, src.data(), src.size());
      } else {
        wsp_ggml_get_type_traits(static_cast<wsp_ggml_type>(t->type))
            ->to_float(src.data(), out, static_cast<int64_t>(t->elements()));
      }
    }
    wsp_ggml_set_name(dst, w.name.c_str());
    *w.slot = dst;
    // The copy is what the model uses: the file's pages go, or the weights would be resident twice
    // until the file is closed.
    file.mapping->release(src);
  }
  if (!impl->output) impl->output = impl->tok_embd;
  impl->rotary = rotary;
  if (rotary != RotaryTables::library) {
    // Inverse frequencies: the power in 64-bit float narrowed to 32 bits, the reciprocal in 32 bits;
    // then positions and frequencies, their products and the sines and cosines, each rounded to
    // the tables' precision.
    const bool half = rotary == RotaryTables::f16;
    auto round = [&](float x) { return half ? half_to_float(float_to_half(x)) : x; };
    const std::uint64_t H2 = D / 2;
    impl->cos_table = wsp_ggml_new_tensor_2d(impl->weights.get(), WSP_GGML_TYPE_F32, static_cast<int64_t>(H2), cfg->context);
    impl->sin_table = wsp_ggml_new_tensor_2d(impl->weights.get(), WSP_GGML_TYPE_F32, static_cast<int64_t>(H2), cfg->context);
    auto* cs = static_cast<float*>(impl->cos_table->data);
    auto* sn = static_cast<float*>(impl->sin_table->data);
    std::vector<float> inv(H2);
    for (std::uint64_t k = 0; k < H2; ++k) {
      const auto p = static_cast<float>(std::pow(cfg->rope_base, static_cast<double>(2 * k) / static_cast<double>(D)));
      inv[k] = round(1.0f / p);
    }
    for (std::uint32_t pos = 0; pos < cfg->context; ++pos) {
      const float fp = round(static_cast<float>(pos));
      for (std::uint64_t k = 0; k < H2; ++k) {
        const float angle = round(fp * inv[k]);
        cs[pos * H2 + k] = round(std::cos(angle));
        sn[pos * H2 + k] = round(std::sin(angle));
      }
    }
  }
  return std::unique_ptr<Qwen3Model>(new Qwen3Model(std::move(impl)));
}

namespace {

std::expected<void, std::string> reserve_cache(Qwen3Model::Impl& m, std::uint32_t positions) {
  m.cached = 0;
  if (positions == 0) return std::unexpected(std::string("the cache needs at least one position"));
  if (positions > m.cfg.context) {
    return std::unexpected(fmt::format("{} positions exceed the model's context of {}", positions, m.cfg.context));
  }
  if (positions <= m.capacity) return {};
  m.cache.reset();
  m.capacity = 0;
  const std::size_t per = std::size_t{m.cfg.head_dim} * m.cfg.head_count_kv * positions * sizeof(float);
  wsp_ggml_init_params params{};
  params.mem_size = m.layers.size() * 2 * (per + wsp_ggml_tensor_overhead() + 64) + (1 << 12);
  params.no_alloc = false;
  m.cache.reset(wsp_ggml_init(params));
  if (!m.cache) return std::unexpected(std::string("cannot allocate the key/value cache"));
  for (auto& l : m.layers) {
    l.k_cache = wsp_ggml_new_tensor_3d(m.cache.get(), WSP_GGML_TYPE_F32, m.cfg.head_dim, m.cfg.head_count_kv, positions);
    l.v_cache = wsp_ggml_new_tensor_3d(m.cache.get(), WSP_GGML_TYPE_F32, m.cfg.head_dim, m.cfg.head_count_kv, positions);
  }
  m.capacity = positions;
  return {};
}

}  // namespace

std::expected<void, std::string> Qwen3Model::reserve(std::uint32_t positions) { return reserve_cache(*impl_, positions); }

std::expected<std::vector<float>, std::string> Qwen3Model::forward(std::span<const std::uint32_t> tokens,
                                                                   std::uint32_t start) {
  return impl_->run(tokens, start, false);
}

std::expected<std::vector<float>, std::string> Qwen3Model::forward_hidden(std::span<const std::uint32_t> tokens,
                                                                          std::uint32_t start) {
  return impl_->run(tokens, start, true);
}

std::expected<std::vector<float>, std::string> Qwen3Model::Impl::run(std::span<const std::uint32_t> tokens,
                                                                     std::uint32_t start, bool hidden) {
  Impl& m = *this;
  const auto& c = m.cfg;
  if (tokens.empty()) return std::unexpected(std::string("no tokens to run"));
  if (start != m.cached) {
    return std::unexpected(fmt::format("position {} does not follow the {} cached positions", start, m.cached));
  }
  const std::uint64_t n_kv64 = std::uint64_t{start} + tokens.size();
  if (n_kv64 > c.context) {
    return std::unexpected(fmt::format("position {} is past the model's context of {}", n_kv64 - 1, c.context));
  }
  if (m.capacity == 0) {
    // A caller that did not size the cache gets one for the whole context.
    auto r = reserve_cache(m, c.context);
    if (!r) return std::unexpected(r.error());
  }
  if (n_kv64 > m.capacity) {
    return std::unexpected(fmt::format("position {} is past the key/value cache of {}", n_kv64 - 1, m.capacity));
  }
  for (auto t : tokens) {
    if (t >= c.vocab) return std::unexpected(fmt::format("token {} is outside the vocabulary of {}", t, c.vocab));
  }
  const int64_t L = static_cast<int64_t>(tokens.size());
  const int64_t n_kv = static_cast<int64_t>(n_kv64);
  const int64_t E = c.embedding, H = c.head_count, K = c.head_count_kv, D = c.head_dim;

  // The graph is described in a context without data; the allocator places its intermediate
  // tensors in one buffer it keeps across calls, reusing memory once a tensor is no longer needed.
  wsp_ggml_init_params params{};
  params.mem_size = wsp_ggml_graph_overhead_custom(kGraphSize, false) + kGraphSize * wsp_ggml_tensor_overhead();
  params.no_alloc = true;
  ContextPtr ctx(wsp_ggml_init(params));
  if (!ctx) return std::unexpected(std::string("cannot allocate the forward pass"));
  wsp_ggml_context* g = ctx.get();

  wsp_ggml_tensor* ids = wsp_ggml_new_tensor_1d(g, WSP_GGML_TYPE_I32, L);
  wsp_ggml_tensor* pos = wsp_ggml_new_tensor_1d(g, WSP_GGML_TYPE_I32, L);
  wsp_ggml_set_input(ids);
  wsp_ggml_set_input(pos);
  wsp_ggml_tensor* mask = nullptr;
  if (L > 1) {
    mask = wsp_ggml_new_tensor_2d(g, WSP_GGML_TYPE_F16, n_kv, L);
    wsp_ggml_set_input(mask);
  }
  const float eps = static_cast<float>(c.rms_eps);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  wsp_ggml_cgraph* gf = wsp_ggml_new_graph_custom(g, kGraphSize, false);

  wsp_ggml_tensor* cos_rows = nullptr;
  wsp_ggml_tensor* sin_rows = nullptr;
  if (m.rotary != RotaryTables::library) {
    const std::size_t row = m.cos_table->nb[1];
    cos_rows = wsp_ggml_reshape_3d(g, wsp_ggml_view_2d(g, m.cos_table, D / 2, L, row, row * start), D / 2, 1, L);
    sin_rows = wsp_ggml_reshape_3d(g, wsp_ggml_view_2d(g, m.sin_table, D / 2, L, row, row * start), D / 2, 1, L);
  }
  wsp_ggml_tensor* x = wsp_ggml_get_rows(g, m.tok_embd, ids);  // [E, L]
  for (auto& l : m.layers) {
    wsp_ggml_tensor* cur = wsp_ggml_mul(g, wsp_ggml_rms_norm(g, x, eps), l.attn_norm);
    wsp_ggml_tensor* q = wsp_ggml_reshape_3d(g, wsp_ggml_mul_mat(g, l.wq, cur), D, H, L);
    wsp_ggml_tensor* k = wsp_ggml_reshape_3d(g, wsp_ggml_mul_mat(g, l.wk, cur), D, K, L);
    wsp_ggml_tensor* v = wsp_ggml_reshape_3d(g, wsp_ggml_mul_mat(g, l.wv, cur), D, K, L);
    q = wsp_ggml_mul(g, wsp_ggml_rms_norm(g, q, eps), l.q_norm);
    k = wsp_ggml_mul(g, wsp_ggml_rms_norm(g, k, eps), l.k_norm);
    if (m.rotary == RotaryTables::library) {
      q = wsp_ggml_rope_ext(g, q, pos, nullptr, static_cast<int>(D), WSP_GGML_ROPE_TYPE_NEOX, 0,
                            static_cast<float>(c.rope_base), 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
      k = wsp_ggml_rope_ext(g, k, pos, nullptr, static_cast<int>(D), WSP_GGML_ROPE_TYPE_NEOX, 0,
                            static_cast<float>(c.rope_base), 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    } else {
      q = rotate(g, q, cos_rows, sin_rows);
      k = rotate(g, k, cos_rows, sin_rows);
    }
    // The new keys and values go into the cache in place; attention reads the cache's prefix.
    const std::size_t row = l.k_cache->nb[2];
    wsp_ggml_tensor* k_dst = wsp_ggml_view_3d(g, l.k_cache, D, K, L, l.k_cache->nb[1], row, row * start);
    wsp_ggml_tensor* v_dst = wsp_ggml_view_3d(g, l.v_cache, D, K, L, l.v_cache->nb[1], row, row * start);
    wsp_ggml_build_forward_expand(gf, wsp_ggml_cpy(g, k, k_dst));
    wsp_ggml_build_forward_expand(gf, wsp_ggml_cpy(g, v, v_dst));
    wsp_ggml_tensor* k_all = wsp_ggml_view_3d(g, l.k_cache, D, K, n_kv, l.k_cache->nb[1], row, 0);
    wsp_ggml_tensor* v_all = wsp_ggml_view_3d(g, l.v_cache, D, K, n_kv, l.v_cache->nb[1], row, 0);
    wsp_ggml_tensor* kp = wsp_ggml_permute(g, k_all, 0, 2, 1, 3);  // [D, n_kv, K]
    wsp_ggml_tensor* vp = wsp_ggml_permute(g, v_all, 0, 2, 1, 3);  // [D, n_kv, K]
    wsp_ggml_tensor* qp = wsp_ggml_permute(g, q, 0, 2, 1, 3);      // [D, L, H]
    // The fused attention reads the cache's strided prefix in place, works through the scores in
    // tiles (one dot product per query and key would cost more in calls than in arithmetic at
    // this head size) and keeps them in 32-bit floats, as the cache is. Query head j reads
    // key/value head j / (H / K).
    wsp_ggml_tensor* merged = wsp_ggml_flash_attn_ext(g, qp, kp, vp, mask, scale, 0.0f, 0.0f);  // [D, H, L]
    wsp_ggml_flash_attn_ext_set_prec(merged, WSP_GGML_PREC_F32);
    merged = wsp_ggml_reshape_2d(g, merged, D * H, L);
    x = wsp_ggml_add(g, x, wsp_ggml_mul_mat(g, l.wo, merged));
    cur = wsp_ggml_mul(g, wsp_ggml_rms_norm(g, x, eps), l.ffn_norm);
    if (l.router) {
      x = wsp_ggml_add(g, x, experts(g, l, cur, static_cast<int64_t>(c.expert_used)));
    } else {
      wsp_ggml_tensor* gate = wsp_ggml_silu(g, wsp_ggml_mul_mat(g, l.gate, cur));
      wsp_ggml_tensor* up = wsp_ggml_mul_mat(g, l.up, cur);
      x = wsp_ggml_add(g, x, wsp_ggml_mul_mat(g, l.down, wsp_ggml_mul(g, gate, up)));
    }
  }
  wsp_ggml_tensor* last = wsp_ggml_view_2d(g, x, E, 1, x->nb[1], x->nb[1] * static_cast<std::size_t>(L - 1));
  last = wsp_ggml_mul(g, wsp_ggml_rms_norm(g, last, eps), m.output_norm);
  wsp_ggml_tensor* logits = hidden ? last : wsp_ggml_mul_mat(g, m.output, last);  // [E, 1] or [V, 1]
  wsp_ggml_set_output(logits);
  wsp_ggml_build_forward_expand(gf, logits);
  if (!m.galloc) m.galloc.reset(wsp_ggml_gallocr_new(wsp_ggml_backend_cpu_buffer_type()));
  if (!m.galloc || !wsp_ggml_gallocr_alloc_graph(m.galloc.get(), gf)) {
    return std::unexpected(std::string("cannot allocate the forward pass"));
  }
  for (int64_t i = 0; i < L; ++i) {
    static_cast<int32_t*>(ids->data)[i] = static_cast<int32_t>(tokens[static_cast<std::size_t>(i)]);
    // Only the library's rotation reads the positions; with tables they are not in the graph.
    if (pos->data) static_cast<int32_t*>(pos->data)[i] = static_cast<int32_t>(start + i);
  }
  if (mask && mask->data) {  // a model without blocks has no attention to mask
    auto* md = static_cast<wsp_ggml_fp16_t*>(mask->data);
    const wsp_ggml_fp16_t open = wsp_ggml_fp32_to_fp16(0.0f);
    const wsp_ggml_fp16_t closed = wsp_ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int64_t i = 0; i < L; ++i) {
      for (int64_t j = 0; j < n_kv; ++j) md[i * n_kv + j] = j <= i + start ? open : closed;
    }
  }
  wsp_ggml_cplan plan = wsp_ggml_graph_plan(gf, m.threads, nullptr);
  if (m.work.size() < plan.work_size) m.work.resize(plan.work_size);
  plan.work_data = m.work.data();
  if (wsp_ggml_graph_compute(gf, &plan) != WSP_GGML_STATUS_SUCCESS) {
    return std::unexpected(std::string("the forward pass failed"));
  }
  m.cached = static_cast<std::uint32_t>(n_kv);
  const auto* out = static_cast<const float*>(logits->data);
  return std::vector<float>(out, out + (hidden ? c.embedding : c.vocab));
}

}  // namespace gax_gguf
