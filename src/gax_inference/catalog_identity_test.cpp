#include "gax_inference/catalog_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_proto/canonical.hpp"

namespace gax_inference {
namespace {

ModelSchema row(std::string id) {
  ModelSchema r;
  r.id = std::move(id);
  r.name = "n";
  r.provider = "p";
  r.family = "f";
  r.capabilities = {ModelCapability::Generate};
  r.context_length = 4096;
  r.source = source::Mlx{"repo", std::nullopt};
  r.tags = {"builtin"};
  return r;
}

TEST(RowDigest, IsTheSha256OfTheCanonicalRow) {
  const ModelSchema r = row("a/b:q4");
  auto d = row_digest(r);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, gax_base::sha256_hex(*gax_proto::canonical::canonical_json(r)));
  // A golden: this row's digest must not drift between builds.
  EXPECT_EQ(
      *gax_proto::canonical::canonical_json(r),
      R"({"capabilities":["generate"],"context_length":4096,"cost":{"cache_read_input_per_mtok":null,"cache_write_input_per_mtok":null,"input_per_mtok":null,"output_per_mtok":null,"pricing_tiers":[],"ram_mb":null,"size_mb":null},"deprecated":false,"family":"f","id":"a/b:q4","max_output_tokens":null,"name":"n","param_count":"","performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},"provider":"p","public_benchmarks":[],"quantization":null,"source":{"hf_repo":"repo","hf_weight_file":null,"type":"mlx"},"supported_params":[],"tags":["builtin"],"trust_tier":"curated","version":""})");

  EXPECT_EQ(row_digest(row(" \t")).error(), "model id must not be blank");
  EXPECT_EQ(row_digest(row("")).error(), "model id must not be blank");
  ModelSchema big = row("big");
  big.context_length = 9007199254740992ull;
  EXPECT_EQ(row_digest(big).error(),
            "serialize model big for identity: RFC 8785 canonicalization failed: integer outside the interoperable "
            "safe integer range -9007199254740991..=9007199254740991");
}

TEST(CatalogSnapshot, EmptyCatalogueHashesTheEmptyArray) {
  auto s = CatalogSnapshot::create({});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->rows().empty());
  EXPECT_EQ(s->revision(), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(s->model_by_exact_id("a"), nullptr);
  EXPECT_EQ(s->model_by_exact_id(""), nullptr);
}

TEST(CatalogSnapshot, RevisionIsTheCanonicalDigestOfTheSortedRowsWithTheirDigests) {
  auto s = CatalogSnapshot::create({row("c"), row("a"), row("b")});
  ASSERT_TRUE(s) << s.error();
  // The revision computed the long way: the list of records through the canonical writer.
  auto expected = gax_proto::canonical::canonical_sha256(s->rows());
  ASSERT_TRUE(expected);
  EXPECT_EQ(s->revision(), *expected);
  ASSERT_EQ(s->rows().size(), 3u);
  EXPECT_EQ(s->rows()[0].model.id, "a");
  EXPECT_EQ(s->rows()[2].model.id, "c");
  for (const auto& r : s->rows()) EXPECT_EQ(r.row_digest, *row_digest(r.model));

  auto other_order = CatalogSnapshot::create({row("b"), row("c"), row("a")});
  ASSERT_TRUE(other_order);
  EXPECT_EQ(other_order->revision(), s->revision());
}

TEST(CatalogSnapshot, AChangedRowChangesOnlyItsDigestAndTheRevision) {
  auto before = CatalogSnapshot::create({row("a"), row("b")});
  std::vector<ModelSchema> changed = {row("a"), row("b")};
  changed[1].cost.input_per_mtok = 1.0;
  auto after = CatalogSnapshot::create(changed);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->rows()[0].row_digest, after->rows()[0].row_digest);
  EXPECT_NE(before->rows()[1].row_digest, after->rows()[1].row_digest);
  EXPECT_NE(before->revision(), after->revision());

  for (auto edit : {+[](ModelSchema& r) { r.tags.push_back("x"); },
                    +[](ModelSchema& r) { r.quantization = Quantization::parse("Q4_K_M"); }}) {
    std::vector<ModelSchema> rows = {row("a"), row("b")};
    edit(rows[0]);
    EXPECT_NE(CatalogSnapshot::create(rows)->revision(), before->revision());
  }
  std::vector<ModelSchema> flags = {row("a"), row("b")};
  flags[0].available = flags[1].physical_weights_ready = true;
  EXPECT_EQ(CatalogSnapshot::create(flags)->revision(), before->revision());
}

TEST(CatalogSnapshot, RefusesDuplicatesBlankIdsAndUnwritableRows) {
  ModelSchema big = row("big");
  big.context_length = 9007199254740992ull;
  // The duplicate is found before any digest.
  EXPECT_EQ(CatalogSnapshot::create({big, row("m"), row("m")}).error(),
            "duplicate immutable model id in catalog snapshot: m");
  auto cased = CatalogSnapshot::create({row("m"), row("M"), row(" m")});
  ASSERT_TRUE(cased) << cased.error();
  EXPECT_EQ(cased->rows()[0].model.id, " m");
  EXPECT_EQ(cased->rows()[1].model.id, "M");
  EXPECT_EQ(CatalogSnapshot::create({row("a"), row("   ")}).error(), "model id must not be blank");
  EXPECT_EQ(CatalogSnapshot::create({row("a"), big}).error(),
            "serialize model big for identity: RFC 8785 canonicalization failed: integer outside the interoperable "
            "safe integer range -9007199254740991..=9007199254740991");
}

TEST(CatalogSnapshot, OrdersIdsByUtf16CodeUnitsAndFindsOnlyExactIds) {
  const std::string astral = "x\xF0\x9F\x98\x80";   // U+1F600, a surrogate pair in UTF-16
  const std::string private_use = "x\xEE\x80\x80";  // U+E000
  EXPECT_LT(compare_utf16(astral, private_use), 0);
  EXPECT_GT(std::string_view(astral), std::string_view(private_use));  // byte order says otherwise
  EXPECT_LT(compare_utf16("ab", "abc"), 0);
  EXPECT_EQ(compare_utf16("ab", "ab"), 0);
  EXPECT_LT(compare_utf16("x\xC3\xA9", "x\xE4\xB8\x80"), 0);  // U+00E9 before U+4E00
  EXPECT_LT(compare_utf16("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"), 0);

  auto s = CatalogSnapshot::create({row(private_use), row(astral), row("a"), row("A")});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->rows()[2].model.id, astral);
  EXPECT_EQ(s->rows()[3].model.id, private_use);
  for (const auto& id : {astral, private_use, std::string("a"), std::string("A")}) {
    const auto* found = s->model_by_exact_id(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->model.id, id);
  }
  EXPECT_EQ(s->model_by_exact_id("a "), nullptr);
  EXPECT_EQ(s->model_by_exact_id("b"), nullptr);
  EXPECT_EQ(s->model_by_exact_id("x"), nullptr);
}

}  // namespace
}  // namespace gax_inference
