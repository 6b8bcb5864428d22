#include "gax_base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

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
  auto own = std::make_shared<spdlog::logger>("gax_base::test_own",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::register_logger(own);
  EXPECT_EQ(logger(LogTarget{"gax_base::test_own"}), own);
}

}  // namespace
}  // namespace gax_base
