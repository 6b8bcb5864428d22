#include "gax_inference/internal/quantization.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "gax_proto/canonical.hpp"

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace quantization_cases {

struct LabelCase {
  std::string label;
  std::optional<std::uint8_t> bits;
  QuantScheme scheme;
  std::string stored;
};

TEST(QuantizationParse, LabelGrammar) {
  using enum QuantScheme;
  const std::vector<LabelCase> cases = {
      {"Q4_K_M", 4, KQuantMixed, "Q4_K_M"},
      {"q5_k_s", 5, KQuantMixed, "q5_k_s"},
      {"Q8_0", 8, RtnBlock, "Q8_0"},
      {"Q4_1", 4, RtnBlock, "Q4_1"},
      {"Q4", 4, Unknown, "Q4"},
      {"IQ2_XXS", 2, KQuantMixed, "IQ2_XXS"},
      {"4bit", 4, AffineGroupInt, "4bit"},
      {"16bit", 16, Unquantized, "16bit"},
      {"mxfp8", 8, BlockScaledFloat, "mxfp8"},
      {"BF16", 16, Unquantized, "BF16"},
      {"FP8", 8, Unknown, "FP8"},
      {"int4", std::nullopt, Unknown, "int4"},
      {" q8_0\t", 8, RtnBlock, "q8_0"},
      {"", std::nullopt, Unknown, ""},
      {"   ", std::nullopt, Unknown, ""},
      {"4-bit", 4, AffineGroupInt, "4-bit"},
      {"4--bit", 4, AffineGroupInt, "4--bit"},
      {"4 bit", std::nullopt, Unknown, "4 bit"},
      {"1bit", std::nullopt, Unknown, "1bit"},
      {"12bit", std::nullopt, Unknown, "12bit"},
      {"mxfp", std::nullopt, Unknown, "mxfp"},
      {"mxfp4x", 4, BlockScaledFloat, "mxfp4x"},
      {"mxfp0", 0, BlockScaledFloat, "mxfp0"},
      {"q256_0", std::nullopt, Unknown, "q256_0"},
      {"q255_0", 255, RtnBlock, "q255_0"},
      {"q04_0", 4, RtnBlock, "q04_0"},
      {"Q0_K", std::nullopt, Unknown, "Q0_K"},
      {"TQ1_0", 1, KQuantMixed, "TQ1_0"},
      {"q4km", 4, Unknown, "q4km"},
      {"none", std::nullopt, Unquantized, "none"},
      {"float32", 32, Unquantized, "float32"},
      {"iq0_x", std::nullopt, Unknown, "iq0_x"},
      {"q5_", 5, Unknown, "q5_"},
      {"32bit", 32, Unquantized, "32bit"},
  };
  for (const auto& c : cases) {
    const Quantization q = Quantization::parse(c.label);
    EXPECT_EQ(q.bits, c.bits) << c.label;
    EXPECT_EQ(q.scheme, c.scheme) << c.label;
    EXPECT_EQ(q.label, c.stored) << c.label;
    EXPECT_FALSE(q.group_size) << c.label;
  }
  EXPECT_EQ(leading_number("04x"), (std::pair<std::uint8_t, std::size_t>{4, 2}));
  EXPECT_FALSE(leading_number("256"));
  EXPECT_FALSE(leading_number("x1"));
}

// Reads from a JSON value and writes canonically, or gives the error text.
std::string canonical(std::string_view json) {
  auto r = gax_json::from_value<Quantization>(boost::json::parse(json));
  if (!r) return "error: " + r.error().message();
  auto c = gax_proto::canonical::canonical_json(*r);
  return c ? *c : "canonical error: " + c.error().text;
}

TEST(QuantizationJson, ShortFormWheneverTheLabelReproducesTheRecord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Q4_K_M")", R"("Q4_K_M")"},
      {R"(" q8_0 ")", R"("q8_0")"},
      {R"("")", R"("")"},
      {R"("none")", R"("none")"},
      {R"({"label":"4bit"})", R"("4bit")"},
      {R"({"label":"4bit","bits":null,"scheme":null})", R"("4bit")"},
      {R"({"label":"4bit","group_size":64})",
       R"({"bits":4,"group_size":64,"label":"4bit","scheme":"affine_group_int"})"},
      {R"({"bits":4,"scheme":"affine_group_int","label":"Q4"})",
       R"({"bits":4,"label":"Q4","scheme":"affine_group_int"})"},
      {R"({"label":" 4bit"})", R"({"bits":4,"label":" 4bit","scheme":"affine_group_int"})"},
      {R"({"label":"int4","scheme":"unknown"})", R"("int4")"},
      {R"({"bits":3,"label":"int4"})", R"({"bits":3,"label":"int4","scheme":"unknown"})"},
      {R"({"label":"x"})", R"("x")"},
      {R"({"bits":4})", "error: missing field `label`"},
      {R"({"label":"4bit","note":1})",
       "error: unknown field `note`, expected one of `bits`, `scheme`, `group_size`, `label`"},
      {R"({"label":"4bit","scheme":"int"})",
       "error: unknown variant `int`, expected one of `affine_group_int`, `block_scaled_float`, `k_quant_mixed`, "
       "`rtn_block`, `unquantized`, `unknown`"},
      {R"({"label":"4bit","bits":256})", "error: invalid value: integer `256`, expected u8"},
      {R"({"label":"4bit","group_size":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"(4)",
       "error: invalid type: integer `4`, expected a quantization label string, or an object with a `label` field"},
      {R"(["4bit"])",
       "error: invalid type: sequence, expected a quantization label string, or an object with a `label` field"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical(in), out) << in;
}

}  // namespace quantization_cases
}  // namespace
}  // namespace gax_inference
