#include "gax_whisper/whisper_cpp.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gax_testing/temp_dir.hpp"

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

TEST_F(Load, AMissingFileIsAnErrorNamingIt) {
  const auto p = tmp / "ggml-absent.bin";
  const auto e = load_error(p);
  EXPECT_NE(e.find("cannot open " + p.string()), std::string::npos) << e;
  EXPECT_NE(e.find("No such file"), std::string::npos) << e;
}

// Each file below would crash whisper.cpp's own loader (an abort on the weight type, a huge or
// negative allocation) or read past its end; each is refused with a text saying what is wrong.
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
  };
  for (const auto& c : cases) {
    const auto e = load_error(write(c.bytes));
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.name << ": " << e;
  }
}

std::string int32s(std::vector<std::int32_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size() * 4}; }

// Past a sound header the file names a tensor the model does not have: whisper.cpp itself refuses
// it, and what it logged is the error's text.
TEST_F(Load, WhisperCppsOwnRefusalCarriesItsLoggedReason) {
  // no vocabulary, then one tensor: 1 dimension, a 5-byte name, f32, 1 element
  const auto bytes = Header{}.bytes() + int32s({0, 1, 5, 0, 1}) + "bogus";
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

}  // namespace
}  // namespace gax_whisper
