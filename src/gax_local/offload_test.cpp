#include "gax_local/offload.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace gax_local {
namespace {

class NoOffload : public gax_inference::LocalGenerationOffload {
 public:
  gax_async::Task<std::vector<std::string>> resident_models() override { co_return std::vector<std::string>{}; }
  std::optional<std::string> allocation_id(std::string_view) override { return std::nullopt; }
  gax_async::Task<std::expected<bool, gax_inference::InferenceError>> release(std::string) override { co_return false; }
  gax_async::Task<std::expected<gax_inference::OffloadGeneration, gax_inference::InferenceError>> generate(
      gax_inference::GenerateRequest, gax_inference::WorkerAdmission) override {
    co_return std::unexpected(gax_inference::InferenceError(gax_inference_types::error::InferenceFailed{"none"}));
  }
};

TEST(Offload, WorkerFlagHidesTheInstalledOffload) {
  auto offload = std::make_shared<NoOffload>();
  gax_home::MapEnv env;
  EXPECT_EQ(current_local_offload(env), nullptr);
  install_local_offload(offload);
  EXPECT_EQ(current_local_offload(env), offload);
  env.set("GAX_INFERENCE_WORKER", "");
  EXPECT_TRUE(is_offload_worker(env));
  EXPECT_EQ(current_local_offload(env), nullptr);
  install_local_offload(nullptr);
}

TEST(Offload, DeadlinesAndTerminationFollowTheThreadsScope) {
  EXPECT_EQ(current_remote_deadline(), std::nullopt);
  EXPECT_TRUE(ensure_not_controlled_terminated().has_value());
  const auto now = std::chrono::steady_clock::now();
  register_remote_deadline("req-1", {5000, now + std::chrono::seconds(5)});
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    InferenceControlScope scope("req-1", flag);
    auto d = current_remote_deadline();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->budget_ms, 5000u);
    EXPECT_EQ(d->remaining(now), std::chrono::seconds(5));
    EXPECT_EQ(d->remaining(now + std::chrono::seconds(9)), std::chrono::nanoseconds::zero());
    EXPECT_TRUE(ensure_not_controlled_terminated().has_value());
    // Another thread has no scope.
    std::thread([] { EXPECT_EQ(current_remote_deadline(), std::nullopt); }).join();
    flag->store(true);
    auto stopped = ensure_not_controlled_terminated();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "controlled inference termination confirmed");
  }
  EXPECT_TRUE(ensure_not_controlled_terminated().has_value());
  remove_remote_deadline("req-1");
}

}  // namespace
}  // namespace gax_local
