#include "gax_inference/internal/simple_router.hpp"

#include <gtest/gtest.h>

namespace gax_inference {
namespace {

struct FixedList final : ModelList {
  std::vector<ModelInfo> models;
  std::vector<ModelInfo> list_models() const override { return models; }
};

struct SimpleRouterFixture : ::testing::Test {
  std::optional<std::uint64_t> free;
  ModelRouter router{100'000, [this] { return free; }};
  FixedList list;
  void add(std::string name, std::uint64_t ram, bool downloaded = true) {
    list.models.push_back({std::move(name), ram, downloaded});
  }
};

TEST_F(SimpleRouterFixture, BudgetAndFreeMemoryBounds) {
  add("Qwen3-0.6B", 1000);
  EXPECT_EQ(router.best_available(1000, "Qwen3-0.6B", list), "Qwen3-0.6B");  // need = budget fits
  free = 2536;
  EXPECT_EQ(router.best_available(1000, "Qwen3-0.6B", list), "Qwen3-0.6B");
  free = 2535;
  EXPECT_EQ(router.best_available(1000, "Qwen3-1.7B", list), "Qwen3-1.7B");  // nothing fits: the preferred name
  free.reset();
  EXPECT_EQ(router.best_available(999, "x", list), "x");
}

TEST_F(SimpleRouterFixture, LadderWalksUpThenDown) {
  add("Qwen3-0.6B", 600);
  add("Qwen3-1.7B", 1700);
  add("Qwen3-4B", 4000, false);
  add("Qwen3-8B", 8000);
  EXPECT_EQ(router.best_available(100'000, "Qwen3-4B", list), "Qwen3-8B");
  EXPECT_EQ(router.best_available(5000, "Qwen3-4B", list), "Qwen3-1.7B");
  EXPECT_EQ(router.best_available(5000, "qwen3-4b", list), "Qwen3-0.6B");  // not a ladder name: from rung 0
  EXPECT_EQ(router.route_small(list), "Qwen3-0.6B");
}

TEST_F(SimpleRouterFixture, OnlyTheFirstRecordOfANameCounts) {
  add("Qwen3-0.6B", 600, false);
  add("Qwen3-0.6B", 600, true);
  EXPECT_EQ(router.route_small(list), "Qwen3-0.6B");  // nothing fits: the preferred name anyway
  add("Qwen3-1.7B", 1700);
  EXPECT_EQ(router.route_small(list), "Qwen3-1.7B");
  FixedList empty;
  EXPECT_EQ(router.route_small(empty), "Qwen3-0.6B");
}

}  // namespace
}  // namespace gax_inference
