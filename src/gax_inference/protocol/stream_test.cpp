/*
 * Feeds hand-written event sequences to the accumulator and checks the finished reply. Most cases
 * use a helper that pushes by const reference and finishes with the output items; the rest drive
 * an accumulator directly, to try moved events or the other finish. Warnings are observed through
 * a sink attached to the shared stream logger for the life of a capture object. Arguments are
 * parsed at the finish, so the capture has to exist before that point.
 */
#include "gax_inference/protocol/stream.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include "gax_base/log_format.hpp"

#include <sstream>

#include "gax_base/log.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::stream {
namespace {

using gax_json::Value;

// Pushes copies, so the caller's events are unchanged and can be folded again.
AccumulatedResponse fold(const std::vector<StreamEvent>& events) {
  StreamAccumulator acc;
  for (const auto& e : events) acc.push(e);
  return std::move(acc).finish_with_provider_output_items();
}

// Collects what the stream logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Level and message only, with no time or logger name, which keeps the captured text stable
    // between runs.
    sink_->set_pattern("%l %v");
    // The logger is shared and its sink list is changed without a lock, so nothing may log from
    // another thread at this moment.
    gax_base::logger(gax_base::log_target::inference_stream)->sinks().push_back(sink_);
  }
  // Takes out just this sink, found by pointer. Left in place, it would write to a stream that no
  // longer exists once this object is gone.
  ~LogCapture() {
    auto& sinks = gax_base::logger(gax_base::log_target::inference_stream)->sinks();
    std::erase(sinks, sink_);
  }
  int count(std::string_view needle) const {
    const std::string s = out_.str();
    int n = 0;
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }
  std::string text() const { return out_.str(); }

 private:
  // Declared before the sink, which holds a reference to it: it is built first and destroyed last.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Must match the fixed start of the warning in parse_arguments. If the wording drifted, checks for
// a count of 1 would fail, but checks for 0 would still pass.
constexpr std::string_view kBadArgs = "tool-call arguments were not valid JSON; returning an empty argument map";

TEST(StreamAccumulator, TextOnlyStreamHasNoCallsUsageOrReason) {
  // Done and Error add nothing to the reply; they are here to show that the text is unaffected.
  auto r = fold({TextDelta{"Hel"}, TextDelta{"lo"}, Done{true}, Error{"ignored"}});
  EXPECT_EQ(r.text, "Hello");
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_FALSE(r.usage);
  EXPECT_FALSE(r.finish_reason);
}

TEST(StreamAccumulator, ToolCallsComeOutByIndexWithJoinedArguments) {
  auto r = fold({
      ToolCallStart{3, "c3", "third"},
      ToolCallStart{1, "c1", "first"},
      ToolCallArgumentsDelta{1, "{\"a\""},
      ToolCallArgumentsDelta{1, ":1}"},
      ToolCallArgumentsDelta{7, "{\"orphan\":true}"},  // never started: dropped
      FinishReason{"tool_calls"},
  });
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].name, "first");
  EXPECT_EQ(r.tool_calls[0].id, "c1");
  ASSERT_EQ(r.tool_calls[0].arguments.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments.at("a"), Value(1u));
  EXPECT_EQ(r.tool_calls[1].name, "third");
  // A start alone leaves an empty delta buffer, which gives a call with no arguments rather than
  // no call.
  EXPECT_TRUE(r.tool_calls[1].arguments.empty());
  EXPECT_EQ(r.finish_reason, "tool_calls");
}

// The fragments on both sides of the second start join to {"k":"v"}, which parses only if the
// restart did not clear the buffer.
TEST(StreamAccumulator, RestartedCallKeepsFragmentsAndEarlierId) {
  auto r = fold({
      ToolCallStart{0, "id-1", "old"},
      ToolCallArgumentsDelta{0, "{\"k\":"},
      ToolCallStart{0, std::nullopt, "new"},
      ToolCallArgumentsDelta{0, "\"v\"}"},
  });
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "new");
  EXPECT_EQ(r.tool_calls[0].id, "id-1");
  EXPECT_EQ(r.tool_calls[0].arguments.at("k"), Value("v"));
}

TEST(StreamAccumulator, ArgumentSourcePrecedence) {
  struct Case {
    const char* what;
    std::vector<StreamEvent> events;
    std::string key;  // the single argument key expected
  };
  // Each source carries its own key, so the one key that survives tells which text was parsed.
  const std::vector<Case> cases = {
      {"done text beats deltas and initial",
       {ToolCallStart{0, {}, "t"}, ToolCallArguments{0, R"({"initial":1})", false},
        ToolCallArgumentsDelta{0, R"({"delta":1})"}, ToolCallArguments{0, R"({"final":1})", true}},
       "final"},
      {"deltas beat initial",
       {ToolCallStart{0, {}, "t"}, ToolCallArguments{0, R"({"initial":1})", false},
        ToolCallArgumentsDelta{0, R"({"delta":1})"}},
       "delta"},
      {"initial when the delta buffer is empty",
       {ToolCallStart{0, {}, "t"}, ToolCallArguments{0, R"({"initial":1})", false}},
       "initial"},
      {"the last done text wins",
       {ToolCallStart{0, {}, "t"}, ToolCallArguments{0, R"({"early":1})", true},
        ToolCallArguments{0, R"({"late":1})", true}},
       "late"},
  };
  for (const auto& c : cases) {
    auto r = fold(c.events);
    ASSERT_EQ(r.tool_calls.size(), 1u) << c.what;
    ASSERT_EQ(r.tool_calls[0].arguments.size(), 1u) << c.what;
    EXPECT_TRUE(r.tool_calls[0].arguments.contains(c.key)) << c.what;
  }
}

TEST(StreamAccumulator, MalformedArgumentsDegradeToEmptyMapWithOneWarning) {
  struct Case {
    const char* text;
    int warnings;
  };
  // The first text is valid JSON but no object, the second is cut off; each warns once. The blank
  // ones count as no arguments and stay silent.
  for (const auto& c : {Case{"[1,2]", 1}, Case{R"({"a": 1, "b)", 1}, Case{"   ", 0}, Case{"", 0}}) {
    // A new capture per case keeps one case's warnings out of the next count.
    LogCapture log;
    auto r = fold({ToolCallStart{4, {}, "lookup"}, ToolCallArguments{4, c.text, true}});
    ASSERT_EQ(r.tool_calls.size(), 1u) << c.text;
    EXPECT_EQ(r.tool_calls[0].name, "lookup");
    EXPECT_TRUE(r.tool_calls[0].arguments.empty()) << c.text;
    EXPECT_EQ(log.count(kBadArgs), c.warnings) << c.text << "\n" << log.text();
    if (c.warnings) {
      EXPECT_NE(log.text().find("tool=lookup"), std::string::npos);
      EXPECT_NE(log.text().find("output_index=4"), std::string::npos);
    }
  }
}

// The model writes the arguments: a lone surrogate escape in them reads as U+FFFD, the rest kept.
TEST(StreamAccumulator, ArgumentsWithALoneSurrogateEscapeAreMendedNotEmptied) {
  LogCapture log;
  auto r = fold({ToolCallStart{0, {}, "say"}, ToolCallArguments{0, R"({"text":"a\ud83d","n":2})", true}});
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments.at("text"), gax_json::Value("a\xEF\xBF\xBD"));
  EXPECT_EQ(r.tool_calls[0].arguments.at("n"), gax_json::Value(2));
  EXPECT_EQ(log.count(kBadArgs), 0) << log.text();
}

TEST(StreamAccumulator, UsageKeepsTheMaximumOfEachCounter) {
  auto r = fold({Usage{10, 5, 0, 0}, Usage{12, 3, 4, 0}});
  ASSERT_TRUE(r.usage);
  // Input max(10, 12) = 12 and output max(5, 3) = 5, so the total is 17; the 4 cache-read tokens
  // stay outside it.
  EXPECT_EQ(*r.usage, (protocol::ApiUsage{12, 5, 17, 4, 0}));
  EXPECT_FALSE(fold({FinishReason{"stop"}}).usage);
  // The last finish reason replaces the earlier one.
  EXPECT_EQ(fold({FinishReason{"length"}, FinishReason{"stop"}}).finish_reason, "stop");
}

TEST(StreamAccumulator, TextEmbeddedCallsOnlyWithoutStructuredOnes) {
  const std::string text = "Sure.\n<tool_call>{\"name\": \"search\", \"arguments\": {\"q\": \"x\"}}</tool_call>";
  auto only_text = fold({TextDelta{text}});
  EXPECT_EQ(only_text.text, "Sure.");
  ASSERT_EQ(only_text.tool_calls.size(), 1u);
  EXPECT_EQ(only_text.tool_calls[0].name, "search");
  // The embedded form carries no id, so this one comes from the text parser.
  EXPECT_EQ(only_text.tool_calls[0].id, "call_0");

  // The started call suppresses the embedded search call, yet its markup is still removed from the
  // text.
  auto both = fold({TextDelta{text}, ToolCallStart{0, "s1", "structured"}});
  EXPECT_EQ(both.text, "Sure.");
  ASSERT_EQ(both.tool_calls.size(), 1u);
  EXPECT_EQ(both.tool_calls[0].name, "structured");
}

TEST(StreamAccumulator, ReasoningBlocksComeOutByPositionWithJoinedPieces) {
  // Blocks open in the order 4, 1, 2 and are expected as 1, 2, 4.
  StreamAccumulator acc;
  // Blocks may open out of order and interleave with text; a delta opens a block of its own.
  acc.push(ThinkingStart{4, "", std::nullopt, "REDACTED"});
  acc.push(ThinkingDelta{1, "first "});
  acc.push(TextDelta{"answer"});
  acc.push(ThinkingDelta{1, "thought"});
  acc.push(ThinkingSignatureDelta{1, "sig-"});
  acc.push(ThinkingSignatureDelta{1, "part"});
  acc.push(ThinkingStart{2, "begun", std::nullopt, std::nullopt});
  acc.push(ThinkingDelta{2, " then more"});
  // This finish drops only the output items; the reasoning blocks must come through it.
  const auto out = std::move(acc).finish_with_usage();
  EXPECT_EQ(out.text, "answer");
  EXPECT_EQ(out.thinking, (std::vector<ThinkingBlock>{{"first thought", "sig-part", std::nullopt},
                                                      {"begun then more", std::nullopt, std::nullopt},
                                                      {"", std::nullopt, "REDACTED"}}));
}

TEST(StreamAccumulator, OutputItemsOnlyFromTheProviderFinish) {
  const Value item = gax_json::parse(R"({"type":"reasoning","id":"rs_1","summary":[]})").value();
  // Two accumulators with the same events, since a finish consumes the one it is called on.
  StreamAccumulator a, b;
  for (auto* acc : {&a, &b}) {
    acc->push(OutputItem{item});
    acc->push(TextDelta{"ok"});
  }
  auto with_items = std::move(a).finish_with_provider_output_items();
  ASSERT_EQ(with_items.output_items.size(), 1u);
  EXPECT_TRUE(gax_json::equal(with_items.output_items[0], item));
  auto without = std::move(b).finish_with_usage();
  EXPECT_TRUE(without.output_items.empty());
  EXPECT_EQ(without.text, "ok");
}

TEST(StreamAccumulator, MovedAndCopiedEventsFoldAlike) {
  std::vector<StreamEvent> events = {ToolCallStart{0, "a", "f"}, ToolCallArgumentsDelta{0, R"({"x":[1,2]})"},
                                     TextDelta{"t"}, Usage{1, 2, 0, 0}, FinishReason{"stop"}};
  // Has to come before the moving loop, which may leave the strings in these events empty.
  auto copied = fold(events);
  StreamAccumulator acc;
  for (auto& e : events) acc.push(std::move(e));
  // Compares whole replies, so a field that the move path lost or changed would show here.
  EXPECT_EQ(std::move(acc).finish_with_provider_output_items(), copied);
}

}  // namespace
}  // namespace gax_inference::stream
