#include "gax_gguf/gguf.hpp"

#include <gtest/gtest.h>

#include "gax_gguf/test_support.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <ggml.h>

namespace {

using namespace gax_gguf;

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(static_cast<float>(i) * 0.37f);
  return v;
}

Writer sample_writer() {
  Writer w;
  w.set_string("general.architecture", "qwen3");
  w.set_u32("qwen3.block_count", 2);
  w.set_f32("qwen3.rope.freq_base", 1000000.0f);
  w.set("tokenizer.ggml.tokens", array_value(ValueType::string, {string_value("a"), string_value("bc")}));
  w.set("general.flag", Value{ValueType::boolean, true, ValueType::u8});
  w.set("general.neg", Value{ValueType::i32, std::int64_t{-7}, ValueType::u8});
  w.add_tensor("token_embd.weight", {64, 3}, TensorType::q8_0, quantize_q8_0(ramp(192, 2.0f)));
  w.add_tensor("output_norm.weight", {64}, TensorType::f32, f32_bytes(ramp(64, 1.0f)));
  w.add_tensor("blk.0.attn_q.weight", {64, 2}, TensorType::f16, to_f16(ramp(128, 0.5f)));
  return w;
}

TEST(GgufRead, WrittenFileReadsBackWithMetadataAndTensors) {
  const auto bytes = sample_writer().bytes();
  auto c = parse(bytes);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->version, 3u);
  EXPECT_EQ(c->string_or_empty("general.architecture"), "qwen3");
  EXPECT_EQ(c->find("qwen3.block_count")->as_u64(), 2u);
  EXPECT_EQ(c->find("qwen3.rope.freq_base")->as_f64(), 1000000.0);
  EXPECT_EQ(c->find("general.neg")->as_u64(), std::nullopt);
  EXPECT_EQ(std::get<std::int64_t>(c->find("general.neg")->data), -7);
  EXPECT_EQ(std::get<bool>(c->find("general.flag")->data), true);
  const auto* toks = c->find("tokenizer.ggml.tokens")->as_array();
  ASSERT_NE(toks, nullptr);
  ASSERT_EQ(toks->size(), 2u);
  EXPECT_EQ(*(*toks)[1].as_string(), "bc");
  EXPECT_EQ(c->string_or_empty("missing"), "");
  EXPECT_EQ(c->string_or_empty("qwen3.block_count"), "");  // not a string

  const auto* emb = c->tensor("token_embd.weight");
  ASSERT_NE(emb, nullptr);
  EXPECT_EQ(emb->dims, (std::vector<std::uint64_t>{64, 3}));
  EXPECT_EQ(emb->type, TensorType::q8_0);
  EXPECT_EQ(emb->size, 6u * 34u);
  EXPECT_EQ(c->data_offset % 32, 0u);
  for (const auto& t : c->tensors) EXPECT_EQ(t.offset % 32, 0u) << t.name;
  // The tensor bytes are where the directory says.
  const auto* norm = c->tensor("output_norm.weight");
  std::vector<float> got(64);
  std::memcpy(got.data(), bytes.data() + c->data_offset + norm->offset, 256);
  EXPECT_EQ(got, ramp(64, 1.0f));
  EXPECT_EQ(c->tensor("nope"), nullptr);
}

TEST(GgufRead, EveryTruncationIsAnErrorNotACrash) {
  const auto bytes = sample_writer().bytes();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto c = parse(std::span(bytes.data(), n));
    EXPECT_FALSE(c) << "prefix of " << n << " bytes parsed";
  }
  auto last = parse(std::span(bytes.data(), bytes.size() - 1));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "tensor 'blk.0.attn_q.weight' lies outside the file (the file may be truncated)");
  auto header = parse(std::span(bytes.data(), 20));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "unexpected end of file while reading the metadata count");
}

// Patches one little-endian field of a written file.
template <class T>
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
  return b;
}

std::size_t find_bytes(const std::vector<std::uint8_t>& b, std::string_view s) {
  auto it = std::search(b.begin(), b.end(), s.begin(), s.end());
  return static_cast<std::size_t>(it - b.begin());
}

TEST(GgufRead, MalformedHeadersGetTheirMessages) {
  Writer one;
  one.set_string("general.architecture", "qwen3");
  one.add_tensor("w", {32, 2}, TensorType::q8_0, quantize_q8_0(ramp(64, 1)));
  const auto good = one.bytes();
  ASSERT_TRUE(parse(good));
  const std::size_t name_at = find_bytes(good, "w\x02");  // tensor name then its n_dims
  ASSERT_LT(name_at, good.size());
  const std::size_t ndims_at = name_at + 1;
  const std::size_t dim0_at = ndims_at + 4;
  const std::size_t type_at = dim0_at + 16;
  const std::size_t kv_type_at = find_bytes(good, "architecture") + 12;

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;
    Error::Kind kind;
  };
  using K = Error::Kind;
  const std::vector<Case> cases = {
      {"bad magic", patched<std::uint32_t>(good, 0, 0x12345678), "not a GGUF file (bad magic number)", K::malformed},
      {"version 1", patched<std::uint32_t>(good, 4, 1), "unsupported GGUF version 1", K::unsupported},
      {"huge tensor count", patched<std::uint64_t>(good, 8, std::uint64_t{1} << 60),
       "unexpected end of file while reading the tensor directory", K::truncated},
      {"huge metadata count", patched<std::uint64_t>(good, 16, std::uint64_t{1} << 60),
       "unexpected end of file while reading the metadata", K::truncated},
      {"unknown value type", patched<std::uint32_t>(good, kv_type_at, 99),
       "metadata 'general.architecture' has the unknown type 99", K::unsupported},
      {"five dimensions", patched<std::uint32_t>(good, ndims_at, 5), "tensor 'w' has 5 dimensions (1 to 4 allowed)",
       K::malformed},
      {"zero dimension", patched<std::uint64_t>(good, dim0_at, 0), "tensor 'w' has an invalid shape", K::malformed},
      {"row not whole blocks", patched<std::uint64_t>(good, dim0_at, 48),
       "tensor 'w': its row of 48 elements is not a whole number of Q8_0 blocks of 32", K::malformed},
      {"unknown tensor type", patched<std::uint32_t>(good, type_at, 77), "tensor 'w' has the unknown type 77",
       K::unsupported},
      {"unaligned offset", patched<std::uint64_t>(good, type_at + 4, 3), "tensor 'w' has the unaligned offset 3",
       K::malformed},
      {"offset past the end", patched<std::uint64_t>(good, type_at + 4, 1 << 20),
       "tensor 'w' lies outside the file (the file may be truncated)", K::truncated},
      {"string longer than the file", patched<std::uint64_t>(good, 24, std::uint64_t{1} << 62),
       "unexpected end of file while reading a metadata key", K::truncated},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

TEST(GgufRead, DuplicatesAndBadAlignmentAreRefused) {
  Writer w;
  w.set_string("a", "x");
  w.add_tensor("t", {32}, TensorType::f32, f32_bytes(ramp(32, 1)));
  w.add_tensor("t", {32}, TensorType::f32, f32_bytes(ramp(32, 1)));
  auto dup = parse(w.bytes());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate tensor 't'");

  Writer a;
  a.set_u32("general.alignment", 24);
  auto bad = parse(a.bytes());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "general.alignment must be a u32 power of two");

  // A custom alignment is honoured for the data section and the tensor offsets.
  Writer b;
  b.alignment = 64;
  b.set_u32("general.alignment", 64);
  b.add_tensor("x", {40}, TensorType::f32, f32_bytes(ramp(40, 1)));  // 160 bytes, padded to 192
  b.add_tensor("y", {32}, TensorType::f32, f32_bytes(ramp(32, 3)));
  const auto bytes = b.bytes();
  auto ok = parse(bytes);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->alignment, 64u);
  EXPECT_EQ(ok->data_offset % 64, 0u);
  EXPECT_EQ(ok->tensor("y")->offset, 192u);
  float y0 = 0;
  std::memcpy(&y0, bytes.data() + ok->data_offset + 192 + 4, 4);
  EXPECT_EQ(y0, ramp(32, 3)[1]);
}

TEST(GgufFile, OpensAFileAndReportsOpenAndParseFailuresApart) {
  const auto dir = gax_gguf::test_models::scratch_root() / "gguf_open_test";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(sample_writer().write(dir / "model.gguf"));
  auto f = open_file(dir / "model.gguf");
  ASSERT_TRUE(f) << f.error().message;
  const auto* t = f->content.tensor("output_norm.weight");
  auto span = f->tensor_bytes(*t);
  ASSERT_EQ(span.size(), 256u);
  float first = 0;
  std::memcpy(&first, span.data() + 4, 4);
  EXPECT_EQ(first, ramp(64, 1.0f)[1]);

  auto missing = open_file(dir / "absent.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OpenError::Kind::open);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  {
    std::ofstream junk(dir / "junk.gguf", std::ios::binary);
    junk << "GGUF";
  }
  auto junk = open_file(dir / "junk.gguf");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, OpenError::Kind::parse);
  EXPECT_EQ(junk.error().message, "unexpected end of file while reading the version");
  std::filesystem::remove_all(dir);
}

TEST(GgufFile, ReleasedPagesLeaveResidentMemoryAndReadBackUnchanged) {
  const auto dir = gax_gguf::test_models::scratch_root() / "gguf_release_test";
  std::filesystem::create_directories(dir);
  constexpr std::size_t kBytes = std::size_t{32} << 20;
  {
    std::vector<char> pattern(kBytes);
    for (std::size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<char>((i * 131) >> 7);
    std::ofstream(dir / "blob", std::ios::binary).write(pattern.data(), static_cast<std::streamsize>(kBytes));
  }
  auto m = MappedFile::open(dir / "blob");
  ASSERT_TRUE(m) << m.error();
  auto checksum = [&] {
    std::uint64_t sum = 0;
    for (auto b : m->bytes()) sum = sum * 31 + b;
    return sum;
  };
  const long before = gax_gguf::test_models::resident_file_kb();
  const std::uint64_t first = checksum();
  const long touched = gax_gguf::test_models::resident_file_kb();
  ASSERT_GT(touched - before, 24 * 1024) << "reading the whole mapping makes it resident";
  // A range that is not whole pages at either end, as a tensor's bytes are.
  m->release(m->bytes().subspan(100, kBytes - 200));
  const long released = gax_gguf::test_models::resident_file_kb();
  EXPECT_GT(touched - released, 24 * 1024);
  EXPECT_EQ(checksum(), first);
  // Ranges outside the mapping, and empty ones, are left alone.
  const std::uint8_t other[4] = {};
  m->release(std::span<const std::uint8_t>(other, 4));
  m->release({});
  EXPECT_EQ(checksum(), first);
  std::filesystem::remove_all(dir);
}

TEST(GgufBlocks, HalfConversionMatchesTheTensorLibrary) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-70000.0f, 70000.0f);
  std::uniform_real_distribution<float> narrow(-1e-4f, 1e-4f);
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 65504.0f, 65520.0f, 1e-8f, 5.96e-8f, 6.1e-5f, INFINITY, -INFINITY};
  for (int i = 0; i < 2000; ++i) values.push_back(wide(rng));
  for (int i = 0; i < 2000; ++i) values.push_back(narrow(rng));
  for (float v : values) {
    const std::uint16_t ours = float_to_half(v);
    const wsp_ggml_fp16_t lib = wsp_ggml_fp32_to_fp16(v);
    EXPECT_EQ(ours, lib) << v;
    EXPECT_EQ(half_to_float(ours), wsp_ggml_fp16_to_fp32(lib)) << v;
  }
}

TEST(GgufBlocks, Q8_0RoundTripsWithinHalfAStepAndMatchesTheLibrary) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(256);
  for (auto& x : v) x = n(rng);
  std::fill(v.begin() + 32, v.begin() + 64, 0.0f);  // an all-zero block
  const auto q = quantize_q8_0(v);
  ASSERT_EQ(q.size(), 8u * 34u);
  const auto back = dequantize_q8_0(q);
  for (std::size_t b = 0; b < 8; ++b) {
    float amax = 0;
    for (std::size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[b * 32 + i]));
    for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(back[b * 32 + i], v[b * 32 + i], amax / 127.0f * 0.51f + 1e-6f);
  }
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(back[i], 0.0f);
  // The library reads our blocks as we do.
  std::vector<float> lib(256);
  wsp_ggml_get_type_traits(WSP_GGML_TYPE_Q8_0)->to_float(q.data(), lib.data(), 256);
  EXPECT_EQ(lib, back);
}

}  // namespace
