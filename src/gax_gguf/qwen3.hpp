// The dense Qwen3 causal language model on ggml: quantized weights as the GGUF file stores them,
// a key/value cache sized once for a generation's window, and last-position logits per forward.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gax_gguf/error.hpp"
#include "gax_gguf/gguf.hpp"

namespace gax_gguf {

struct Qwen3Config {
  std::uint32_t head_count = 0;     // H
  std::uint32_t head_count_kv = 0;  // K
  std::uint32_t head_dim = 0;       // D
  std::uint32_t block_count = 0;    // N
  std::uint32_t embedding = 0;      // E
  std::uint32_t context = 0;        // P
  std::uint32_t ffn = 0;            // F, from the gate projection's shape
  std::uint32_t vocab = 0;          // from the token table's shape
  double rms_eps = 1e-6;
  double rope_base = 1e6;
  // Mixture of experts: 0 experts makes every block a dense MLP.
  std::uint32_t expert_count = 0;
  std::uint32_t expert_used = 0;
  std::uint32_t expert_ffn = 0;  // from the expert gate stack's shape
};

// Counts a header may claim before anything is sized by them: past these no real model goes, and
// a hostile header is refused before it can ask for gigabytes.
inline constexpr std::uint32_t kMaxBlocks = 1024;
inline constexpr std::uint32_t kMaxHeads = 65536;
inline constexpr std::uint32_t kMaxHeadDim = 4096;
inline constexpr std::uint32_t kMaxExperts = 4096;
inline constexpr std::uint32_t kMaxExpertsUsed = 64;

// Reads the "qwen3." keys ("cannot find {} in metadata" for a missing one) and the shapes of the
// token table and first MLP gate; checks that the head counts divide, that every count is within
// its bound and that the block count agrees with the blocks the file's tensors hold.
std::expected<Qwen3Config, Error> read_qwen3_config(const Content& content);

// How the rotary embedding is computed. The library's own rotation serves the language model; the
// embedding model computes its sine and cosine tables once at load, in the precision its file
// names ("general.dtype" 0: 32-bit floats, anything else or nothing: 16-bit floats), and applies
// them in the half-split form.
enum class RotaryTables { library, f32, f16 };
// The tables' precision an embedding file asks for.
RotaryTables embedding_rotary(const Content& content);

// The "qwen3moe." keys, each of exactly its stored type ("not a u32 ..." otherwise), in the order
// head_count, head_count_kv, key_length, block_count, embedding_length, layer_norm_rms_epsilon,
// context_length, rope.freq_base, expert_count, expert_used_count; then the tensor shapes.
std::expected<Qwen3Config, Error> read_qwen3moe_config(const Content& content);

enum class Architecture { dense, moe };

// Where a tensor of the file goes in the network: a model-wide weight, or one of a block's.
enum class TensorRole : std::uint8_t {
  token_embd,
  output_norm,
  output,
  attn_norm,
  ffn_norm,
  attn_q,
  attn_k,
  attn_v,
  attn_output,
  attn_q_norm,
  attn_k_norm,
  ffn_gate,
  ffn_up,
  ffn_down,
  ffn_gate_inp,
  ffn_gate_exps,
  ffn_up_exps,
  ffn_down_exps,
};

struct WantedTensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // innermost first
  bool matrix = true;               // a quantized matrix as stored, or a weight held as f32
  TensorRole role = TensorRole::token_embd;
  std::uint32_t block = 0;  // for a block's tensors
};

// What loading a file needs: its configuration and every tensor with the shape the configuration
// implies, each checked against the file (present, that shape, a type the network takes), and the
// bytes the weights take once held.
struct Qwen3Plan {
  Qwen3Config config;
  std::vector<WantedTensor> tensors;
  std::uint64_t weight_bytes = 0;
};
std::expected<Qwen3Plan, Error> plan_qwen3(const Content& content, Architecture arch = Architecture::dense);

class Qwen3Model {
 public:
  // Checks every tensor's presence, shape and type against the configuration before copying it,
  // so a malformed file is an error, never an assertion inside the tensor library. `threads` is
  // the compute threads of each forward.
  static std::expected<std::unique_ptr<Qwen3Model>, Error> load(const File& file, int threads,
                                                                RotaryTables rotary = RotaryTables::library,
                                                                Architecture arch = Architecture::dense);
  ~Qwen3Model();
  Qwen3Model(const Qwen3Model&) = delete;
  Qwen3Model& operator=(const Qwen3Model&) = delete;

  const Qwen3Config& config() const;
  // Sizes the key/value cache (and the rotary tables, when the model computes its own) for
  // `positions` positions (at most the model's context), keeping it when it is already that
  // large. Its contents are emptied. Nothing is sized by the context the header claims: a
  // forward without a reservation gets a cache for what it runs, at least a few thousand
  // positions.
  std::expected<void, Error> reserve(std::uint32_t positions);
  // Runs `tokens` at positions start .. start+L-1 against the cache, appends their keys and values
  // and returns the logits of the last position (vocabulary floats). `start` must equal the
  // number of positions already cached.
  std::expected<std::vector<float>, Error> forward(std::span<const std::uint32_t> tokens, std::uint32_t start);
  // The same pass, returning the final-normalised hidden vector of the last position instead.
  std::expected<std::vector<float>, Error> forward_hidden(std::span<const std::uint32_t> tokens, std::uint32_t start);
  void clear_kv_cache();
  std::uint32_t cached_positions() const;
  // How many product weights are held in the CPU back-end's interleaved layout (the 4-bit formats
  // on AVX2), which its fastest quantized kernels read; the others are held as the file stores them.
  std::size_t interleaved_matrices() const;

  struct Impl;

 private:
  explicit Qwen3Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gax_gguf
