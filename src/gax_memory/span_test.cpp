#include "gax_memory/internal/span.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_memory/engine.hpp"
#include "gax_memory/log.hpp"
#include "gax_memory/test_support.hpp"

namespace gax_memory {
namespace {

using testing::at_seconds;

struct Line {
  spdlog::level::level_enum level;
  std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// Records what the memory engine's diagnostics target logs for the life of the fixture.
class EngineSpans : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = logger(gax_base::log_target::roderor_engine);
    level_ = target_->level();
    target_->set_level(spdlog::level::info);
    target_->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = target_->sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    target_->set_level(level_);
  }
  std::vector<Line> lines_starting(const std::string& prefix) const {
    std::vector<Line> out;
    for (const auto& l : sink_->lines)
      if (l.text.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<spdlog::logger> target_;
  spdlog::level::level_enum level_ = spdlog::level::info;
};

TEST_F(EngineSpans, IngestFactCarriesEveryArgumentAtInfoLevel) {
  RoderorEngine e(testing::test_config(), testing::test_clock(), nullptr);
  e.ingest_fact("f0", "deploy", "deploys happen on tuesdays", "user", "ops", at_seconds(1), "global", std::nullopt, {},
                false);
  e.ingest_fact("f1", "deploy day", "deploys moved to \"wednesday\"", "tool", "user", at_seconds(2), "team",
                std::string("f0"), {"f0", "f9"}, true);
  const auto enter = lines_starting("roderor.ingest_fact enter");
  const auto exit = lines_starting("roderor.ingest_fact exit");
  ASSERT_EQ(enter.size(), 2u);
  ASSERT_EQ(exit.size(), 2u);
  const std::string fields = " _source_type=\"tool\" authority=\"user\" ts=" + gax_base::format_rfc3339(at_seconds(2)) +
                             " scope=\"team\" supersedes=\"f0\" depends_on=[\"f0\", \"f9\"] is_constraint=true"
                             " fact_id=\"f1\" key=\"deploy day\"";
  EXPECT_EQ(enter[1].text, "roderor.ingest_fact enter" + fields);
  EXPECT_TRUE(exit[1].text.starts_with("roderor.ingest_fact exit" + fields + " elapsed_us=")) << exit[1].text;
  EXPECT_NE(enter[0].text.find(" supersedes=none depends_on=[] is_constraint=false"), std::string::npos)
      << enter[0].text;
  for (const auto& l : enter) EXPECT_EQ(l.level, spdlog::level::info);
  for (const auto& l : exit) EXPECT_EQ(l.level, spdlog::level::info);
}

TEST_F(EngineSpans, BuildContextCarriesItsArgumentsAndTheFactsIncluded) {
  RoderorEngine e(testing::test_config(), testing::test_clock(), nullptr);
  e.ingest_fact("f0", "deploy", "deploys happen on tuesdays", "user", "user", at_seconds(1), "global", std::nullopt, {},
                false);
  e.ingest_fact("f1", "billing", "invoices go out monthly", "user", "user", at_seconds(2), "global", std::nullopt, {},
                false);
  sink_->lines.clear();

  struct Case {
    std::optional<std::uint64_t> window;
    ContextMode mode;
    std::optional<std::string> tenant;
    bool exclude_surfaced;
    bool awaited;
    std::string fields;
    int facts_included;
  };
  const Case cases[] = {
      {std::nullopt, ContextMode::Full, std::nullopt, false, true,
       "model_context_window=none mode=Full tenant_filter=none exclude_surfaced=false query=\"when do "
       "deploys\\nhappen\"",
       2},
      {128000, ContextMode::Fast, std::string("acme"), true, false,
       "model_context_window=128000 mode=Fast tenant_filter=\"acme\" exclude_surfaced=true "
       "query=\"when do deploys\\nhappen\"",
       0},  // the facts belong to no tenant, so a tenant filter keeps none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    sink_->lines.clear();
    const std::string query = "when do deploys\nhappen";
    const AssembledContext ctx =
        c.awaited ? testing::run(e.assemble_context(query, c.window, c.mode, c.tenant, c.exclude_surfaced))
                  : e.assemble_context_now(query, c.window, c.mode, c.tenant, c.exclude_surfaced);
    EXPECT_EQ(ctx.text.find("deploys happen on tuesdays") != std::string::npos, c.facts_included > 0);
    const auto enter = lines_starting("roderor.build_context enter");
    const auto exit = lines_starting("roderor.build_context exit");
    ASSERT_EQ(enter.size(), 1u);
    ASSERT_EQ(exit.size(), 1u);
    // facts_included is only known once the facts are chosen, so only the closing line has it.
    EXPECT_EQ(enter[0].text, "roderor.build_context enter " + c.fields);
    EXPECT_TRUE(exit[0].text.starts_with("roderor.build_context exit " + c.fields + " facts_included="))
        << exit[0].text;
    const std::size_t at = exit[0].text.find("facts_included=") + 15;
    EXPECT_EQ(std::stoi(exit[0].text.substr(at)), c.facts_included);
    EXPECT_EQ(enter[0].level, spdlog::level::info);
    EXPECT_EQ(exit[0].level, spdlog::level::info);
  }
}

TEST_F(EngineSpans, ConsolidateIsOneSpanWithoutFieldsAroundThePass) {
  RoderorEngine e(testing::test_config(), testing::test_clock(), nullptr);
  e.ingest_fact("f0", "k", "v", "user", "user", at_seconds(1), "global", std::nullopt, {}, false);
  sink_->lines.clear();
  testing::run(e.consolidate());
  ASSERT_FALSE(sink_->lines.empty());
  EXPECT_EQ(sink_->lines.front().text, "roderor.consolidate enter");
  EXPECT_EQ(sink_->lines.front().level, spdlog::level::info);
  EXPECT_TRUE(sink_->lines.back().text.starts_with("roderor.consolidate exit elapsed_us=")) << sink_->lines.back().text;
  EXPECT_EQ(sink_->lines.back().level, spdlog::level::info);
}

TEST_F(EngineSpans, ElapsedTimeIsReadFromTheClockTheSpanWasGiven) {
  const auto clock = testing::test_clock();
  {
    const LogSpan span(clock, gax_base::log_target::roderor_engine, "op", {{"a", "1"}});
    clock->advance(std::chrono::microseconds(1500));
  }
  ASSERT_EQ(lines_starting("op ").size(), 2u);
  EXPECT_EQ(lines_starting("op ")[1].text, "op exit a=1 elapsed_us=1500");
}

TEST(LogSpan, RecordsOnlyTheFieldsItWasOpenedWith) {
  LogSpan span(testing::test_clock(), gax_base::LogTarget{"gax_memory_span_test"}, "op",
               {{"a", "1"}, {"later", std::nullopt}});
  EXPECT_TRUE(span.record("later", "2"));
  EXPECT_FALSE(span.record("unknown", "3"));
  ASSERT_EQ(span.fields().size(), 2u);
  EXPECT_EQ(span.fields()[1].value, "2");
  EXPECT_EQ(span_text("a \"b\"\n"), "\"a \\\"b\\\"\\n\"");
  EXPECT_EQ(span_optional_text(std::nullopt), "none");
}

}  // namespace
}  // namespace gax_memory
