#include <gtest/gtest.h>

#include "gax_gguf/backend.hpp"
#include "gax_gguf/qwen3.hpp"
#include "gax_gguf/test_support.hpp"

namespace {

using namespace gax_gguf;
using namespace gax_gguf::test_models;
namespace fs = std::filesystem;

Shape moe_shape(std::uint32_t experts, std::uint32_t used) {
  Shape s;
  s.architecture = "qwen3moe";
  s.experts = experts;
  s.used = used;
  s.E = 256;
  s.expert_ffn = 256;
  return s;
}

fs::path moe_path(const std::string& name) {
  const auto dir = gax_gguf::test_models::scratch_root() / "gax_moe_test";
  fs::create_directories(dir);
  return dir / name;
}

std::unique_ptr<Qwen3Model> load_moe(const fs::path& path) {
  auto file = open_file(path);
  if (!file) throw std::runtime_error(file.error().message);
  auto m = Qwen3Model::load(*file, 1, RotaryTables::f32, Architecture::moe);
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}

struct MoeCase {
  std::string name;
  std::uint32_t experts, used;
  TensorType type;
  double tolerance;
};

class MoeLogits : public ::testing::TestWithParam<MoeCase> {};

TEST_P(MoeLogits, PromptAndStepsMatchTheReference) {
  const auto& c = GetParam();
  Shape s = moe_shape(c.experts, c.used);
  s.expert_type = c.type;
  const auto path = moe_path(c.name + ".gguf");
  const Weights w = write_model(path, c.type, 41, false, s);
  auto model = load_moe(path);
  const std::vector<std::uint32_t> tokens = {3, 99, 250, 7, 7, 1, 42, 180};
  const auto tables = rope_tables(s.D, s.P, 10000.0, false);
  const auto want = reference(w, tokens, &tables);
  ASSERT_TRUE(model->reserve(16));
  auto prompt = model->forward(std::span(tokens).first(5), 0);
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_LT(relative_error(*prompt, want[4]), c.tolerance);
  for (std::size_t t = 5; t < tokens.size(); ++t) {
    auto step = model->forward(std::span(tokens).subspan(t, 1), static_cast<std::uint32_t>(t));
    ASSERT_TRUE(step) << step.error();
    EXPECT_LT(relative_error(*step, want[t]), c.tolerance) << "position " << t;
  }
  model->clear_kv_cache();
  auto again = model->forward(std::span(tokens).first(5), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *prompt);
}

// f32 experts agree with the reference up to summation order; quantized ones also round the
// activations to 8 bits (measured up to about 2e-2).
INSTANTIATE_TEST_SUITE_P(Experts, MoeLogits,
                         ::testing::Values(MoeCase{"top2_of_4_f32", 4, 2, TensorType::f32, 1e-5},
                                           MoeCase{"all_4_f32", 4, 4, TensorType::f32, 1e-5},
                                           MoeCase{"top1_of_8_f32", 8, 1, TensorType::f32, 1e-5},
                                           MoeCase{"dense_blocks", 0, 0, TensorType::f32, 1e-5},
                                           MoeCase{"top2_of_4_q8_0", 4, 2, TensorType::q8_0, 4e-2},
                                           MoeCase{"top2_of_4_q4_k", 4, 2, TensorType::q4_k, 4e-2}),
                         [](const auto& info) { return info.param.name; });

TEST(MoeRouting, EqualProbabilitiesChooseTheLowerExperts) {
  // A router of zeros gives all eight experts the same probability at every position: the three
  // places go to experts 0, 1 and 2, whatever order a sort would leave them in.
  Shape s = moe_shape(8, 3);
  s.N = 1;
  const auto path = moe_path("ties.gguf");
  Weights w = write_model(path, TensorType::f32, 43, false, s);
  auto& router = w.w.at("blk.0.ffn_gate_inp.weight");
  std::fill(router.begin(), router.end(), 0.0f);
  // Write the edited router back: rebuild the file with the same weights.
  {
    auto file = open_file(path);
    ASSERT_TRUE(file);
    Writer wr;
    for (const auto& [k, v] : file->content.metadata) wr.set(k, v);
    for (const auto& t : file->content.tensors) {
      const auto bytes = file->tensor_bytes(t);
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      if (t.name == "blk.0.ffn_gate_inp.weight") data = f32_bytes(router);
      wr.add_tensor(t.name, t.dims, t.type, std::move(data));
    }
    ASSERT_TRUE(wr.write(moe_path("ties_edited.gguf")));
  }
  auto model = load_moe(moe_path("ties_edited.gguf"));
  const std::vector<std::uint32_t> tokens = {5, 6, 7};
  const auto tables = rope_tables(s.D, s.P, 10000.0, false);
  auto got = model->forward(tokens, 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_LT(relative_error(*got, reference(w, tokens, &tables).back()), 1e-5);
}

TEST(MoeLoad, MetadataTypesMissingKeysTensorsAndOutputFallback) {
  auto write = [](const std::string& name, const std::function<void(Writer&)>& edit, Shape s = moe_shape(4, 2)) {
    const auto path = moe_path(name);
    write_model(path, TensorType::f32, 47, false, s);
    auto file = open_file(path);
    EXPECT_TRUE(file);
    Writer wr;
    for (const auto& [k, v] : file->content.metadata) wr.set(k, v);
    for (const auto& t : file->content.tensors) {
      const auto bytes = file->tensor_bytes(t);
      wr.add_tensor(t.name, t.dims, t.type, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    edit(wr);
    EXPECT_TRUE(wr.write(path));
    return path;
  };
  auto error_of = [](const fs::path& path) {
    auto file = open_file(path);
    if (!file) return file.error().message;
    auto m = Qwen3Model::load(*file, 1, RotaryTables::f32, Architecture::moe);
    return m ? std::string("loaded") : m.error().message();
  };
  EXPECT_EQ(error_of(write("u64.gguf",
                           [](Writer& wr) {
                             wr.set("qwen3moe.block_count", Value{ValueType::u64, std::uint64_t{2}, ValueType::u8});
                           })),
            "not a u32 U64(2)");
  EXPECT_EQ(
      error_of(write("f64.gguf",
                     [](Writer& wr) {
                       wr.set("qwen3moe.attention.layer_norm_rms_epsilon", Value{ValueType::f64, 1e-6, ValueType::u8});
                     })),
      "not a f32 F64(1e-06)");

  // Missing keys: the first in table order is named.
  Writer bare;
  bare.set_string("general.architecture", "qwen3moe");
  bare.set_u32("qwen3moe.attention.head_count_kv", 2);
  ASSERT_TRUE(bare.write(moe_path("bare.gguf")));
  EXPECT_EQ(error_of(moe_path("bare.gguf")), "cannot find qwen3moe.attention.head_count in metadata");

  // A tensor missing in a late block.
  Shape two = moe_shape(4, 2);
  const auto missing = moe_path("missing_late.gguf");
  {
    write_model(missing, TensorType::f32, 47, false, two);
    auto file = open_file(missing);
    ASSERT_TRUE(file);
    Writer wr;
    for (const auto& [k, v] : file->content.metadata) wr.set(k, v);
    for (const auto& t : file->content.tensors) {
      if (t.name == "blk.1.attn_k_norm.weight") continue;
      const auto bytes = file->tensor_bytes(t);
      wr.add_tensor(t.name, t.dims, t.type, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    ASSERT_TRUE(wr.write(missing));
  }
  EXPECT_EQ(error_of(missing), "cannot find tensor info for blk.1.attn_k_norm.weight");

  // No output head, or one of a type the product cannot take: the token table serves.
  for (bool present : {false, true}) {
    Shape s = moe_shape(4, 2);
    s.output_head = false;
    const auto path = moe_path(present ? "bad_head.gguf" : "no_head.gguf");
    const Weights w = write_model(path, TensorType::f32, 53, false, s);
    if (present) {
      auto file = open_file(path);
      ASSERT_TRUE(file);
      Writer wr;
      for (const auto& [k, v] : file->content.metadata) wr.set(k, v);
      for (const auto& t : file->content.tensors) {
        const auto bytes = file->tensor_bytes(t);
        wr.add_tensor(t.name, t.dims, t.type, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      }
      // Q8_K blocks: a layout the reader knows but the matrix product does not take as weights.
      wr.add_tensor("output.weight", {256, s.V}, TensorType::q8_k, std::vector<std::uint8_t>(292 * s.V, 0));
      ASSERT_TRUE(wr.write(path));
    }
    auto model = load_moe(path);
    const std::vector<std::uint32_t> tokens = {1, 2};
    const auto tables = rope_tables(s.D, s.P, 10000.0, false);
    auto got = model->forward(tokens, 0);
    ASSERT_TRUE(got);
    EXPECT_LT(relative_error(*got, reference(w, tokens, &tables).back()), 1e-5) << present;
  }

  // Positions: offset + L = C works, C + 1 is refused.
  Shape small = moe_shape(4, 2);
  small.P = 8;
  const auto edge = moe_path("edge.gguf");
  write_model(edge, TensorType::f32, 59, false, small);
  auto model = load_moe(edge);
  const std::vector<std::uint32_t> eight(8, 3), nine(9, 3);
  EXPECT_TRUE(model->forward(eight, 0));
  model->clear_kv_cache();
  EXPECT_EQ(model->forward(nine, 0).error(), "position 8 is past the model's context of 8");
}

}  // namespace
