#include "gax_gguf/qwen3.hpp"

#include "gax_gguf/test_support.hpp"

#include <gtest/gtest.h>

#include <ggml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "gax_testing/alloc_peak.hpp"

namespace {

using namespace gax_gguf;
using namespace gax_gguf::test_models;
namespace fs = std::filesystem;

fs::path temp_model(const std::string& name) {
  const auto dir = gax_gguf::test_models::scratch_root() / "gax_qwen3_test";
  fs::create_directories(dir);
  return dir / name;
}

struct Quant {
  TensorType type;
  double tolerance;  // of the relative error
};

class Qwen3Logits : public ::testing::TestWithParam<Quant> {};

TEST_P(Qwen3Logits, PromptAndStepwiseLogitsMatchTheReference) {
  const auto [type, tolerance] = GetParam();
  const auto path = temp_model(std::string(type_name(type)) + ".gguf");
  const Weights w = write_model(path, type, 11);
  auto file = open_file(path);
  ASSERT_TRUE(file) << file.error().message;
  auto model = Qwen3Model::load(*file, 2);
  ASSERT_TRUE(model) << model.error();
  const std::vector<std::uint32_t> tokens = {5, 17, 299, 0, 42, 42, 7, 123, 64, 8};
  const auto want = reference(w, tokens);

  ASSERT_TRUE((*model)->reserve(32));
  // The prompt in one forward, then one token at a time at its absolute position.
  const std::size_t prompt = 6;
  auto logits = (*model)->forward(std::span(tokens).first(prompt), 0);
  ASSERT_TRUE(logits) << logits.error();
  ASSERT_EQ(logits->size(), w.s.V);
  EXPECT_LT(relative_error(*logits, want[prompt - 1]), tolerance);
  EXPECT_EQ(argmax(*logits), argmax(want[prompt - 1]));
  for (std::size_t t = prompt; t < tokens.size(); ++t) {
    auto step = (*model)->forward(std::span(tokens).subspan(t, 1), static_cast<std::uint32_t>(t));
    ASSERT_TRUE(step) << step.error();
    EXPECT_LT(relative_error(*step, want[t]), tolerance) << "position " << t;
  }
  EXPECT_EQ((*model)->cached_positions(), tokens.size());

  // After clearing, the same prompt gives the same logits; without clearing, position 0 is refused.
  auto refused = (*model)->forward(std::span(tokens).first(prompt), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "position 0 does not follow the 10 cached positions");
  (*model)->clear_kv_cache();
  auto again = (*model)->forward(std::span(tokens).first(prompt), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *logits);
}

// Tolerances (of the largest difference over the largest logit; measured: f32 3e-7, Q8_0 and
// Q4_K up to 2e-2): f32 weights differ from the reference only by summation order and the library's
// rotary and exponential functions; the quantized kernels also round the activations to 8 bits.
INSTANTIATE_TEST_SUITE_P(Types, Qwen3Logits,
                         ::testing::Values(Quant{TensorType::f32, 1e-5}, Quant{TensorType::q8_0, 4e-2},
                                           Quant{TensorType::q4_0, 4e-2}, Quant{TensorType::q4_k, 4e-2}),
                         [](const auto& info) { return std::string(type_name(info.param.type)); });

// The 4-bit product weights are rearranged at load into the layout of the back-end's fastest kernels
// (the logits above are computed from it): every block matrix, never the token table, which is also
// read row by row, nor a matrix whose row count the layout cannot interleave (the 300-row head).
// Q8_0 has no such layout on this processor and stays as stored.
TEST(Qwen3Model, FourBitProductWeightsAreHeldInTheInterleavedLayout) {
  for (const auto& [type, want] :
       {std::pair{TensorType::q4_0, std::size_t{14}}, std::pair{TensorType::q4_k, std::size_t{14}},
        std::pair{TensorType::q8_0, std::size_t{0}}, std::pair{TensorType::f32, std::size_t{0}}}) {
    const auto path = temp_model(std::string("layout_") + std::string(type_name(type)) + ".gguf");
    write_model(path, type, 19);
    auto file = open_file(path);
    ASSERT_TRUE(file) << file.error().message;
    auto model = Qwen3Model::load(*file, 2);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ((*model)->interleaved_matrices(), want) << type_name(type);
  }
}

TEST(Qwen3Model, TiedOutputUsesTheTokenTableAndOneHeadPerKeyValueHead) {
  Shape s;
  s.K = s.H;  // no sharing of key/value heads
  const auto path = temp_model("tied.gguf");
  const Weights w = write_model(path, TensorType::f32, 5, true, s);
  auto file = open_file(path);
  ASSERT_TRUE(file);
  auto model = Qwen3Model::load(*file, 1);
  ASSERT_TRUE(model) << model.error();
  const std::vector<std::uint32_t> tokens = {1, 2, 3};
  auto logits = (*model)->forward(tokens, 0);  // no reserve: the cache covers the context
  ASSERT_TRUE(logits) << logits.error();
  EXPECT_LT(relative_error(*logits, reference(w, tokens).back()), 1e-5);
}

TEST(Qwen3Model, PositionsPastTheWindowOrContextAndBadTokensAreErrors) {
  const auto path = temp_model("limits.gguf");
  write_model(path, TensorType::q8_0, 3);
  auto file = open_file(path);
  ASSERT_TRUE(file);
  auto model = Qwen3Model::load(*file, 1);
  ASSERT_TRUE(model);
  auto& m = **model;
  EXPECT_EQ(m.reserve(65).error(), "65 positions exceed the model's context of 64");
  ASSERT_TRUE(m.reserve(4));
  const std::vector<std::uint32_t> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(m.forward(five, 0).error(), "position 4 is past the key/value cache of 4");
  const std::vector<std::uint32_t> bad = {300};
  EXPECT_EQ(m.forward(bad, 0).error(), "token 300 is outside the vocabulary of 300");
  EXPECT_EQ(m.forward({}, 0).error(), "no tokens to run");
  ASSERT_TRUE(m.reserve(64));
  std::vector<std::uint32_t> long_prompt(65, 1);
  EXPECT_EQ(m.forward(long_prompt, 0).error(), "position 64 is past the model's context of 64");
}

TEST(Qwen3Load, WeightsAreNotResidentTwiceAfterLoading) {
  // A token table and output head of 16 MB each, in 32-bit floats: the copies the model holds.
  Shape s;
  s.N = 1;
  s.V = 16384;
  const auto path = temp_model("resident.gguf");
  write_model(path, TensorType::f32, 5, false, s);
  const long before = resident_file_kb();
  auto file = open_file(path);
  ASSERT_TRUE(file) << file.error().message;
  auto model = Qwen3Model::load(*file, 1);
  ASSERT_TRUE(model) << model.error();
  // The file is still open: its pages the copies came from must not stay resident beside them.
  const long after = resident_file_kb();
  EXPECT_LT(after - before, 4 * 1024) << "the file's " << fs::file_size(path) / 1024 << " kB stayed resident";
  // The model still computes from its copies.
  auto logits = (*model)->forward(std::vector<std::uint32_t>{1, 2, 3}, 0);
  ASSERT_TRUE(logits) << logits.error();
  EXPECT_EQ(logits->size(), s.V);
}

TEST(Qwen3Load, WrongShapesTypesAndMissingKeysAreErrors) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> edit;
    std::string error;
  };
  auto base = [](Writer& w) {
    w.set_u32("qwen3.attention.head_count", 2);
    w.set_u32("qwen3.attention.head_count_kv", 1);
    w.set_u32("qwen3.attention.key_length", 32);
    w.set_u32("qwen3.block_count", 0);
    w.set_u32("qwen3.embedding_length", 64);
    w.set_u32("qwen3.context_length", 16);
    w.set_f32("qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
    w.set_f32("qwen3.rope.freq_base", 10000.0f);
  };
  const std::vector<float> table(64 * 10, 0.5f), norm(64, 1.0f);
  const std::vector<Case> cases = {
      {"no head count", [&](Writer& w) { w = Writer(); }, "cannot find qwen3.attention.head_count in metadata"},
      {"heads do not divide", [&](Writer& w) { w.set_u32("qwen3.attention.head_count_kv", 3); },
       "the 2 query heads cannot share 3 key/value heads"},
      {"float head count", [&](Writer& w) { w.set_f32("qwen3.block_count", 1.0f); },
       "metadata qwen3.block_count is not an unsigned 32-bit integer"},
      {"no token table", [&](Writer&) {}, "cannot find tensor token_embd.weight"},
      {"table of the wrong width",
       [&](Writer& w) {
         w.add_tensor("token_embd.weight", {32, 20}, TensorType::f32, f32_bytes(table));
       },
       "token_embd.weight has the wrong shape for an embedding of 64"},
      {"norm of the wrong type",
       [&](Writer& w) {
         w.add_tensor("token_embd.weight", {64, 10}, TensorType::f32, f32_bytes(table));
         w.add_tensor("output_norm.weight", {64}, TensorType::q8_0, quantize_q8_0(norm));
       },
       "tensor output_norm.weight has the unsupported type Q8_0"},
      {"norm of the wrong length",
       [&](Writer& w) {
         w.add_tensor("token_embd.weight", {64, 10}, TensorType::f32, f32_bytes(table));
         w.add_tensor("output_norm.weight", {32}, TensorType::f32, f32_bytes(std::vector<float>(32, 1.0f)));
       },
       "tensor output_norm.weight has the shape 32, expected 64"},
  };
  for (const auto& c : cases) {
    Writer w;
    base(w);
    c.edit(w);
    const auto path = temp_model("bad.gguf");
    ASSERT_TRUE(w.write(path));
    auto file = open_file(path);
    ASSERT_TRUE(file) << c.name << ": " << file.error().message;
    auto model = Qwen3Model::load(*file, 1);
    ASSERT_FALSE(model) << c.name;
    EXPECT_EQ(model.error(), c.error) << c.name;
  }
}

// ----- Headers that claim more than the file holds ------------------------------------------------

// The process's resident anonymous memory, in kB (RssAnon of /proc/self/status).
long resident_anon_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// The file at `path` written again with its metadata edited and every tensor kept.
void rewrite(const fs::path& path, const std::function<void(Writer&)>& edit) {
  auto file = open_file(path);
  ASSERT_TRUE(file) << file.error().message;
  Writer w;
  for (const auto& [key, value] : file->content.metadata) w.set(key, value);
  for (const auto& t : file->content.tensors) {
    const auto bytes = file->tensor_bytes(t);
    w.add_tensor(t.name, t.dims, t.type, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  edit(w);
  file = std::expected<File, OpenError>(std::unexpected(OpenError{}));
  ASSERT_TRUE(w.write(path));
}

TEST(Qwen3Load, HostileCountsAreLoadErrorsBeforeAnythingIsSizedByThem) {
  struct Case {
    std::string name;
    std::string architecture;
    std::function<void(Writer&)> edit;
    Error::Kind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a billion blocks", "qwen3", [](Writer& w) { w.set_u32("qwen3.block_count", 1000000000); }, Error::Kind::limit,
       "the header's block_count of 1000000000 is past the 1024 any model has"},
      {"more blocks than the file holds", "qwen3", [](Writer& w) { w.set_u32("qwen3.block_count", 1000); },
       Error::Kind::mismatch, "the header's block_count of 1000 does not match the blocks of the file's 25 tensors"},
      {"one block more", "qwen3", [](Writer& w) { w.set_u32("qwen3.block_count", 3); }, Error::Kind::mismatch,
       "the header's block_count of 3 does not match the blocks of the file's 25 tensors"},
      {"heads past any model", "qwen3",
       [](Writer& w) {
         w.set_u32("qwen3.attention.head_count", 4000000000u);
         w.set_u32("qwen3.attention.head_count_kv", 1000000000u);
       },
       Error::Kind::limit, "the header's attention.head_count of 4000000000 is past the 65536 any model has"},
      {"a head a million wide", "qwen3", [](Writer& w) { w.set_u32("qwen3.attention.key_length", 1000000); },
       Error::Kind::limit, "the header's attention.key_length of 1000000 is past the 4096 any model has"},
      {"heads the file's projections do not have", "qwen3",
       [](Writer& w) { w.set_u32("qwen3.attention.head_count", 64); }, Error::Kind::mismatch,
       "tensor blk.0.attn_q.weight has the shape 256 x 256, expected 256 x 4096"},
      {"an embedding of a billion", "qwen3", [](Writer& w) { w.set_u32("qwen3.embedding_length", 1000000000); },
       Error::Kind::mismatch, "token_embd.weight has the wrong shape for an embedding of 1000000000"},
      {"a billion experts", "qwen3moe", [](Writer& w) { w.set_u32("qwen3moe.expert_count", 1000000000); },
       Error::Kind::limit, "the header's expert_count of 1000000000 is past the 4096 any model has"},
      {"experts the router does not have", "qwen3moe", [](Writer& w) { w.set_u32("qwen3moe.expert_count", 4000); },
       Error::Kind::mismatch, "tensor blk.0.ffn_gate_inp.weight has the shape 256 x 4, expected 256 x 4000"},
      {"more experts used than there are", "qwen3moe", [](Writer& w) { w.set_u32("qwen3moe.expert_used_count", 5); },
       Error::Kind::malformed, "5 experts per token cannot be chosen from 4"},
      {"a billion MoE blocks", "qwen3moe", [](Writer& w) { w.set_u32("qwen3moe.block_count", 1000000000); },
       Error::Kind::limit, "the header's block_count of 1000000000 is past the 1024 any model has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shape s;
    s.architecture = c.architecture;
    if (c.architecture == "qwen3moe") s.experts = 4, s.used = 2;
    const auto path = temp_model("hostile.gguf");
    write_model(path, TensorType::f32, 9, false, s);
    rewrite(path, c.edit);
    auto file = open_file(path);
    ASSERT_TRUE(file) << file.error().message;
    const auto arch = c.architecture == "qwen3moe" ? Architecture::moe : Architecture::dense;
    std::optional<std::expected<std::unique_ptr<Qwen3Model>, Error>> model;
    // What the load holds while it refuses stays small: the header's counts size nothing.
    const auto peak = gax_testing::peak_bytes_of([&] { model = Qwen3Model::load(*file, 1, RotaryTables::f32, arch); });
    ASSERT_FALSE(*model);
    EXPECT_EQ((*model).error().kind, c.kind);
    EXPECT_EQ((*model).error(), c.error);
    EXPECT_LT(peak, std::size_t{16} << 20);
  }
}

// A context of fifty million positions claims tables and a cache no generation reaches: the load
// computes no table, and a pass sizes only what it runs.
TEST(Qwen3Load, AHugeContextSizesNothingAtLoad) {
  Shape s;
  s.D = 8;
  s.P = 50000000;
  const auto path = temp_model("huge_context.gguf");
  const Weights w = write_model(path, TensorType::f32, 13, false, s);
  const std::vector<std::uint32_t> tokens = {5, 17, 299, 0, 42};
  const auto tables = rope_tables(s.D, 64, 10000.0, false);
  const auto want_tables = reference(w, tokens, &tables);
  const auto want_library = reference(w, tokens);
  for (const auto rotary : {RotaryTables::f32, RotaryTables::library}) {
    auto file = open_file(path);
    ASSERT_TRUE(file);
    const long before = resident_anon_kb();
    auto model = Qwen3Model::load(*file, 1, rotary);
    ASSERT_TRUE(model) << model.error();
    EXPECT_LT(resident_anon_kb() - before, 32 * 1024);
    // Without a reservation the pass gets a cache for what it runs, not for the context.
    auto logits = (*model)->forward(tokens, 0);
    ASSERT_TRUE(logits) << logits.error();
    EXPECT_LT(resident_anon_kb() - before, 64 * 1024);
    EXPECT_LT(relative_error(*logits, (rotary == RotaryTables::f32 ? want_tables : want_library).back()), 1e-5);
    // A reservation sizes the tables with the cache; the numbers stay those of the full tables.
    ASSERT_TRUE((*model)->reserve(64));
    auto again = (*model)->forward(tokens, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *logits);
  }
}

}  // namespace
