#include "gax_base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "gax_testing/eventually.hpp"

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
  const auto& a = logger(LogTarget{"gax_base::test_sink_a"});
  const auto& b = logger(LogTarget{"gax_base::test_sink_b"});
  ASSERT_EQ(a->sinks().size(), 1u);
  ASSERT_EQ(b->sinks().size(), 1u);
  EXPECT_EQ(a->sinks()[0], b->sinks()[0]);
  // Handed out once: the same logger, at the same place, for the process.
  EXPECT_EQ(&logger(LogTarget{"gax_base::test_sink_a"}), &a);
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

// Standard error sent to /dev/null while a test writes floods of records to it.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

// Threads write records and set levels (spdlog's registry, through this factory) while the main
// thread forks: each child must find the sink and the registry free, log and set levels itself.
TEST(Logger, ChildrenForkedWhileOtherThreadsLogCanLog) {
  using namespace std::chrono_literals;
  QuietStderr quiet;
  const auto before = spdlog::get_level();
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!stop) {
        if (i == 0) {
          load_levels("warn");
        } else {
          logger(LogTarget{"gax_base::test_fork_busy"})->warn("busy {}", i);
        }
        written.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ASSERT_TRUE(gax_testing::eventually([&] { return written.load() > 100; }));
  int hung = 0, failed = 0;
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      logger(LogTarget{"gax_base::test_fork_busy"})->warn("in the child");
      logger(LogTarget{"gax_base::test_fork_child"})->warn("a logger made in the child");
      load_levels("warn");
      stderr_sink()->flush();
      ::_exit(0);
    }
    int status = 0;
    if (!gax_testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  spdlog::set_level(before);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// A thread still asking whether to log while the process exits (the interpreter leaves its daemon
// threads running): the default logger whose level it reads outlives the static objects (spdlog's
// registry among them) destroyed under it. In a process of its own; a sanitizer build reports a use after free.
TEST(LazyLogger, AThreadStillLoggingAtExitUsesNothingDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_global_level(spdlog::level::warn);
        static LazyLogger quiet(LogTarget{"gax_base::test_exit_quiet"});
        std::atomic<bool> running{false};
        std::thread([&] {
          for (;;) {
            // Not made: asks the default logger's level, each time.
            if (quiet.enabled(spdlog::level::debug)) std::abort();
            running = true;
          }
        }).detach();
        if (!gax_testing::eventually([&] { return running.load(); })) std::exit(2);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gax_base
