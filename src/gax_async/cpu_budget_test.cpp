#include "gax_async/cpu_budget.hpp"

#include <gtest/gtest.h>

#include "gax_testing/temp_dir.hpp"

namespace gax_async {
namespace {

TEST(CpuBudget, CpuMaxGivesWholeCpusRoundedUp) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},
      {"150000 100000", 2u},  // one and a half CPUs: two workers may run
      {"50000 100000\n", 1u},         {"1 100000", 1u},
      {"400000 100000", 4u},          {"", std::nullopt},
      {"200000", std::nullopt},       {"abc 100000", std::nullopt},
      {"200000 0", std::nullopt},     {"-1 100000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_cpu_max(text), want) << text;
}

TEST(CpuBudget, CfsQuotaMinusOneIsUnlimited) {
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("300000\n", "100000\n"), 3u);
  EXPECT_EQ(parse_cfs_quota("x", "100000"), std::nullopt);
}

TEST(CpuBudget, TheTightestLimitOfTheGroupAndItsAncestorsCounts) {
  gax_testing::TempDir root;
  root.write("proc/self/cgroup", "0::/outer/inner\n");
  root.write("sys/fs/cgroup/cpu.max", "max 100000\n");
  root.write("sys/fs/cgroup/outer/cpu.max", "300000 100000\n");
  root.write("sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);
  root.write("sys/fs/cgroup/outer/inner/cpu.max", "200000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 2u);
}

TEST(CpuBudget, CgroupV1CpuControllerIsRead) {
  gax_testing::TempDir root;
  root.write("proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/job\n0::/\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n");
  root.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 1u);
}

TEST(CpuBudget, NoLimitWhenNothingIsSetOrReadable) {
  gax_testing::TempDir root;
  EXPECT_EQ(cgroup_cpu_limit(root.path()), std::nullopt);  // no /proc/self/cgroup
  root.write("proc/self/cgroup", "0::/a\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), std::nullopt);  // no cpu.max anywhere
  root.write("proc/self/cgroup", "0::/../../etc\n");
  root.write("sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 1u);  // a path climbing out stays at the mount
}

TEST(CpuBudget, UsableCpusIsTheAffinityCappedByTheLimit) {
  EXPECT_EQ(usable_cpus(8, std::nullopt), 8u);
  EXPECT_EQ(usable_cpus(8, 2u), 2u);
  EXPECT_EQ(usable_cpus(2, 16u), 2u);
  EXPECT_EQ(usable_cpus(0, std::nullopt), 1u);
  EXPECT_EQ(usable_cpus(4, 0u), 1u);
  EXPECT_GE(affinity_cpus(), 1u);
  EXPECT_LE(usable_cpus(), affinity_cpus());
}

}  // namespace
}  // namespace gax_async
