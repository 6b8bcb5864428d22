// The stack wipe in this process: on threads whose stacks are smaller and larger than the limit's
// quarter, and on the main thread, after calls that went nearly to the end of the stack.
#include "gax_secrets/keychain_helper/stack_wipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gax_secrets/keychain_helper/sanitized_build.hpp"

namespace gax_secrets::keychain_helper {
namespace {

// What the calls below leave in their frames: text no other part of the process holds (the copies
// are made byte by byte from it, never through a buffer on the stack).
const std::string kTrace = "stack wipe trace " + std::to_string(::getpid()) + " 5f0e8a11c3";

// Frames of 16 KiB down to `depth` bytes below the caller, each holding the trace.
[[gnu::noinline]] std::size_t leave_traces(std::size_t depth) {
  constexpr std::size_t kFrame = 16 << 10;
  volatile char frame[kFrame];
  for (std::size_t i = 0; i < kTrace.size(); ++i) frame[64 + i] = kTrace[i];
  frame[kFrame - 1] = 1;
  const std::size_t deeper = depth > 2 * kFrame ? leave_traces(depth - kFrame) : 0;
  return deeper + frame[kFrame - 1];
}

// Whether the trace is anywhere in [low, high) of this process, read through /proc/self/mem (as
// another process would read it, so that nothing is read here below the stack pointer).
bool holds_trace(std::uintptr_t low, std::uintptr_t high, std::string& failure) {
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    failure = "/proc/self/mem could not be opened";
    return false;
  }
  std::string bytes(high - low, '\0');
  const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(low));
  ::close(mem);
  if (n != static_cast<ssize_t>(bytes.size())) {
    failure = "the stack could not be read: " + std::to_string(n);
    return false;
  }
  return bytes.find(kTrace) != std::string::npos;
}

// The calling thread's stack, as the C library knows it.
std::pair<std::uintptr_t, std::uintptr_t> this_stack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {0, 0};
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  const auto at = reinterpret_cast<std::uintptr_t>(low);
  return {at, at + size};
}

// Calls `depth` deep, a wipe, and the answer: "" when the stack below holds no trace of them.
[[gnu::noinline]] std::string traces_left_after_a_wipe(std::size_t depth) {
  StackWipe wipe(std::size_t{16} << 10);
  wipe();
  const auto [low, high] = this_stack();
  if (low == 0) return "the stack's bounds are unknown";
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Deep enough that the wipe's shallow part is a small part of it.
  leave_traces(depth);
  std::string failure;
  // The reader of a stack that holds none proves nothing: the traces are there before the wipe,
  // from the deepest frame up.
  if (!holds_trace(here - depth, here - (32 << 10), failure)) return failure.empty() ? "no trace was left" : failure;
  wipe();
  // Below the shallow part, pages given back; what a page holds is read only where the stack's
  // mapping has it (the main thread's grew to the depth the calls reached).
  if (holds_trace(here - depth, here - 64, failure)) return "a trace was left after the wipe";
  return failure;
}

struct ThreadRun {
  std::size_t depth;
  std::string answer;
};

void* run_on_thread(void* data) {
  auto* run = static_cast<ThreadRun*>(data);
  run->answer = traces_left_after_a_wipe(run->depth);
  return nullptr;
}

// A thread's stack is what its creator gave it, whatever the limit: the wipe reaches as deep as
// the calls went on a stack a quarter of the usual limit's quarter, and on one of 8 MiB, and never
// runs off the end of either.
TEST(StackWipe, ClearsAThreadsStackAsDeepAsItsCallsWentAndNoDeeper) {
  if (GAX_KEYCHAIN_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime owns the stacks' use";
  for (const std::size_t stack : {std::size_t{512} << 10, std::size_t{8} << 20}) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack), 0);
    // Within the stack, with room for the C library's own use of its top and the test's frames.
    ThreadRun run{stack - (96 << 10), {}};
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, &attr, run_on_thread, &run), 0);
    ::pthread_attr_destroy(&attr);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    EXPECT_EQ(run.answer, "") << stack << " bytes of stack";
  }
}

// The main thread's stack grows as its calls go deeper: 3 MiB, past the 2 MiB the usual limit's
// quarter reached.
TEST(StackWipe, ClearsTheMainThreadsStackPastTwoMebibytes) {
  if (GAX_KEYCHAIN_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime owns the stacks' use";
  if (::getpid() != ::gettid()) GTEST_SKIP() << "the test runs on a thread other than the main one";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (rlim_t{4} << 20)) {
    GTEST_SKIP() << "the stack's limit (" << limit.rlim_cur << " bytes) is below the depth the test goes";
  }
  EXPECT_EQ(traces_left_after_a_wipe(std::size_t{3} << 20), "");
}

}  // namespace
}  // namespace gax_secrets::keychain_helper
