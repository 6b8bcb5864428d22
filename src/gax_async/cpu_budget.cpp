#include "gax_async/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_async {
namespace {

std::string_view trim(std::string_view s) { return gax_base::trim_ascii(s, " \t\n\r"); }

std::optional<long long> to_number(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> limit_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<long long>(cpus, 1, 1 << 20));
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void take_min(std::optional<unsigned>& best, std::optional<unsigned> v) {
  if (v && (!best || *v < *best)) best = v;
}

// The group's own folder and those of its ancestors up to the mount point.
std::vector<std::filesystem::path> group_and_ancestors(const std::filesystem::path& mount, std::string_view group) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path rel = std::filesystem::path(std::string(group)).relative_path().lexically_normal();
  if (rel.empty() || *rel.begin() == "..") rel.clear();
  for (;;) {
    out.push_back(rel.empty() ? mount : mount / rel);
    if (rel.empty()) break;
    rel = rel.has_parent_path() ? rel.parent_path() : std::filesystem::path();
  }
  return out;
}

}  // namespace

std::optional<unsigned> parse_cpu_max(std::string_view text) {
  text = trim(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = to_number(quota_text);
  const auto period = to_number(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return limit_of(*quota, *period);
}

std::optional<unsigned> parse_cfs_quota(std::string_view quota, std::string_view period) {
  const auto q = to_number(quota);
  const auto p = to_number(period);
  if (!q || !p) return std::nullopt;
  return limit_of(*q, *p);
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto membership = read_file(root / "proc/self/cgroup");
  if (!membership) return std::nullopt;
  const auto cgroup_root = root / "sys/fs/cgroup";
  std::optional<unsigned> best;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "<id>:<controllers>:<path>"; cgroup v2 is "0::<path>".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      for (const auto& dir : group_and_ancestors(cgroup_root, group))
        if (auto text = read_file(dir / "cpu.max")) take_min(best, parse_cpu_max(*text));
      continue;
    }
    // cgroup v1: the cpu controller, mounted alone or together with cpuacct.
    bool has_cpu = false;
    for (std::size_t pos = 0; pos <= controllers.size();) {
      auto end = controllers.find(',', pos);
      if (end == std::string_view::npos) end = controllers.size();
      if (controllers.substr(pos, end - pos) == "cpu") has_cpu = true;
      pos = end + 1;
    }
    if (!has_cpu) continue;
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      for (const auto& dir : group_and_ancestors(cgroup_root / mount, group)) {
        auto quota = read_file(dir / "cpu.cfs_quota_us");
        auto period = read_file(dir / "cpu.cfs_period_us");
        if (quota && period) take_min(best, parse_cfs_quota(*quota, *period));
      }
    }
  }
  return best;
}

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned usable_cpus(unsigned affinity, std::optional<unsigned> cgroup_limit) {
  unsigned n = std::max(1u, affinity);
  if (cgroup_limit) n = std::min(n, std::max(1u, *cgroup_limit));
  return n;
}

unsigned usable_cpus() { return usable_cpus(affinity_cpus(), cgroup_cpu_limit()); }

}  // namespace gax_async
