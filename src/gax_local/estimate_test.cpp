#include "gax_local/estimate.hpp"

#include <gtest/gtest.h>

#include "gax_local/hardware.hpp"
#include "gax_local/internal/test_support.hpp"
#include "gax_local/readers.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

using namespace gax_local::testing;

ModelSchema sized(std::string param_count, std::optional<std::uint64_t> size = std::nullopt,
                  std::optional<std::uint64_t> ram = std::nullopt) {
  auto r = gguf_row("m", "m");
  r.param_count = std::move(param_count);
  r.cost.size_mb = size;
  r.cost.ram_mb = ram;
  return r;
}

TEST(Estimate, WeightsAndKvWithoutGeometryTable) {
  struct Case {
    const char* name;
    ModelSchema row;
    std::uint64_t tokens;
    std::uint64_t weights, kv;
    EstimateBasis basis;
  };
  const std::vector<Case> cases = {
      {"30B with 3B active", sized("30B (3B active)"), 4096, 18000, 576, EstimateBasis::ParameterCount},
      {"30 billion active", sized("30B"), 4096, 18000, 2160, EstimateBasis::ParameterCount},
      {"0.6B rounds up from f32", sized("0.6B"), 0, 361, 0, EstimateBasis::ParameterCount},
      {"7B", sized("7B"), 0, 4200, 0, EstimateBasis::ParameterCount},
      {"82M", sized("82M"), 0, 50, 0, EstimateBasis::ParameterCount},
      {"30B-A3B reads as 30 billion", sized("30B-A3B"), 4096, 18000, 2160, EstimateBasis::ParameterCount},
      {"declared size wins", sized("7B", 100, 300), 0, 300, 0, EstimateBasis::Declared},
      {"declared zero counts", sized("7B", 0), 0, 0, 0, EstimateBasis::Declared},
      {"unparsable count", sized("big"), 0, 0, 0, EstimateBasis::ParameterCount},
  };
  for (const auto& c : cases) {
    auto e = estimate_with(c.row, c.tokens, std::nullopt, 512);
    EXPECT_EQ(e.weights_mb, c.weights) << c.name;
    EXPECT_EQ(e.kv_cache_mb, c.kv) << c.name;
    EXPECT_EQ(e.basis, c.basis) << c.name;
    EXPECT_EQ(e.total_mb, c.weights + c.kv + 512 + 1024) << c.name;
  }
}

TEST(Estimate, GeometryFromConfigTable) {
  const std::string qwen =
      R"({"num_hidden_layers":36,"num_key_value_heads":8,"head_dim":128,"hidden_size":4096,"torch_dtype":"bfloat16"})";
  auto g = geometry_from_config(qwen);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(estimate_with(sized("8B"), 32768, g, 512).kv_cache_mb, 5632u);
  EXPECT_EQ(estimate_with(sized("8B"), 0, g, 512).kv_cache_mb, 0u);
  struct Case {
    const char* name;
    std::string config;
    std::optional<KvGeometry> expected;
  };
  const std::vector<Case> cases = {
      {"nested text_config",
       R"({"text_config":{"num_hidden_layers":2,"num_key_value_heads":2,"head_dim":4},"torch_dtype":"float32"})",
       KvGeometry{false, 0, 2, 2, 4, 4}},
      {"null layers at top selects the top",
       R"({"num_hidden_layers":null,"text_config":{"num_hidden_layers":2,"num_key_value_heads":2,"head_dim":4}})",
       std::nullopt},
      {"no kv heads", R"({"num_hidden_layers":2,"head_dim":4})", std::nullopt},
      {"head dim from hidden size",
       R"({"num_hidden_layers":2,"num_key_value_heads":2,"hidden_size":4096,"num_attention_heads":32})",
       KvGeometry{true, 4096, 2, 2, 128, 2}},
      {"not a divisor",
       R"({"num_hidden_layers":2,"num_key_value_heads":2,"hidden_size":4096,"num_attention_heads":24})", std::nullopt},
      {"negative number unusable", R"({"num_hidden_layers":-2,"num_key_value_heads":2,"head_dim":4})", std::nullopt},
      {"dtype not a string", R"({"num_hidden_layers":2,"num_key_value_heads":2,"head_dim":4,"torch_dtype":4})",
       std::nullopt},
      {"kv dtype wins",
       R"({"num_hidden_layers":2,"num_key_value_heads":2,"head_dim":4,"kv_cache_dtype":"fp8","torch_dtype":"float32"})",
       KvGeometry{false, 0, 2, 2, 4, 1}},
      {"not json", "{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(geometry_from_config(c.config), c.expected) << c.name;
}

TEST(Estimate, SmallParsers) {
  EXPECT_EQ(dtype_bytes("FP32"), 4u);
  EXPECT_EQ(dtype_bytes("float16"), 2u);
  EXPECT_EQ(dtype_bytes(std::nullopt), 2u);
  EXPECT_EQ(dtype_bytes("int8"), 1u);
  EXPECT_EQ(dtype_bytes("f64"), 8u);
  EXPECT_EQ(parse_parameter_billions(" 1.5 B"), 1.5f);
  EXPECT_EQ(parse_parameter_billions("1.2.3B"), std::nullopt);
  EXPECT_EQ(parse_parameter_billions("B"), std::nullopt);
  EXPECT_FLOAT_EQ(*parse_parameter_billions("500 m"), 0.5f);
  auto r = sized("", 1200);
  EXPECT_FLOAT_EQ(model_parameter_billions_active(r), 2.0f);
  EXPECT_FLOAT_EQ(model_parameter_billions_active(sized("", 6)), 0.1f);
  EXPECT_FLOAT_EQ(model_parameter_billions_active(sized("")), 0.0f);
  EXPECT_EQ(mb_from_bytes(0), 0u);
  EXPECT_EQ(mb_from_bytes(1), 1u);
  EXPECT_EQ(mb_from_bytes(1048576), 1u);
  EXPECT_EQ(mb_from_bytes(1048577), 2u);
}

TEST(Estimate, NormalizedStateRoot) {
  gax_testing::TempDir d;
  d.mkdir("real");
  std::filesystem::create_directory_symlink(d / "real", d / "link");
  const auto real = std::filesystem::canonical(d / "real");
  EXPECT_EQ(normalized_state_root(d / "link"), real);
  EXPECT_EQ(normalized_state_root(d / "link" / "not" / "yet" / ".." / "x"), real / "not" / "x");
}

TEST(Hardware, MemAvailableTable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> mb;
  };
  const std::vector<Case> cases = {
      {"MemTotal: 1 kB\nMemAvailable:   16384000 kB\n", 16000},
      {"MemAvailable: 1023 kB\n", 0},
      {"MemAvailable: +2048 kB\r\n", 2},
      {"MemAvailable:\nMemAvailable: 2048 kB\n", std::nullopt},
      {"MemAvailable: 12x kB\nMemAvailable: 2048 kB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999999 kB\n", std::nullopt},
      {"MemFree: 2048 kB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mem_available_mb(c.text), c.mb) << c.text;
  EXPECT_TRUE(available_ram_mb().has_value());  // this machine's /proc
}

TEST(Hardware, LibraryProbes) {
  EXPECT_TRUE(probe_library("libc.so.6", "malloc"));
  EXPECT_FALSE(probe_library("libc.so.6", "cublasCreate_v2"));  // opens, lacks the symbol
  EXPECT_FALSE(probe_library("libgax-no-such-library.so.1"));
  // Computed once: the same answer every time.
  EXPECT_EQ(nvidia_driver_present(), nvidia_driver_present());
  EXPECT_EQ(cuda_runtime_available(), cuda_runtime_available());
}

}  // namespace
}  // namespace gax_local
