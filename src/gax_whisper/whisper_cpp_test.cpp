#include "gax_whisper/whisper_cpp.hpp"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gax_home/env.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_whisper/model_check.hpp"

namespace gax_whisper {
namespace {

namespace fs = std::filesystem;

// The head of a ggml whisper model file: magic, hyper-parameters, then the mel filter bank.
struct Header {
  std::int32_t n_vocab = 51864, n_audio_ctx = 1500, n_audio_state = 8, n_audio_head = 1, n_audio_layer = 1,
               n_text_ctx = 448, n_text_state = 8, n_text_head = 1, n_text_layer = 1, n_mels = 80, ftype = 0,
               filter_n_mel = 80, filter_n_fft = 201;
  std::string bytes(bool with_filters = true) const {
    std::vector<std::int32_t> v{0x67676d6c,   n_vocab,    n_audio_ctx,  n_audio_state, n_audio_head,
                                n_audio_layer, n_text_ctx, n_text_state, n_text_head,   n_text_layer,
                                n_mels,        ftype,      filter_n_mel, filter_n_fft};
    std::string out(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    if (with_filters)
      out.append(static_cast<std::size_t>(filter_n_mel) * static_cast<std::size_t>(filter_n_fft) * 4, '\0');
    return out;
  }
};

std::string int32s(std::vector<std::int32_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size() * 4}; }

struct Load : ::testing::Test {
  gax_testing::TempDir tmp;
  fs::path write(const std::string& bytes) {
    const auto p = tmp / "ggml-test.bin";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string load_error(const fs::path& p) {
    auto ctx = whisper_cpp_backend()->load(p, ContextParams{});
    EXPECT_FALSE(ctx) << p;
    return ctx ? std::string() : ctx.error();
  }
};

// The checker reads the format without ggml; its numbers must be ggml's.
TEST(ModelCheck, TensorTypesAreSizedAsGgmlSizesThem) {
  for (const auto& t : kTensorTypes) {
    const auto type = static_cast<wsp_ggml_type>(t.id);
    EXPECT_EQ(static_cast<std::uint64_t>(wsp_ggml_blck_size(type)), t.block) << t.id;
    EXPECT_EQ(wsp_ggml_type_size(type), t.block_bytes) << t.id;
  }
  EXPECT_EQ(WSP_GGML_FILE_MAGIC, 0x67676d6c);
  EXPECT_EQ(WSP_GGML_QNT_VERSION_FACTOR, 1000);
  for (const auto ftype : {WSP_GGML_FTYPE_ALL_F32, WSP_GGML_FTYPE_MOSTLY_F16, WSP_GGML_FTYPE_MOSTLY_Q4_0,
                           WSP_GGML_FTYPE_MOSTLY_Q4_1, WSP_GGML_FTYPE_MOSTLY_Q5_0, WSP_GGML_FTYPE_MOSTLY_Q5_1,
                           WSP_GGML_FTYPE_MOSTLY_Q8_0}) {
    Header h;
    h.ftype = ftype + 2 * WSP_GGML_QNT_VERSION_FACTOR;  // with a quantisation version, as files carry
    std::istringstream in(h.bytes() + int32s({0}));
    EXPECT_TRUE(check_model_bytes(in, in.str().size(), "m")) << ftype;
  }
}

TEST_F(Load, AMissingFileIsAnErrorNamingIt) {
  const auto p = tmp / "ggml-absent.bin";
  const auto e = load_error(p);
  EXPECT_NE(e.find("cannot open " + p.string()), std::string::npos) << e;
  EXPECT_NE(e.find("No such file"), std::string::npos) << e;
}

// Each file below would crash whisper.cpp's own loader (an abort on the weight type, a huge or
// negative allocation, a type table read out of bounds) or read past its end; each is refused with
// a text saying what is wrong.
TEST_F(Load, DamagedHeadersAreRefusedBeforeWhisperReadsThem) {
  auto with = [](auto edit) {
    Header h;
    edit(h);
    return h;
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"empty", "", "is not a ggml whisper model (bad magic)"},
      {"text", "this is not a model at all, just words", "(bad magic)"},
      {"magic only", Header{}.bytes().substr(0, 4), "ends inside its header"},
      {"unknown weight type", with([](Header& h) { h.ftype = 99; }).bytes(), "has an unknown weight type 99"},
      {"negative weight type", with([](Header& h) { h.ftype = -1; }).bytes(), "has an unknown weight type -1"},
      {"no mels", with([](Header& h) { h.n_mels = 0; }).bytes(), "implausible header (n_mels = 0)"},
      {"negative vocabulary", with([](Header& h) { h.n_vocab = -5; }).bytes(), "(n_vocab = -5)"},
      {"widths disagree", with([](Header& h) { h.n_text_state = 16; }).bytes(), "(n_text_state = 16)"},
      {"huge filter bank", with([](Header& h) { h.filter_n_fft = 1 << 30; }).bytes(false),
       "(filter n_fft = 1073741824)"},
      {"filters cut short", Header{}.bytes().substr(0, 200), "ends inside its mel filters"},
      {"no vocabulary count", Header{}.bytes(), "ends before its vocabulary"},
      {"more tokens than the vocabulary", Header{}.bytes() + int32s({51865}), "lists 51865 tokens"},
      {"token of negative length", Header{}.bytes() + int32s({2, 1}) + "a" + int32s({-3}), "damaged token 1"},
      {"token past the end", Header{}.bytes() + int32s({1, 100}) + "abc", "damaged token 0"},
  };
  // After an empty vocabulary, one tensor record: dimensions, name length, type, extents, name, data.
  const std::string head = Header{}.bytes() + int32s({0});
  const struct {
    const char* name;
    std::string record;
    std::string expected;
  } tensors[] = {
      {"seven dimensions", int32s({7, 4, 0}), "damaged tensor 0 (7 dimensions)"},
      {"negative name length", int32s({1, -1, 0, 1}), "(name of -1 bytes)"},
      {"unknown type", int32s({1, 4, 99, 1}) + "name" + int32s({0}), "(type 99)"},
      {"retired type", int32s({1, 4, 4, 32}) + "name" + std::string(20, '\0'), "(type 4)"},
      {"empty extent", int32s({2, 4, 0, 1, 0}) + "name", "(extent 0)"},
      {"element count past 32 bits", int32s({2, 4, 0, 65536, 65536}) + "name", "(too many elements)"},
      {"data cut short", int32s({1, 4, 0, 8}) + "name" + std::string(12, '\0'), "(cut short)"},
      {"record cut short", int32s({1, 4}), "(cut short)"},
  };
  for (const auto& c : tensors) {
    const auto e = load_error(write(head + c.record));
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.name << ": " << e;
  }
  for (const auto& c : cases) {
    const auto e = load_error(write(c.bytes));
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.name << ": " << e;
  }
}

// Past a sound header the file names a tensor the model does not have: whisper.cpp itself refuses
// it, and what it logged is the error's text.
TEST_F(Load, WhisperCppsOwnRefusalCarriesItsLoggedReason) {
  // no vocabulary, then one tensor: 1 dimension, a 5-byte name, f32, 1 element
  const auto bytes = Header{}.bytes() + int32s({0, 1, 5, 0, 1}) + "bogus" + int32s({0});
  EXPECT_EQ(load_error(write(bytes)),
            "whisper_model_load: unknown tensor 'bogus' in model file; "
            "whisper_init_with_params_no_state: failed to load model");
}

// A file cut off before its first tensor would load as a model of uninitialised weights.
TEST_F(Load, AModelWithoutWeightsIsRefused) {
  const auto p = write(Header{}.bytes() + int32s({0}));
  EXPECT_EQ(load_error(p), p.string() + " holds no weights");
}

TEST_F(Load, TheEngineWrapsTheBackendsErrorAsContextInit) {
  const auto p = write("RIFF....WAVEfmt ");
  auto stt = WhisperStt::load_from_path(*whisper_cpp_backend(), p, "auto");
  ASSERT_FALSE(stt);
  EXPECT_EQ(stt.error().message(), "whisper: ctx init: " + p.string() + " is not a ggml whisper model (bad magic)");
}

// A whole model file of the given shape: every tensor whisper.cpp asks for, f32, filled by `fill`
// (name, element index) -> value, its tokens' texts from `words` where given. The file lists the 50256 text tokens, named "w{id}" so any text
// decoded is recognisable; whisper.cpp adds the special tokens after them, as for a real model.
std::string tiny_model(const Header& h, const std::function<float(const std::string&, std::size_t)>& fill,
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
float steered(const std::string& name, std::size_t k) {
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

TEST_F(Load, ASteeredTinyModelTranscribesThroughWhisperCpp) {
  const auto p = write(tiny_model(Header{}, steered, {{1000, " hello"}, {1001, " world"}}));
  for (const char* language : {"en", "auto"}) {
    auto stt = WhisperStt::load_from_path(*whisper_cpp_backend(), p, language);
    ASSERT_TRUE(stt) << stt.error().message();
    gax_home::MapEnv env;
    env.set("WHISPER_N_THREADS", "2");
    // Two seconds at 8 kHz: resampled to 16 kHz on the way in.
    const std::vector<float> audio(16000, 0.0f);
    auto text = stt->transcribe(audio, 8000, env);
    ASSERT_TRUE(text) << language << ": " << text.error().message();
    EXPECT_EQ(*text, "hello world") << language;
  }
}

}  // namespace
}  // namespace gax_whisper
