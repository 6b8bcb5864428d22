#include "gax_inference/internal/classify.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gax_inference/internal/tasks.hpp"

namespace gax_inference {
namespace {

using Rows = std::vector<ClassifyResult>;
const std::vector<std::string> kSentiment = {"positive", "negative", "neutral"};

std::string error_of(const std::expected<Rows, InferenceError>& r) { return r ? "ok" : r.error().message(); }

TEST(Classify, NormalisesAndValidatesLabels) {
  EXPECT_EQ(normalize_label_text(" Sci-Fi / Fantasy "), "sci fi fantasy");
  EXPECT_EQ(normalize_label_text("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(normalize_label_text("Hello, World!"), "hello world");
  EXPECT_EQ(normalize_label_text("--"), "");
  EXPECT_EQ(validate_labels({}).error().message(), "classify: invalid labels: no labels given");
  EXPECT_EQ(validate_labels({"Yes", "yes!"}).error().message(),
            "classify: invalid labels: \"Yes\" and \"yes!\" differ only in case or separators");
  EXPECT_EQ(validate_labels({"ok", "???"}).error().message(),
            "classify: invalid labels: \"???\" has no letters or digits");
  EXPECT_TRUE(validate_labels(kSentiment));
}

TEST(Classify, ScoresFreeTextReplies) {
  EXPECT_EQ(*score_reply("2", kSentiment), (Rows{{"negative", 1.0}, {"positive", 0.0}, {"neutral", 0.0}}));
  EXPECT_EQ(error_of(score_reply("0", kSentiment)), "classify: the model's reply \"0\" names none of the labels");
  EXPECT_EQ(error_of(score_reply("4", kSentiment)), "classify: the model's reply \"4\" names none of the labels");
  EXPECT_EQ(*score_reply("Positive.", kSentiment), (Rows{{"positive", 1.0}, {"negative", 0.0}, {"neutral", 0.0}}));
  EXPECT_EQ(*score_reply("I think it is positive overall", kSentiment),
            (Rows{{"positive", 1.0}, {"negative", 0.0}, {"neutral", 0.0}}));
  EXPECT_EQ(error_of(score_reply("good or bad", {"good", "bad"})),
            "classify: the model's reply \"good or bad\" names several labels equally");
  auto overlap = score_reply("this is about a support request", {"customer support request", "billing"});
  ASSERT_TRUE(overlap) << error_of(overlap);
  EXPECT_EQ(*overlap, (Rows{{"customer support request", 1.0}, {"billing", 0.0}}));
  // Unspaced scripts match as substrings.
  auto cjk = score_reply("\xE8\xBF\x99\xE6\x98\xAF\xE5\xA5\xBD\xE8\xAF\x84",
                         {"\xE5\xA5\xBD\xE8\xAF\x84", "\xE5\xB7\xAE\xE8\xAF\x84"});
  ASSERT_TRUE(cjk) << error_of(cjk);
  EXPECT_EQ((*cjk)[0].label, "\xE5\xA5\xBD\xE8\xAF\x84");
  EXPECT_EQ(error_of(score_reply("x", {"a", "A"})),
            "classify: invalid labels: \"a\" and \"A\" differ only in case or separators");
}

// A reply that names no label is quoted as a short excerpt in its debug form, with whatever is
// shaped like a credential taken out before it is cut.
TEST(Classify, AnUnusableReplyIsQuotedShortWithCredentialsTakenOut) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";
  std::string accented = std::string(119, 'a') + "\u00e9\u00e9";
  struct Case {
    std::string reply;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"   ", "\"\""},
      {std::string(200, 'x'), "\"" + std::string(120, 'x') + "\""},
      // Cut by characters, never inside one.
      {accented, "\"" + std::string(119, 'a') + "\u00e9\""},
      {"  say \"maybe\"\n\tlater  ", "\"say \\\"maybe\\\"\\n\\tlater\""},
      {"key sk-live-4f9a8b7c6d5e", "\"key [redacted]\""},
      {"  sk-live-4f9a8b7c6d5e or Bearer abc.d3f  ", "\"[redacted] or Bearer [redacted]\""},
      // A word after the mark is no credential.
      {"Bearer token missing", "\"Bearer token missing\""},
      // A token across the cut is taken out whole, not left in part.
      {std::string(100, 'w') + " " + jwt, "\"" + std::string(100, 'w') + " [redacted]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string text = error_of(score_reply(c.reply, kSentiment));
    EXPECT_EQ(text, "classify: the model's reply " + c.quoted + " names none of the labels");
    EXPECT_EQ(text.find("4f9a8b7c6d5e"), std::string::npos);
    EXPECT_EQ(text.find("eyJ"), std::string::npos);
  }
}

TEST(Classify, VorrelBodyAndReplies) {
  EXPECT_EQ(
      *vorrel_request_body("m", "hi", {"A b"}),
      R"({"model":"m","state":{"text":"hi"},"questions":{"label":{"type":"choice","instructions":"Classify `text` into one of the labels.","criteria":{"A b":"a b"}}}})");
  EXPECT_FALSE(vorrel_request_body("m", "hi", {}));

  const auto reply = [](std::string_view json) { return boost::json::parse(json); };
  auto r = vorrel_results(
      reply(
          R"({"answers":{"label":{"choice":"neutral","probabilities":{"positive":0.6,"neutral":0.3,"negative":0.1}}}})"),
      kSentiment);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (Rows{{"neutral", 0.3}, {"positive", 0.6}, {"negative", 0.1}}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"answers":{}})", "inference failed: Vorrel response has no answer: a reply of 14 bytes"},
      {R"({"answers":{"label":{"choice":1}}})", "inference failed: Vorrel answer has no choice"},
      {R"({"answers":{"label":{"choice":"meh"}}})",
       "inference failed: Vorrel chose \"meh\", which is not an offered label"},
      {R"({"answers":{"label":{"choice":"neutral","probabilities":[]}}})",
       "inference failed: Vorrel answer has no probabilities"},
      {R"({"answers":{"label":{"choice":"neutral","probabilities":{"positive":1,"neutral":0}}}})",
       "inference failed: Vorrel gave no probability for \"negative\""},
  };
  for (const auto& [in, text] : bad) EXPECT_EQ(error_of(vorrel_results(reply(in), kSentiment)), text) << in;
}

TEST(Classify, RequestParameters) {
  auto r = decode_tool_params<ClassifyRequest>(boost::json::parse(R"({"text":"t","labels":["a"],"model":null,"x":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ClassifyRequest{"t", {"a"}, std::nullopt}));
  auto missing = decode_tool_params<ClassifyRequest>(boost::json::parse(R"({"text":"t"})"));
  EXPECT_EQ(missing.error().message(), "inference failed: bad params: missing field `labels`");
  auto wrong = decode_tool_params<ClassifyRequest>(boost::json::parse(R"(true)"));
  EXPECT_EQ(wrong.error().message(),
            "inference failed: bad params: invalid type: boolean `true`, expected struct ClassifyRequest");
}

}  // namespace
}  // namespace gax_inference
