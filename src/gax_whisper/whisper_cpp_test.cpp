#include "gax_whisper/whisper_cpp.hpp"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "gax_home/env.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_whisper/model_check.hpp"
#include "gax_whisper/testing.hpp"

namespace gax_whisper {
namespace {

namespace fs = std::filesystem;
using testing::Header;
using testing::int32s;
using testing::tiny_model;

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
  for (const auto ftype :
       {WSP_GGML_FTYPE_ALL_F32, WSP_GGML_FTYPE_MOSTLY_F16, WSP_GGML_FTYPE_MOSTLY_Q4_0, WSP_GGML_FTYPE_MOSTLY_Q4_1,
        WSP_GGML_FTYPE_MOSTLY_Q5_0, WSP_GGML_FTYPE_MOSTLY_Q5_1, WSP_GGML_FTYPE_MOSTLY_Q8_0}) {
    Header h;
    h.ftype = ftype + 2 * WSP_GGML_QNT_VERSION_FACTOR;  // with a quantisation version, as files carry
    // no vocabulary, one tensor of one f32
    std::istringstream in(h.bytes() + int32s({0, 1, 4, 0, 1}) + "name" + int32s({0}));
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

// Whether LeakSanitizer watches this process: a sanitized build run with detect_leaks=1
// (scripts/sanitize.sh runs this component's suites so).
// Empty when it does; otherwise which of the two is missing.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
std::string why_leaks_are_not_checked() {
  if (__lsan_do_recoverable_leak_check == nullptr)
    return "this build has no LeakSanitizer (scripts/sanitize.sh builds and runs one)";
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options == nullptr || std::string_view(options).find("detect_leaks=1") == std::string_view::npos)
    return std::string("LeakSanitizer is built in but ASAN_OPTIONS (") + (options != nullptr ? options : "unset") +
           ") does not say detect_leaks=1";
  return {};
}

// whisper.cpp makes its ggml contexts (about 1.7 MB for this header's layers) before it reads the
// tensors: a file it refuses there must leave none of them behind, however often it is tried.
using LoadLeaks = Load;
TEST_F(LoadLeaks, AFileWhisperCppRefusesLeavesNothingAllocated) {
  if (const std::string why = why_leaks_are_not_checked(); !why.empty()) GTEST_SKIP() << why;
  const auto p = write(Header{}.bytes() + int32s({0, 1, 5, 0, 1}) + "bogus" + int32s({0}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(load_error(p).starts_with("whisper_model_load: unknown tensor 'bogus'"));
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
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

TEST_F(Load, ASteeredTinyModelTranscribesThroughWhisperCpp) {
  const auto p = write(testing::hello_world_model());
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

// Tokens are bytes: a character split over two tokens of one segment comes back whole, bytes that
// never make a character are an error of the segment rather than text no caller can carry.
TEST_F(Load, SegmentTextsMustBeUtf8) {
  const struct {
    std::string first, second, expected;
  } cases[] = {
      {" caf\xc3", "\xa9", "caf\xc3\xa9"},
      {" bad", "\xff", "whisper: get_segment_text: segment 0 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto p = write(tiny_model(Header{}, testing::steered, {{1000, c.first}, {1001, c.second}}));
    auto stt = WhisperStt::load_from_path(*whisper_cpp_backend(), p, "en");
    ASSERT_TRUE(stt) << stt.error().message();
    gax_home::MapEnv env;
    auto text = stt->transcribe(std::vector<float>(16000, 0.0f), 16000, env);
    EXPECT_EQ(text ? *text : text.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace gax_whisper
