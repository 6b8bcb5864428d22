// The Qwen3 configuration a GGUF header claims, checked against bounds and against the file's own
// tensors, and the table of tensors the network takes from the file, with the one check of each.
// Nothing here allocates by a count the header claims before that count has been checked.
#include <fmt/format.h>

#include "gax_gguf/qwen3.hpp"

namespace gax_gguf {

namespace {

std::expected<std::uint32_t, Error> need_u32(const Content& c, const char* key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(missing_error(fmt::format("cannot find {} in metadata", key)));
  auto u = v->as_u64();
  if (!u || std::holds_alternative<double>(v->data) || *u > UINT32_MAX) {
    return std::unexpected(malformed_error(fmt::format("metadata {} is not an unsigned 32-bit integer", key)));
  }
  return static_cast<std::uint32_t>(*u);
}

std::expected<double, Error> need_f32(const Content& c, const char* key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(missing_error(fmt::format("cannot find {} in metadata", key)));
  auto f = v->as_f64();
  if (!f) return std::unexpected(malformed_error(fmt::format("metadata {} is not a number", key)));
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
  static constexpr const char* names[] = {"U8",   "I8",     "U16",   "I16", "U32", "I32", "F32",
                                          "Bool", "String", "Array", "U64", "I64", "F64"};
  const char* name = names[static_cast<std::uint32_t>(v.type)];
  if (auto* u = std::get_if<std::uint64_t>(&v.data)) return fmt::format("{}({})", name, *u);
  if (auto* i = std::get_if<std::int64_t>(&v.data)) return fmt::format("{}({})", name, *i);
  return name;
}

std::expected<std::uint32_t, Error> strict_u32(const Content& c, const std::string& key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(missing_error(fmt::format("cannot find {} in metadata", key)));
  if (v->type != ValueType::u32) return std::unexpected(malformed_error(fmt::format("not a u32 {}", rendering(*v))));
  return static_cast<std::uint32_t>(*v->as_u64());
}

std::expected<double, Error> strict_f32(const Content& c, const std::string& key) {
  const Value* v = c.find(key);
  if (!v) return std::unexpected(missing_error(fmt::format("cannot find {} in metadata", key)));
  if (v->type != ValueType::f32) return std::unexpected(malformed_error(fmt::format("not a f32 {}", rendering(*v))));
  return std::get<double>(v->data);
}

// Each count the header claims, against what any real model has.
std::expected<void, Error> check_bounds(const Qwen3Config& c) {
  struct Bound {
    const char* key;
    std::uint32_t value, most;
  };
  for (auto [key, value, most] :
       {Bound{"block_count", c.block_count, kMaxBlocks}, Bound{"attention.head_count", c.head_count, kMaxHeads},
        Bound{"attention.head_count_kv", c.head_count_kv, kMaxHeads},
        Bound{"attention.key_length", c.head_dim, kMaxHeadDim}, Bound{"expert_count", c.expert_count, kMaxExperts},
        Bound{"expert_used_count", c.expert_used, kMaxExpertsUsed}}) {
    if (value > most)
      return std::unexpected(
          limit_error(fmt::format("the header's {} of {} is past the {} any model has", key, value, most)));
  }
  return {};
}

// The blocks the header claims must be blocks the file holds: the file has at least the tensors
// that many blocks take, and the last one's first tensor is there.
std::expected<void, Error> check_block_count(const Content& content, const Qwen3Config& c) {
  constexpr std::uint64_t kTensorsPerBlock = 11;
  const bool last_there =
      c.block_count == 0 || content.tensor(fmt::format("blk.{}.attn_norm.weight", c.block_count - 1)) != nullptr;
  if (!last_there || std::uint64_t{c.block_count} * kTensorsPerBlock > content.tensors.size()) {
    return std::unexpected(
        mismatch_error(fmt::format("the header's block_count of {} does not match the blocks of the file's {} tensors",
                                   c.block_count, content.tensors.size())));
  }
  return {};
}

std::string shape_text(const std::vector<std::uint64_t>& dims) {
  std::string out;
  for (auto d : dims) out += fmt::format("{}{}", out.empty() ? "" : " x ", d);
  return out;
}

// The tensor types the quantized matrix product takes as weights.
bool matrix_type(TensorType t) {
  switch (t) {
    case TensorType::f32:
    case TensorType::f16:
    case TensorType::bf16:
    case TensorType::q4_0:
    case TensorType::q4_1:
    case TensorType::q5_0:
    case TensorType::q5_1:
    case TensorType::q8_0:
    case TensorType::q2_k:
    case TensorType::q3_k:
    case TensorType::q4_k:
    case TensorType::q5_k:
    case TensorType::q6_k: return true;
    default: return false;
  }
}

}  // namespace

std::expected<Qwen3Config, Error> read_qwen3_config(const Content& content) {
  Qwen3Config c;
  struct U {
    const char* key;
    std::uint32_t* out;
  };
  for (auto [key, out] :
       {U{"qwen3.attention.head_count", &c.head_count}, U{"qwen3.attention.head_count_kv", &c.head_count_kv},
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
    return std::unexpected(malformed_error(
        fmt::format("the {} query heads cannot share {} key/value heads", c.head_count, c.head_count_kv)));
  }
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.embedding == 0 || c.context == 0) {
    return std::unexpected(malformed_error("the head size must be even and the sizes non-zero"));
  }
  if (auto bounded = check_bounds(c); !bounded) return std::unexpected(bounded.error());
  const TensorInfo* emb = content.tensor("token_embd.weight");
  if (!emb) return std::unexpected(missing_error("cannot find tensor token_embd.weight"));
  if (emb->dims.size() != 2 || emb->dims[0] != c.embedding || emb->dims[1] > UINT32_MAX) {
    return std::unexpected(
        mismatch_error(fmt::format("token_embd.weight has the wrong shape for an embedding of {}", c.embedding)));
  }
  c.vocab = static_cast<std::uint32_t>(emb->dims[1]);
  if (c.block_count > 0) {
    const TensorInfo* gate = content.tensor("blk.0.ffn_gate.weight");
    if (!gate) return std::unexpected(missing_error("cannot find tensor blk.0.ffn_gate.weight"));
    if (gate->dims.size() != 2 || gate->dims[1] > UINT32_MAX) {
      return std::unexpected(mismatch_error("blk.0.ffn_gate.weight has the wrong shape"));
    }
    c.ffn = static_cast<std::uint32_t>(gate->dims[1]);
  }
  if (auto agreed = check_block_count(content, c); !agreed) return std::unexpected(agreed.error());
  return c;
}

std::expected<Qwen3Config, Error> read_qwen3moe_config(const Content& content) {
  Qwen3Config c;
  const std::string p = "qwen3moe";
  struct Key {
    const char* suffix;
    std::uint32_t* u;
    double* f;
  };
  for (auto [suffix, u, f] :
       {Key{".attention.head_count", &c.head_count, nullptr},
        Key{".attention.head_count_kv", &c.head_count_kv, nullptr}, Key{".attention.key_length", &c.head_dim, nullptr},
        Key{".block_count", &c.block_count, nullptr}, Key{".embedding_length", &c.embedding, nullptr},
        Key{".attention.layer_norm_rms_epsilon", nullptr, &c.rms_eps}, Key{".context_length", &c.context, nullptr},
        Key{".rope.freq_base", nullptr, &c.rope_base}, Key{".expert_count", &c.expert_count, nullptr},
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
    return std::unexpected(malformed_error(
        fmt::format("the {} query heads cannot share {} key/value heads", c.head_count, c.head_count_kv)));
  }
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.embedding == 0 || c.context == 0) {
    return std::unexpected(malformed_error("the head size must be even and the sizes non-zero"));
  }
  if (auto bounded = check_bounds(c); !bounded) return std::unexpected(bounded.error());
  if (c.expert_count > 0 && (c.expert_used == 0 || c.expert_used > c.expert_count)) {
    return std::unexpected(
        malformed_error(fmt::format("{} experts per token cannot be chosen from {}", c.expert_used, c.expert_count)));
  }
  const TensorInfo* emb = content.tensor("token_embd.weight");
  if (!emb) return std::unexpected(missing_error("cannot find tensor info for token_embd.weight"));
  if (emb->dims.size() != 2 || emb->dims[0] != c.embedding || emb->dims[1] > UINT32_MAX) {
    return std::unexpected(
        mismatch_error(fmt::format("token_embd.weight has the wrong shape for an embedding of {}", c.embedding)));
  }
  c.vocab = static_cast<std::uint32_t>(emb->dims[1]);
  if (c.block_count > 0) {
    const std::string name = c.expert_count > 0 ? "blk.0.ffn_gate_exps.weight" : "blk.0.ffn_gate.weight";
    const TensorInfo* gate = content.tensor(name);
    if (!gate) return std::unexpected(missing_error(fmt::format("cannot find tensor info for {}", name)));
    if (gate->dims.size() < 2 || gate->dims[1] > UINT32_MAX)
      return std::unexpected(mismatch_error(fmt::format("{} has the wrong shape", name)));
    (c.expert_count > 0 ? c.expert_ffn : c.ffn) = static_cast<std::uint32_t>(gate->dims[1]);
  }
  if (auto agreed = check_block_count(content, c); !agreed) return std::unexpected(agreed.error());
  return c;
}

RotaryTables embedding_rotary(const Content& content) {
  const Value* v = content.find("general.dtype");
  if (v && v->type == ValueType::u32 && v->as_u64() == 0u) return RotaryTables::f32;
  return RotaryTables::f16;
}

std::expected<Qwen3Plan, Error> plan_qwen3(const Content& content, Architecture arch) {
  const bool moe_file = arch == Architecture::moe;
  auto cfg = moe_file ? read_qwen3moe_config(content) : read_qwen3_config(content);
  if (!cfg) return std::unexpected(cfg.error());
  Qwen3Plan plan;
  plan.config = *cfg;
  const std::uint64_t E = cfg->embedding, H = cfg->head_count, K = cfg->head_count_kv, D = cfg->head_dim, F = cfg->ffn,
                      V = cfg->vocab, X = cfg->expert_count, XF = cfg->expert_ffn;
  auto& wants = plan.tensors;
  using R = TensorRole;
  auto want = [&](std::string name, std::vector<std::uint64_t> dims, bool matrix, R role, std::uint32_t block = 0) {
    wants.push_back({std::move(name), std::move(dims), matrix, role, block});
  };
  want("token_embd.weight", {E, V}, true, R::token_embd);
  for (std::uint32_t i = 0; i < cfg->block_count; ++i) {
    const std::string p = fmt::format("blk.{}", i);
    want(p + ".attn_norm.weight", {E}, false, R::attn_norm, i);
    want(p + ".ffn_norm.weight", {E}, false, R::ffn_norm, i);
    want(p + ".attn_q.weight", {E, H * D}, true, R::attn_q, i);
    want(p + ".attn_k.weight", {E, K * D}, true, R::attn_k, i);
    want(p + ".attn_v.weight", {E, K * D}, true, R::attn_v, i);
    want(p + ".attn_output.weight", {H * D, E}, true, R::attn_output, i);
    want(p + ".attn_q_norm.weight", {D}, false, R::attn_q_norm, i);
    want(p + ".attn_k_norm.weight", {D}, false, R::attn_k_norm, i);
    if (X > 0) {
      want(p + ".ffn_gate_inp.weight", {E, X}, false, R::ffn_gate_inp, i);
      want(p + ".ffn_gate_exps.weight", {E, XF, X}, true, R::ffn_gate_exps, i);
      want(p + ".ffn_up_exps.weight", {E, XF, X}, true, R::ffn_up_exps, i);
      want(p + ".ffn_down_exps.weight", {XF, E, X}, true, R::ffn_down_exps, i);
    } else {
      want(p + ".ffn_gate.weight", {E, F}, true, R::ffn_gate, i);
      want(p + ".ffn_up.weight", {E, F}, true, R::ffn_up, i);
      want(p + ".ffn_down.weight", {F, E}, true, R::ffn_down, i);
    }
  }
  want("output_norm.weight", {E}, false, R::output_norm);
  // The output projection; the token table stands in for it when the file has none, or has one
  // the quantized product cannot take.
  const TensorInfo* out_info = content.tensor("output.weight");
  if (out_info && out_info->dims == std::vector<std::uint64_t>{E, V} && matrix_type(out_info->type))
    want("output.weight", {E, V}, true, R::output);

  // The one check of every wanted tensor, before anything is allocated for any of them.
  for (const auto& w : wants) {
    const TensorInfo* t = content.tensor(w.name);
    if (!t) {
      return std::unexpected(missing_error(moe_file ? fmt::format("cannot find tensor info for {}", w.name)
                                                    : fmt::format("cannot find tensor {}", w.name)));
    }
    if (t->dims != w.dims) {
      return std::unexpected(mismatch_error(
          fmt::format("tensor {} has the shape {}, expected {}", w.name, shape_text(t->dims), shape_text(w.dims))));
    }
    if (!matrix_type(t->type) ||
        (!w.matrix && w.dims.size() == 1 && t->type != TensorType::f32 && t->type != TensorType::f16)) {
      return std::unexpected(
          unsupported_error(fmt::format("tensor {} has the unsupported type {}", w.name, type_name(t->type))));
    }
    plan.weight_bytes += (w.matrix ? t->size : t->elements() * 4) + 256;
  }
  return plan;
}

}  // namespace gax_gguf
