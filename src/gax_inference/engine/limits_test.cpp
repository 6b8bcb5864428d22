#include "gax_inference/engine/internal/limits.hpp"

#include <gtest/gtest.h>

namespace gax_inference {
namespace {

ModelSchema row_with(ModelSource src, std::uint64_t context, std::optional<std::uint64_t> max_out = std::nullopt) {
  ModelSchema r;
  r.id = "m";
  r.source = std::move(src);
  r.context_length = context;
  r.max_output_tokens = max_out;
  return r;
}

TEST(ResolvedMaxTokens, OnlyTheDefaultIsReplaced) {
  const auto remote = source::RemoteApi{};
  struct Case {
    std::uint64_t requested;
    ModelSchema row;
    std::uint64_t expected;
  } cases[] = {
      {4095, row_with(remote, 200000), 4095},
      {4097, row_with(remote, 200000), 4097},
      {4096, row_with(source::Local{}, 200000), 4096},
      {4096, row_with(source::Mlx{}, 200000), 4096},
      {4096, row_with(source::CodexCli{}, 200000), 4096},
      {4096, row_with(remote, 200000, 8192), 8192},
      {4096, row_with(remote, 200000, 100000), 100000},  // the row's own limit is not capped
      {4096, row_with(remote, 16387), 4096},
      {4096, row_with(remote, 16388), 4097},
      {4096, row_with(remote, 200000), 32768},
      {4096, row_with(remote, 0), 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved_max_tokens(c.requested, c.row), c.expected) << c.row.context_length;
}

TEST(LocalDecodeTimeout, ParsesTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t secs;
  } cases[] = {{std::nullopt, 300}, {"", 300},   {"0042", 42}, {" 15 ", 15},
               {"+7", 7},           {"-5", 300}, {"abc", 300}, {"+", 300},
               {"-", 300},          {"0", 0},    {"1 2", 300}, {"99999999999999999999999", 300}};
  for (const auto& c : cases) EXPECT_EQ(local_decode_timeout_secs(c.value), c.secs) << c.value.value_or("<unset>");
  EXPECT_FALSE(local_decode_timeout(std::string("0")).has_value());
  EXPECT_EQ(local_decode_timeout(std::nullopt), std::chrono::seconds(300));
}

TEST(ClassifyEmptyPass, StopReasonWinsOverTheThinkingRetry) {
  const std::optional<std::string> timeout = "local_decode_timeout";
  EXPECT_EQ(classify_empty_pass(false, timeout, " \n\t", true), EmptyPassVerdict::DecodeTimedOut);
  EXPECT_EQ(classify_empty_pass(true, timeout, "", true), EmptyPassVerdict::DecodeTimedOut);
  EXPECT_EQ(classify_empty_pass(true, std::nullopt, "  ", true), EmptyPassVerdict::RetryWithoutThinking);
  EXPECT_EQ(classify_empty_pass(false, std::nullopt, "  ", true), EmptyPassVerdict::Accept);
  EXPECT_EQ(classify_empty_pass(true, timeout, "", false), EmptyPassVerdict::Accept);  // tool calls only
  EXPECT_EQ(classify_empty_pass(true, timeout, " x ", true), EmptyPassVerdict::Accept);
}

TEST(EstimatedTokens, CountsTextAtFourBytesAndAtLeastOne) {
  GenerateRequest r;
  r.prompt = "abc";
  EXPECT_EQ(estimated_prompt_tokens(r), 1u);
  r.prompt = "abcdefgh";
  EXPECT_EQ(estimated_prompt_tokens(r), 2u);
  r.prompt = "";
  EXPECT_EQ(estimated_prompt_tokens(r), 1u);
  r.context = std::string(40, 'c');
  EXPECT_EQ(estimated_prompt_tokens(r), 11u);
  r.context_stable_prefix = std::string(400, 'p');  // not counted
  EXPECT_EQ(estimated_prompt_tokens(r), 11u);

  ModelSchema row;
  row.context_length = 11 + 4096;
  EXPECT_EQ(estimated_tokens(r, &row), (TokenEstimate{11, 11 + 4096, true}));  // equal to the window fits
  row.context_length = 11 + 4095;
  EXPECT_FALSE(estimated_tokens(r, &row).fits);
  row.context_length = 0;
  EXPECT_EQ(estimated_tokens(r, &row), (TokenEstimate{11, 0, true}));
  EXPECT_EQ(estimated_tokens(r, nullptr), (TokenEstimate{11, 0, true}));
}

TEST(RoutingCacheEstimates, ReadFirstThenWriteFromWhatIsLeft) {
  GenerateParams p;
  p.estimated_cache_read_input_tokens = 80;
  p.estimated_cache_write_input_tokens = 50;
  EXPECT_EQ(routing_cache_estimates(p, 100), (CacheEstimates{80, 20}));
  EXPECT_EQ(routing_cache_estimates(p, 60), (CacheEstimates{60, 0}));
}

TEST(RenderForLocalBackend, FlattensOnlyMessagesOrTools) {
  const auto render = [](const GenerateRequest&) { return std::string("rendered"); };
  GenerateRequest r;
  r.prompt = "p";
  r.messages = std::vector<Message>{};
  EXPECT_EQ(render_for_local_backend(r, render).prompt, "p");  // an empty list changes nothing
  r.messages->push_back(message::User{"hi"});
  auto flat = render_for_local_backend(r, render);
  EXPECT_EQ(flat.prompt, "rendered");
  EXPECT_FALSE(flat.messages.has_value());
  GenerateRequest t;
  t.tools = std::vector<gax_json::Value>{gax_json::Value(boost::json::object{{"name", "x"}})};
  flat = render_for_local_backend(t, render);
  EXPECT_EQ(flat.prompt, "rendered");
  EXPECT_FALSE(flat.tools.has_value());
}

TEST(MediaTests, LookInImagesAndMultimodalMessages) {
  GenerateRequest r;
  EXPECT_FALSE(needs_vision_input(r));
  r.messages = std::vector<Message>{message::UserMultimodal{{content::AudioUrl{"https://a", std::nullopt}}}};
  EXPECT_TRUE(needs_vision_input(r));
  EXPECT_TRUE(carries_audio(r));
  EXPECT_FALSE(carries_video(r));
  GenerateRequest v;
  v.images = std::vector<ContentBlock>{content::VideoUrl{"https://v", std::nullopt, std::nullopt}};
  EXPECT_TRUE(carries_video(v));
  EXPECT_TRUE(needs_vision_input(v));
}

TEST(CatalogPreconditions, RevisionAndRowDigest) {
  ModelSchema a;
  a.id = "a";
  a.name = "A";
  auto snap = CatalogSnapshot::create({a});
  ASSERT_TRUE(snap);
  GenerateRequest r;
  EXPECT_TRUE(validate_expected_catalog_revision(r, snap->revision()));
  EXPECT_TRUE(validate_expected_catalog_row(r, *snap, "missing"));  // no digest asked: nothing checked
  r.expected_catalog_revision = "rev-x";
  auto e = validate_expected_catalog_revision(r, "rev-y");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "catalog precondition mismatch: expected catalog revision rev-x, got rev-y");
  r.expected_row_digest = "d1";
  auto absent = validate_expected_catalog_row(r, *snap, "b");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "catalog precondition mismatch: resolved model `b` is absent from the bound catalog snapshot");
  auto differs = validate_expected_catalog_row(r, *snap, "a");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(),
            "catalog precondition mismatch: expected row digest d1 for `a`, got " + snap->rows()[0].row_digest);
  r.expected_row_digest = snap->rows()[0].row_digest;
  EXPECT_TRUE(validate_expected_catalog_row(r, *snap, "a"));

  auto id = bound_model_identity(*snap, std::string("pin"), "a");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (InferenceModelIdentity{"a", snap->rows()[0].row_digest, snap->revision(), "pin"}));
  auto missing = bound_model_identity(*snap, std::nullopt, "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "inference failed: resolved model `b` was absent from the catalog snapshot bound to this request");
}

TEST(ExactPin, MarkerAloneSelectsTheEmptyId) {
  EXPECT_EQ(exact_pinned_model_id(kExactModelPin), std::optional<std::string_view>(""));
  EXPECT_FALSE(exact_pinned_model_id("gax-exact-model-id:x").has_value());
}

}  // namespace
}  // namespace gax_inference
