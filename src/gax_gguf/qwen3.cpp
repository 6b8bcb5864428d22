#include "gax_gguf/qwen3.hpp"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml-impl.h>
#include <ggml.h>

#include <fmt/format.h>
#include "gax_base/log_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include <sys/mman.h>

#include "gax_base/log.hpp"

namespace gax_gguf {

namespace {

// The cache a forward gets when its caller sized none: what the pass runs, and at least this many
// positions (never the context the header claims, which may be tens of millions).
constexpr std::uint32_t kUnreservedPositions = 4096;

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
  wsp_ggml_tensor* k_cache = nullptr;    // [D, K, capacity]
  wsp_ggml_tensor* v_cache = nullptr;    // [D, K, capacity]
};

struct ContextDeleter {
  void operator()(wsp_ggml_context* c) const {
    if (c) wsp_ggml_free(c);
  }
};
using ContextPtr = std::unique_ptr<wsp_ggml_context, ContextDeleter>;

struct BufferDeleter {
  void operator()(wsp_ggml_backend_buffer* b) const {
    if (b) wsp_ggml_backend_buffer_free(b);
  }
};
using BufferPtr = std::unique_ptr<wsp_ggml_backend_buffer, BufferDeleter>;

// The library reports through one process-wide callback that prints to stderr unless told
// otherwise; rearranging weights at load reports a line per matrix. Its reports go to a logger of
// ours instead (debug lines stay out of the default log level), unless another user of the library
// in this process (the speech engine) has routed them already.
void on_library_log(wsp_ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  auto log = gax_base::logger(gax_base::log_target::gguf_ggml);
  switch (level) {
    case WSP_GGML_LOG_LEVEL_ERROR: log->error("{}", line); break;
    case WSP_GGML_LOG_LEVEL_WARN: log->warn("{}", line); break;
    default: log->debug("{}", line);
  }
}
void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    wsp_ggml_log_callback current = nullptr;
    void* data = nullptr;
    wsp_ggml_log_get(&current, &data);
    if (current == wsp_ggml_log_callback_default) wsp_ggml_log_set(on_library_log, nullptr);
  });
}

// The CPU back-end's buffer type that stores weights in the interleaved layout of its fastest
// quantized kernels (the layout is made when the weights are written in), or none.
struct Repacking {
  wsp_ggml_backend_dev_t device = nullptr;
  wsp_ggml_backend_buffer_type_t type = nullptr;
};
Repacking cpu_repacking() {
  Repacking r;
  wsp_ggml_backend_reg_t reg = wsp_ggml_backend_cpu_reg();
  if (!reg || wsp_ggml_backend_reg_dev_count(reg) == 0) return r;
  auto extra = reinterpret_cast<wsp_ggml_backend_dev_get_extra_bufts_t>(
      wsp_ggml_backend_reg_get_proc_address(reg, "wsp_ggml_backend_dev_get_extra_bufts"));
  if (!extra) return r;
  r.device = wsp_ggml_backend_reg_dev_get(reg, 0);
  for (wsp_ggml_backend_buffer_type_t* t = extra(r.device); t && *t; ++t) {
    if (std::strcmp(wsp_ggml_backend_buft_name(*t), "CPU_REPACK") == 0) r.type = *t;
  }
  return r;
}

// Whether the back-end multiplies a weight of this type and shape from the interleaved layout: asked
// of the back-end itself, on the product the forward pass makes (a matrix, or a stack of experts),
// with the weight placed in an empty buffer of that type.
bool repackable(const Repacking& r, wsp_ggml_backend_buffer_t probe, wsp_ggml_type type,
                const std::vector<std::uint64_t>& dims) {
  if (!r.type || !probe || (dims.size() != 2 && dims.size() != 3)) return false;
  wsp_ggml_init_params params{};
  params.mem_size = 8 * wsp_ggml_tensor_overhead();
  params.no_alloc = true;
  ContextPtr ctx(wsp_ggml_init(params));
  if (!ctx) return false;
  wsp_ggml_context* g = ctx.get();
  const auto E = static_cast<int64_t>(dims[0]);
  wsp_ggml_tensor* w = dims.size() == 2 ? wsp_ggml_new_tensor_2d(g, type, E, static_cast<int64_t>(dims[1]))
                                        : wsp_ggml_new_tensor_3d(g, type, E, static_cast<int64_t>(dims[1]),
                                                                 static_cast<int64_t>(dims[2]));
  w->buffer = probe;
  wsp_ggml_tensor* op = nullptr;
  if (dims.size() == 2) {
    op = wsp_ggml_mul_mat(g, w, wsp_ggml_new_tensor_2d(g, WSP_GGML_TYPE_F32, E, 1));
  } else {
    wsp_ggml_tensor* ids = wsp_ggml_new_tensor_2d(g, WSP_GGML_TYPE_I32, 1, 1);
    op = wsp_ggml_mul_mat_id(g, w, wsp_ggml_new_tensor_3d(g, WSP_GGML_TYPE_F32, E, 1, 1), ids);
  }
  return wsp_ggml_backend_dev_supports_op(r.device, op);
}

// Half-split rotation by precomputed tables: out[c] = x[c]cos - x[c+D/2]sin and
// out[c+D/2] = x[c+D/2]cos + x[c]sin, over x of shape [D, heads, L] and tables of [D/2, 1, L].
wsp_ggml_tensor* rotate(wsp_ggml_context* g, wsp_ggml_tensor* x, wsp_ggml_tensor* cos, wsp_ggml_tensor* sin) {
  const int64_t half = x->ne[0] / 2;
  wsp_ggml_tensor* x1 = wsp_ggml_cont(g, wsp_ggml_view_3d(g, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0));
  wsp_ggml_tensor* x2 = wsp_ggml_cont(g, wsp_ggml_view_3d(g, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                                                          static_cast<std::size_t>(half) * x->nb[0]));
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

// The graph's node budget: every block adds its attention and MLP nodes, and a sparse block one
// view and one sum per chosen expert.
std::size_t graph_size(const Qwen3Config& c) {
  const std::size_t per_block = 64 + 3 * std::size_t{c.expert_used};
  return std::max<std::size_t>(8192, per_block * (std::size_t{c.block_count} + 1) + 256);
}

}  // namespace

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
  // Matrices the CPU back-end multiplies faster in its interleaved layout (4-bit formats on AVX2):
  // described in `packed` and held, rearranged at load, in `packed_buffer`.
  ContextPtr packed;
  BufferPtr packed_buffer;
  std::size_t interleaved = 0;
  ContextPtr cache;
  std::vector<Layer> layers;
  wsp_ggml_tensor* tok_embd = nullptr;
  wsp_ggml_tensor* output_norm = nullptr;
  wsp_ggml_tensor* output = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t cached = 0;
  RotaryTables rotary = RotaryTables::library;
  // The rotary tables of the cache's positions, [D/2, capacity], kept in the cache's context.
  wsp_ggml_tensor* cos_table = nullptr;
  wsp_ggml_tensor* sin_table = nullptr;
  std::expected<std::vector<float>, Error> run(std::span<const std::uint32_t> tokens, std::uint32_t start, bool hidden);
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
std::size_t Qwen3Model::interleaved_matrices() const { return impl_->interleaved; }
void Qwen3Model::clear_kv_cache() { impl_->cached = 0; }

std::expected<std::unique_ptr<Qwen3Model>, Error> Qwen3Model::load(const File& file, int threads, RotaryTables rotary,
                                                                   Architecture arch) {
  auto plan = plan_qwen3(file.content, arch);
  if (!plan) return std::unexpected(plan.error());
  auto impl = std::make_unique<Impl>();
  impl->cfg = plan->config;
  impl->threads = std::max(1, threads);
  impl->rotary = rotary;
  impl->layers.resize(plan->config.block_count);
  auto slot = [&](const WantedTensor& w) -> wsp_ggml_tensor** {
    // Indexed only for a layer's own tensors: a model without layers has none, and no layer 0.
    auto layer = [&]() -> Layer& { return impl->layers[w.block < impl->layers.size() ? w.block : 0]; };
    switch (w.role) {
      case TensorRole::token_embd: return &impl->tok_embd;
      case TensorRole::output_norm: return &impl->output_norm;
      case TensorRole::output: return &impl->output;
      case TensorRole::attn_norm: return &layer().attn_norm;
      case TensorRole::ffn_norm: return &layer().ffn_norm;
      case TensorRole::attn_q: return &layer().wq;
      case TensorRole::attn_k: return &layer().wk;
      case TensorRole::attn_v: return &layer().wv;
      case TensorRole::attn_output: return &layer().wo;
      case TensorRole::attn_q_norm: return &layer().q_norm;
      case TensorRole::attn_k_norm: return &layer().k_norm;
      case TensorRole::ffn_gate: return &layer().gate;
      case TensorRole::ffn_up: return &layer().up;
      case TensorRole::ffn_down: return &layer().down;
      case TensorRole::ffn_gate_inp: return &layer().router;
      case TensorRole::ffn_gate_exps: return &layer().gate_exps;
      case TensorRole::ffn_up_exps: return &layer().up_exps;
      case TensorRole::ffn_down_exps: return &layer().down_exps;
    }
    return nullptr;
  };

  // Which matrices go to the interleaved layout: every product weight the back-end takes so, except
  // the token table, which is also read row by row (and stands in for the output projection when
  // the file has none).
  route_library_log();
  const Repacking repacking = cpu_repacking();
  BufferPtr probe(repacking.type ? wsp_ggml_backend_buft_alloc_buffer(repacking.type, 0) : nullptr);
  const auto& wants = plan->tensors;
  std::vector<wsp_ggml_tensor*> placed(wants.size(), nullptr);
  std::uint64_t plain_bytes = plan->weight_bytes;
  std::size_t packed_count = 0;
  std::vector<bool> packs(wants.size(), false);
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const WantedTensor& w = wants[i];
    const TensorInfo* t = file.content.tensor(w.name);
    packs[i] = w.matrix && w.role != TensorRole::token_embd &&
               repackable(repacking, probe.get(), static_cast<wsp_ggml_type>(t->type), w.dims);
    if (!packs[i]) continue;
    ++packed_count;
    plain_bytes -= std::min<std::uint64_t>(plain_bytes, t->size + 256);
  }
  if (packed_count > 0) {
    wsp_ggml_init_params pp{};
    pp.mem_size = packed_count * wsp_ggml_tensor_overhead() + (1 << 12);
    pp.no_alloc = true;
    impl->packed.reset(wsp_ggml_init(pp));
    if (!impl->packed) return std::unexpected(resource_error("cannot allocate the weights"));
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (!packs[i]) continue;
      const WantedTensor& w = wants[i];
      int64_t ne[4] = {1, 1, 1, 1};
      for (std::size_t d = 0; d < w.dims.size(); ++d) ne[d] = static_cast<int64_t>(w.dims[d]);
      placed[i] = wsp_ggml_new_tensor(impl->packed.get(), static_cast<wsp_ggml_type>(file.content.tensor(w.name)->type),
                                      static_cast<int>(w.dims.size()), ne);
    }
    impl->packed_buffer.reset(wsp_ggml_backend_alloc_ctx_tensors_from_buft(impl->packed.get(), repacking.type));
    if (!impl->packed_buffer) return std::unexpected(resource_error("cannot allocate the weights"));
    wsp_ggml_backend_buffer_set_usage(impl->packed_buffer.get(), WSP_GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    impl->interleaved = packed_count;
  }

  wsp_ggml_init_params params{};
  params.mem_size = plain_bytes + wants.size() * wsp_ggml_tensor_overhead() + (1 << 16);
  params.no_alloc = false;
  if (!impl->weight_memory.allocate(params.mem_size))
    return std::unexpected(resource_error("cannot allocate the weights"));
  params.mem_buffer = impl->weight_memory.data;
  impl->weights.reset(wsp_ggml_init(params));
  if (!impl->weights) return std::unexpected(resource_error("cannot allocate the weights"));
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const WantedTensor& w = wants[i];
    const TensorInfo* t = file.content.tensor(w.name);
    const auto src = file.tensor_bytes(*t);
    wsp_ggml_tensor* dst = placed[i];
    int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t d = 0; d < w.dims.size(); ++d) ne[d] = static_cast<int64_t>(w.dims[d]);
    const int n_dims = static_cast<int>(w.dims.size());
    if (dst) {
      // Rearranged as it is written in; the whole tensor in one call, as the layout wants.
      wsp_ggml_backend_tensor_set(dst, src.data(), 0, src.size());
    } else if (w.matrix) {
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
    *slot(w) = dst;
    // The copy is what the model uses: the file's pages go, or the weights would be resident twice
    // until the file is closed.
    file.mapping->release(src);
  }
  if (!impl->output) impl->output = impl->tok_embd;
  return std::unique_ptr<Qwen3Model>(new Qwen3Model(std::move(impl)));
}

namespace {

// The sine and cosine tables of positions 0 .. P-1 in the half-split form. Inverse frequencies:
// the power in 64-bit float narrowed to 32 bits, the reciprocal in 32 bits; then positions and
// frequencies, their products and the sines and cosines, each rounded to the tables' precision.
void fill_rotary(const Qwen3Config& c, RotaryTables rotary, std::uint32_t positions, float* cs, float* sn) {
  const bool half = rotary == RotaryTables::f16;
  auto round = [&](float x) { return half ? half_to_float(float_to_half(x)) : x; };
  const std::uint64_t D = c.head_dim, H2 = D / 2;
  std::vector<float> inv(H2);
  for (std::uint64_t k = 0; k < H2; ++k) {
    const auto p = static_cast<float>(std::pow(c.rope_base, static_cast<double>(2 * k) / static_cast<double>(D)));
    inv[k] = round(1.0f / p);
  }
  for (std::uint32_t pos = 0; pos < positions; ++pos) {
    const float fp = round(static_cast<float>(pos));
    for (std::uint64_t k = 0; k < H2; ++k) {
      const float angle = round(fp * inv[k]);
      cs[pos * H2 + k] = round(std::cos(angle));
      sn[pos * H2 + k] = round(std::sin(angle));
    }
  }
}

// Sizes the key/value cache, and the rotary tables a model computes itself, for the positions a
// generation reaches: a header's context never sizes anything.
std::expected<void, Error> reserve_cache(Qwen3Model::Impl& m, std::uint32_t positions) {
  m.cached = 0;
  if (positions == 0) return std::unexpected(position_error("the cache needs at least one position"));
  if (positions > m.cfg.context) {
    return std::unexpected(
        position_error(fmt::format("{} positions exceed the model's context of {}", positions, m.cfg.context)));
  }
  if (positions <= m.capacity) return {};
  m.cache.reset();
  m.capacity = 0;
  m.cos_table = m.sin_table = nullptr;
  const std::size_t per = std::size_t{m.cfg.head_dim} * m.cfg.head_count_kv * positions * sizeof(float);
  const bool tables = m.rotary != RotaryTables::library;
  const std::size_t table = std::size_t{m.cfg.head_dim / 2} * positions * sizeof(float);
  wsp_ggml_init_params params{};
  params.mem_size = m.layers.size() * 2 * (per + wsp_ggml_tensor_overhead() + 64) +
                    (tables ? 2 * (table + wsp_ggml_tensor_overhead() + 64) : 0) + (1 << 12);
  params.no_alloc = false;
  m.cache.reset(wsp_ggml_init(params));
  if (!m.cache) return std::unexpected(resource_error("cannot allocate the key/value cache"));
  for (auto& l : m.layers) {
    l.k_cache =
        wsp_ggml_new_tensor_3d(m.cache.get(), WSP_GGML_TYPE_F32, m.cfg.head_dim, m.cfg.head_count_kv, positions);
    l.v_cache =
        wsp_ggml_new_tensor_3d(m.cache.get(), WSP_GGML_TYPE_F32, m.cfg.head_dim, m.cfg.head_count_kv, positions);
  }
  if (tables) {
    const auto half = static_cast<int64_t>(m.cfg.head_dim / 2);
    m.cos_table = wsp_ggml_new_tensor_2d(m.cache.get(), WSP_GGML_TYPE_F32, half, positions);
    m.sin_table = wsp_ggml_new_tensor_2d(m.cache.get(), WSP_GGML_TYPE_F32, half, positions);
    fill_rotary(m.cfg, m.rotary, positions, static_cast<float*>(m.cos_table->data),
                static_cast<float*>(m.sin_table->data));
  }
  m.capacity = positions;
  return {};
}

// One forward pass described for the tensor library: the inputs to fill and the output to read.
struct ForwardGraph {
  ContextPtr ctx;
  wsp_ggml_cgraph* gf = nullptr;
  wsp_ggml_tensor* ids = nullptr;
  wsp_ggml_tensor* pos = nullptr;
  wsp_ggml_tensor* mask = nullptr;
  wsp_ggml_tensor* out = nullptr;
};

// The graph of L tokens at positions start .. start+L-1 over a cache of n_kv positions: the blocks,
// the final norm, and the head unless the hidden vector is asked for. Building it reads no data.
std::expected<ForwardGraph, Error> build_forward(Qwen3Model::Impl& m, int64_t L, std::uint32_t start, bool hidden) {
  const auto& c = m.cfg;
  const int64_t n_kv = static_cast<int64_t>(start) + L;
  const int64_t E = c.embedding, H = c.head_count, K = c.head_count_kv, D = c.head_dim;
  const std::size_t nodes = graph_size(c);
  // The graph is described in a context without data; the allocator places its intermediate
  // tensors in one buffer it keeps across calls, reusing memory once a tensor is no longer needed.
  wsp_ggml_init_params params{};
  params.mem_size = wsp_ggml_graph_overhead_custom(nodes, false) + nodes * wsp_ggml_tensor_overhead();
  params.no_alloc = true;
  ForwardGraph fg;
  fg.ctx.reset(wsp_ggml_init(params));
  if (!fg.ctx) return std::unexpected(resource_error("cannot allocate the forward pass"));
  wsp_ggml_context* g = fg.ctx.get();

  fg.ids = wsp_ggml_new_tensor_1d(g, WSP_GGML_TYPE_I32, L);
  fg.pos = wsp_ggml_new_tensor_1d(g, WSP_GGML_TYPE_I32, L);
  wsp_ggml_set_input(fg.ids);
  wsp_ggml_set_input(fg.pos);
  if (L > 1) {
    fg.mask = wsp_ggml_new_tensor_2d(g, WSP_GGML_TYPE_F16, n_kv, L);
    wsp_ggml_set_input(fg.mask);
  }
  const float eps = static_cast<float>(c.rms_eps);
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
  wsp_ggml_cgraph* gf = wsp_ggml_new_graph_custom(g, nodes, false);
  fg.gf = gf;

  wsp_ggml_tensor* cos_rows = nullptr;
  wsp_ggml_tensor* sin_rows = nullptr;
  if (m.rotary != RotaryTables::library) {
    const std::size_t row = m.cos_table->nb[1];
    cos_rows = wsp_ggml_reshape_3d(g, wsp_ggml_view_2d(g, m.cos_table, D / 2, L, row, row * start), D / 2, 1, L);
    sin_rows = wsp_ggml_reshape_3d(g, wsp_ggml_view_2d(g, m.sin_table, D / 2, L, row, row * start), D / 2, 1, L);
  }
  wsp_ggml_tensor* pos = fg.pos;
  wsp_ggml_tensor* x = wsp_ggml_get_rows(g, m.tok_embd, fg.ids);  // [E, L]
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
    wsp_ggml_tensor* merged = wsp_ggml_flash_attn_ext(g, qp, kp, vp, fg.mask, scale, 0.0f, 0.0f);  // [D, H, L]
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
  fg.out = logits;
  return fg;
}

}  // namespace

std::expected<void, Error> Qwen3Model::reserve(std::uint32_t positions) { return reserve_cache(*impl_, positions); }

std::expected<std::vector<float>, Error> Qwen3Model::forward(std::span<const std::uint32_t> tokens,
                                                             std::uint32_t start) {
  return impl_->run(tokens, start, false);
}

std::expected<std::vector<float>, Error> Qwen3Model::forward_hidden(std::span<const std::uint32_t> tokens,
                                                                    std::uint32_t start) {
  return impl_->run(tokens, start, true);
}

std::expected<std::vector<float>, Error> Qwen3Model::Impl::run(std::span<const std::uint32_t> tokens,
                                                               std::uint32_t start, bool hidden) {
  Impl& m = *this;
  const auto& c = m.cfg;
  if (tokens.empty()) return std::unexpected(position_error("no tokens to run"));
  if (start != m.cached) {
    return std::unexpected(
        position_error(fmt::format("position {} does not follow the {} cached positions", start, m.cached)));
  }
  const std::uint64_t n_kv64 = std::uint64_t{start} + tokens.size();
  if (n_kv64 > c.context) {
    return std::unexpected(
        position_error(fmt::format("position {} is past the model's context of {}", n_kv64 - 1, c.context)));
  }
  if (m.capacity == 0) {
    const auto wanted = std::max<std::uint64_t>(n_kv64, kUnreservedPositions);
    auto r = reserve_cache(m, static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, c.context)));
    if (!r) return std::unexpected(r.error());
  }
  if (n_kv64 > m.capacity) {
    return std::unexpected(
        position_error(fmt::format("position {} is past the key/value cache of {}", n_kv64 - 1, m.capacity)));
  }
  for (auto t : tokens) {
    if (t >= c.vocab)
      return std::unexpected(position_error(fmt::format("token {} is outside the vocabulary of {}", t, c.vocab)));
  }
  const int64_t L = static_cast<int64_t>(tokens.size());
  const int64_t n_kv = static_cast<int64_t>(n_kv64);
  auto built = build_forward(m, L, start, hidden);
  if (!built) return std::unexpected(built.error());
  ForwardGraph& fg = *built;
  if (!m.galloc) m.galloc.reset(wsp_ggml_gallocr_new(wsp_ggml_backend_cpu_buffer_type()));
  if (!m.galloc || !wsp_ggml_gallocr_alloc_graph(m.galloc.get(), fg.gf)) {
    return std::unexpected(resource_error("cannot allocate the forward pass"));
  }
  for (int64_t i = 0; i < L; ++i) {
    static_cast<int32_t*>(fg.ids->data)[i] = static_cast<int32_t>(tokens[static_cast<std::size_t>(i)]);
    // Only the library's rotation reads the positions; with tables they are not in the graph.
    if (fg.pos->data) static_cast<int32_t*>(fg.pos->data)[i] = static_cast<int32_t>(start + i);
  }
  if (fg.mask && fg.mask->data) {  // a model without blocks has no attention to mask
    auto* md = static_cast<wsp_ggml_fp16_t*>(fg.mask->data);
    const wsp_ggml_fp16_t open = wsp_ggml_fp32_to_fp16(0.0f);
    const wsp_ggml_fp16_t closed = wsp_ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    for (int64_t i = 0; i < L; ++i) {
      for (int64_t j = 0; j < n_kv; ++j) md[i * n_kv + j] = j <= i + start ? open : closed;
    }
  }
  wsp_ggml_cplan plan = wsp_ggml_graph_plan(fg.gf, m.threads, nullptr);
  if (m.work.size() < plan.work_size) m.work.resize(plan.work_size);
  plan.work_data = m.work.data();
  if (wsp_ggml_graph_compute(fg.gf, &plan) != WSP_GGML_STATUS_SUCCESS) {
    return std::unexpected(compute_error("the forward pass failed"));
  }
  m.cached = static_cast<std::uint32_t>(n_kv);
  const auto* out = static_cast<const float*>(fg.out->data);
  return std::vector<float>(out, out + (hidden ? c.embedding : c.vocab));
}

}  // namespace gax_gguf
