#include "gax_gguf/embedding.hpp"

#include <gtest/gtest.h>

#include "gax_gguf/test_support.hpp"

namespace {

using namespace gax_gguf;
using namespace gax_gguf::test_models;
namespace fs = std::filesystem;

const fs::path kEmbeddingTokenizer = fs::path(GAX_GGUF_TESTDATA) / "tiny_tokenizer.json";

struct EmbeddingDir {
  fs::path dir;
  Weights weights;
};

EmbeddingDir embedding_dir(const std::string& name, Shape s, bool tokenizer = true) {
  const fs::path dir = gax_gguf::test_models::scratch_root() / "gax_embedding_test" / name;
  fs::create_directories(dir);
  EmbeddingDir out{dir, write_model(dir / "model.gguf", TensorType::f32, 31, true, s)};
  if (tokenizer) fs::copy_file(kEmbeddingTokenizer, dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  return out;
}

Shape embedding_shape() {
  Shape s;
  s.V = 463;
  s.architecture = "qwen3-embedding-anything";  // not consulted
  return s;
}

std::unique_ptr<EmbeddingBackend> load_embedding(const fs::path& dir) {
  auto b = EmbeddingBackend::load(dir, ComputeDevice::cpu(), 1);
  if (!b) throw std::runtime_error(b.error().message());
  return std::move(*b);
}

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

std::vector<float> normalized(std::vector<float> v) {
  const double n = norm(v);
  for (auto& x : v) x = static_cast<float>(x / n);
  return v;
}

TEST(EmbeddingBackend, VectorsMatchTheReferenceInEitherTablePrecision) {
  for (std::optional<std::uint32_t> dtype : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
    Shape s = embedding_shape();
    s.dtype = dtype;
    const auto m = embedding_dir(dtype ? "f32_tables" : "f16_tables", s);
    auto backend = load_embedding(m.dir);
    EXPECT_EQ(backend->dimension(), s.E);
    const std::string text = "The quick brown fox";
    const auto ids = backend->encode(text).value();
    const auto tables = rope_tables(s.D, s.P, 10000.0, !dtype.has_value());
    const auto want = normalized(reference_hidden(m.weights, ids, &tables).back());
    auto got = backend->embed_one(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_LT(relative_error(*got, want), 1e-4) << (dtype ? "f32" : "f16");
    EXPECT_NEAR(norm(*got), 1.0, 1e-5);
  }
  // The two precisions differ slightly: each uses its own tables.
  Shape s32 = embedding_shape();
  s32.dtype = 0;
  auto a = load_embedding(embedding_dir("cmp32", s32).dir)->embed_one("word0 word1 word2 word3 word4 word5").value();
  auto b = load_embedding(embedding_dir("cmp16", embedding_shape()).dir)
               ->embed_one("word0 word1 word2 word3 word4 word5")
               .value();
  EXPECT_NE(a, b);
  EXPECT_LT(relative_error(a, b), 0.05);
}

TEST(EmbeddingBackend, EachTextStartsFromAnEmptyCacheAndQueriesAreInstructedTexts) {
  const auto m = embedding_dir("repeat", embedding_shape());
  auto backend = load_embedding(m.dir);
  const auto a1 = backend->embed_one("alpha beta").value();
  const auto b = backend->embed_one("gamma").value();
  const auto a2 = backend->embed_one("alpha beta").value();
  EXPECT_EQ(a1, a2);
  EXPECT_NE(a1, b);
  const auto q = backend->embed_query("what is it?", "Find facts").value();
  EXPECT_EQ(q, backend->embed_one("Instruct: Find facts\nQuery: what is it?").value());
  // One token: no mask, still a vector.
  EXPECT_NEAR(norm(backend->embed_one("a").value()), 1.0, 1e-5);
  // No tokens: zeros, not normalised.
  EXPECT_EQ(backend->embed_one("").value(), std::vector<float>(256, 0.0f));
}

TEST(EmbeddingBackend, NoBlocksGivesTheNormalisedTokenEmbedding) {
  Shape s = embedding_shape();
  s.N = 0;
  s.dtype = 0;
  const auto m = embedding_dir("no_blocks", s);
  auto backend = load_embedding(m.dir);
  const auto ids = backend->encode("xyz").value();
  const auto& table = m.weights.w.at("token_embd.weight");
  std::vector<float> last(table.begin() + ids.back() * s.E, table.begin() + (ids.back() + 1) * s.E);
  rmsnorm(last.data(), s.E, m.weights.w.at("output_norm.weight"));
  EXPECT_LT(relative_error(backend->embed_one("xyz").value(), normalized(last)), 1e-5);
}

TEST(EmbeddingBackend, LoadAndEmbedFailuresNameTheirStep) {
  const auto good = embedding_dir("fail_good", embedding_shape());
  const auto no_tok = embedding_dir("fail_no_tokenizer", embedding_shape(), false);
  const fs::path llama = gax_gguf::test_models::scratch_root() / "gax_embedding_test" / "llama";
  fs::create_directories(llama);
  Writer w;
  w.set_string("general.architecture", "llama");
  w.set_u32("llama.attention.head_count", 4);
  ASSERT_TRUE(w.write(llama / "model.gguf"));
  struct Case {
    std::string name;
    fs::path dir;
    ComputeDevice device;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metal", good.dir, ComputeDevice::metal(), "device error: metal feature not enabled"},
      {"missing", "/nonexistent", ComputeDevice::cpu(),
       "inference failed: open embedding model: No such file or directory"},
      {"other architecture", llama, ComputeDevice::cpu(),
       "inference failed: load embedding weights: cannot find qwen3.attention.head_count in metadata"},
      {"no tokenizer", no_tok.dir, ComputeDevice::cpu(),
       "tokenization error: load tokenizer: " + (no_tok.dir / "tokenizer.json").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto b = EmbeddingBackend::load(c.dir, c.device, 1);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.error) << c.name;
  }
  // A text longer than the rotary tables is refused, and the next text still embeds.
  auto backend = load_embedding(good.dir);
  std::string long_text;
  for (int i = 0; i < 80; ++i) long_text += "w" + std::to_string(i) + " ";
  auto refused = backend->embed_one(long_text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("inference failed: forward: ")) << refused.error().message();
  EXPECT_TRUE(backend->embed_one("fine"));
}

}  // namespace
