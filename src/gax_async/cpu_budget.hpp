// How many CPUs this process may really use: the CPUs of its affinity mask, capped by the CPU
// limit of its control group where one is set. std::thread::hardware_concurrency() counts every
// CPU of the machine and ignores both, so a process pinned to two cores would size itself for all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gax_async {

// A cgroup v2 "cpu.max" text ("<quota> <period>" in microseconds, or "max <period>"): the limit in
// whole CPUs, rounded up (at least 1); none when unlimited or not readable as such.
std::optional<unsigned> parse_cpu_max(std::string_view text);

// The cgroup v1 pair "cpu.cfs_quota_us" (-1: unlimited) and "cpu.cfs_period_us", the same way.
std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period);

// The smallest CPU limit set on this process's control group or any of its ancestors, read below
// `root` (normally "/": <root>/proc/self/cgroup and <root>/sys/fs/cgroup/...); none when no limit
// is set or nothing can be read.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root = "/");

// The CPUs of the affinity mask (sched_getaffinity), or hardware_concurrency() if that fails; at
// least 1.
unsigned affinity_cpus();

// min(affinity, cgroup limit); at least 1.
unsigned usable_cpus(unsigned affinity, std::optional<unsigned> cgroup_limit);
unsigned usable_cpus();

}  // namespace gax_async
