#include "gax_base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

namespace gax_base {
namespace {

TEST(Logger, OneLoggerPerTargetRegisteredByName) {
  auto a = logger(LogTarget{"gax_base::test_a"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name(), "gax_base::test_a");
  EXPECT_EQ(logger(LogTarget{"gax_base::test_a"}), a);
  EXPECT_EQ(spdlog::get("gax_base::test_a"), a);
  EXPECT_NE(logger(LogTarget{"gax_base::test_b"}), a);
}

TEST(Logger, EveryTargetSharesTheSameSink) {
  auto a = logger(LogTarget{"gax_base::test_sink_a"});
  auto b = logger(LogTarget{"gax_base::test_sink_b"});
  ASSERT_EQ(a->sinks().size(), 1u);
  ASSERT_EQ(b->sinks().size(), 1u);
  EXPECT_EQ(a->sinks()[0], b->sinks()[0]);
  // The sink the host's default logger is given at import: one terminal check and one formatter.
  EXPECT_EQ(a->sinks()[0], stderr_sink());
}

TEST(Logger, TakesTheGlobalLevelWhenCreated) {
  const auto before = spdlog::get_level();
  spdlog::set_level(spdlog::level::err);
  auto l = logger(LogTarget{"gax_base::test_level"});
  EXPECT_EQ(l->level(), spdlog::level::err);
  spdlog::set_level(before);
}

TEST(Logger, ALoggerRegisteredElsewhereIsReused) {
  std::ostringstream out;
  auto own =
      std::make_shared<spdlog::logger>("gax_base::test_own", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::register_logger(own);
  EXPECT_EQ(logger(LogTarget{"gax_base::test_own"}), own);
}

// Run in a fresh process of its own (the "threadsafe" death-test style re-runs the binary for
// this test alone): whether the process has made loggers yet is process-wide.
TEST(LazyLogger, MakesNoLoggerUntilSomethingCouldBeLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::set_level(spdlog::level::warn);
        LazyLogger lazy(LogTarget{"gax_base::test_lazy_quiet"});
        if (lazy.enabled(spdlog::level::info)) std::exit(1);
        if (spdlog::get("gax_base::test_lazy_quiet") != nullptr) std::exit(2);
        // A warning could be written: the logger is made, and registered like any other.
        if (!lazy.enabled(spdlog::level::warn)) std::exit(3);
        if (spdlog::get("gax_base::test_lazy_quiet").get() != &lazy.get()) std::exit(4);
        // Turned up later: it follows.
        spdlog::set_level(spdlog::level::info);
        if (!lazy.enabled(spdlog::level::info)) std::exit(5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LazyLogger, MakesItWhenTheGlobalLevelAllows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::set_level(spdlog::level::debug);
        LazyLogger lazy(LogTarget{"gax_base::test_lazy_on"});
        if (!lazy.enabled(spdlog::level::info)) std::exit(1);
        if (spdlog::get("gax_base::test_lazy_on") == nullptr) std::exit(2);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LazyLogger, AnswersByTheLoggerAHostAlreadyAdjusted) {
  const auto before = spdlog::get_level();
  spdlog::set_level(spdlog::level::warn);
  // A host (or a test capturing records) takes the target's logger and turns it up alone.
  auto own = logger(LogTarget{"gax_base::test_lazy_host"});
  own->set_level(spdlog::level::debug);
  LazyLogger lazy(LogTarget{"gax_base::test_lazy_host"});
  EXPECT_TRUE(lazy.enabled(spdlog::level::info));
  EXPECT_EQ(&lazy.get(), own.get());
  own->set_level(spdlog::level::err);
  EXPECT_FALSE(lazy.enabled(spdlog::level::warn));
  spdlog::set_level(before);
}

TEST(LazyLogger, ALevelGivenByNameIsHonoured) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        spdlog::set_level(spdlog::level::warn);
        load_levels("gax_base::test_lazy_named=debug");
        LazyLogger lazy(LogTarget{"gax_base::test_lazy_named"});
        LazyLogger other(LogTarget{"gax_base::test_lazy_other"});
        if (!lazy.enabled(spdlog::level::debug)) std::exit(1);
        if (other.enabled(spdlog::level::info)) std::exit(2);  // made (it could have had a level), but at warn
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gax_base
