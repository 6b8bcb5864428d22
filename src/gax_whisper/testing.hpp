// Model files for tests: a ggml whisper model of any shape whose weights a function gives, and one
// steered to decode a known sentence whatever the audio, so the real whisper.cpp path runs in tests
// without a trained model (none ships in a package this project can use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace gax_whisper::testing {

inline std::string int32s(std::vector<std::int32_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 4};
}

// The head of a ggml whisper model file: magic, hyper-parameters, then the mel filter bank.
struct Header {
  std::int32_t n_vocab = 51864, n_audio_ctx = 1500, n_audio_state = 8, n_audio_head = 1, n_audio_layer = 1,
               n_text_ctx = 448, n_text_state = 8, n_text_head = 1, n_text_layer = 1, n_mels = 80, ftype = 0,
               filter_n_mel = 80, filter_n_fft = 201;
  std::string bytes(bool with_filters = true) const {
    std::vector<std::int32_t> v{0x67676d6c,    n_vocab,    n_audio_ctx,  n_audio_state, n_audio_head,
                                n_audio_layer, n_text_ctx, n_text_state, n_text_head,   n_text_layer,
                                n_mels,        ftype,      filter_n_mel, filter_n_fft};
    std::string out(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    if (with_filters)
      out.append(static_cast<std::size_t>(filter_n_mel) * static_cast<std::size_t>(filter_n_fft) * 4, '\0');
    return out;
  }
};

// A whole model file of the given shape: every tensor whisper.cpp asks for, f32, filled by `fill`
// (name, element index) -> value. The file lists the 50256 text tokens, named "w{id}" (or as
// `words` spells them) so any text decoded is recognisable; whisper.cpp adds the special tokens
// after them, as for a real model.
inline std::string tiny_model(const Header& h, const std::function<float(const std::string&, std::size_t)>& fill,
                              const std::map<int, std::string>& words = {}) {
  std::string out = h.bytes(false);
  out += std::string(static_cast<std::size_t>(h.filter_n_mel) * static_cast<std::size_t>(h.filter_n_fft) * 4, '\0');
  constexpr int kTextTokens = 50256;
  out += int32s({kTextTokens});
  for (int i = 0; i < kTextTokens; ++i) {
    // 220 is the space, which the decoder's first step looks up by its text.
    std::string word = i == 220 ? std::string(" ") : "w" + std::to_string(i);
    if (auto it = words.find(i); it != words.end()) word = it->second;
    out += int32s({static_cast<std::int32_t>(word.size())}) + word;
  }
  auto tensor = [&](const std::string& name, std::vector<std::int32_t> ne) {
    std::size_t n = 1;
    for (auto d : ne) n *= static_cast<std::size_t>(d);
    std::vector<std::int32_t> head{static_cast<std::int32_t>(ne.size()), static_cast<std::int32_t>(name.size()), 0};
    head.insert(head.end(), ne.begin(), ne.end());
    out += int32s(head) + name;
    std::vector<float> data(n);
    for (std::size_t k = 0; k < n; ++k) data[k] = fill(name, k);
    out.append(reinterpret_cast<const char*>(data.data()), n * 4);
  };
  const int a = h.n_audio_state, t = h.n_text_state;
  tensor("encoder.positional_embedding", {a, h.n_audio_ctx});
  tensor("encoder.conv1.weight", {3, h.n_mels, a});
  tensor("encoder.conv1.bias", {1, a});
  tensor("encoder.conv2.weight", {3, a, a});
  tensor("encoder.conv2.bias", {1, a});
  tensor("encoder.ln_post.weight", {a});
  tensor("encoder.ln_post.bias", {a});
  auto block = [&](const std::string& prefix, int n, const std::vector<std::string>& attns) {
    tensor(prefix + "mlp_ln.weight", {n});
    tensor(prefix + "mlp_ln.bias", {n});
    tensor(prefix + "mlp.0.weight", {n, 4 * n});
    tensor(prefix + "mlp.0.bias", {4 * n});
    tensor(prefix + "mlp.2.weight", {4 * n, n});
    tensor(prefix + "mlp.2.bias", {n});
    for (const auto& attn : attns) {
      tensor(prefix + attn + "_ln.weight", {n});
      tensor(prefix + attn + "_ln.bias", {n});
      tensor(prefix + attn + ".query.weight", {n, n});
      tensor(prefix + attn + ".query.bias", {n});
      tensor(prefix + attn + ".key.weight", {n, n});
      tensor(prefix + attn + ".value.weight", {n, n});
      tensor(prefix + attn + ".value.bias", {n});
      tensor(prefix + attn + ".out.weight", {n, n});
      tensor(prefix + attn + ".out.bias", {n});
    }
  };
  for (int i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", a, {"attn"});
  tensor("decoder.positional_embedding", {t, h.n_text_ctx});
  tensor("decoder.token_embedding.weight", {t, h.n_vocab});
  tensor("decoder.ln.weight", {t});
  tensor("decoder.ln.bias", {t});
  for (int i = 0; i < h.n_text_layer; ++i)
    block("decoder.blocks." + std::to_string(i) + ".", t, {"attn", "cross_attn"});
  return out;
}

// A model whose decoder is steered by position alone: every block is zero, so the decoder's last
// layer norm sees the positional embedding, and position p points at one token by a dimension of its
// own. The tokens it picks are <|0.00|> " hello" " world" <|0.60|> <|endoftext|>, so what comes
// back is known whatever the audio, and each step of the real decoding path must hold for it.
inline float steered(const std::string& name, std::size_t k) {
  constexpr std::size_t kState = 8;
  constexpr std::size_t kBegin = 50363, kEnd = 50256;  // the first timestamp, end of text
  constexpr std::size_t kHello = 1000, kWorld = 1001;
  constexpr std::size_t kTarget[] = {kBegin, kHello, kWorld, kBegin + 30, kEnd};
  if (name == "decoder.ln.weight") return 1.0f;
  if (name == "decoder.positional_embedding") {
    const std::size_t pos = k / kState, dim = k % kState;
    return pos < std::size(kTarget) && dim == pos ? 1000.0f : 0.0f;
  }
  if (name == "decoder.token_embedding.weight") {
    const std::size_t token = k / kState, dim = k % kState;
    return dim < std::size(kTarget) && token == kTarget[dim] ? 20.0f : 0.0f;
  }
  return 0.0f;
}

// The steered model with its two words spelled: it transcribes any audio as "hello world".
inline std::string hello_world_model() { return tiny_model(Header{}, steered, {{1000, " hello"}, {1001, " world"}}); }

}  // namespace gax_whisper::testing
