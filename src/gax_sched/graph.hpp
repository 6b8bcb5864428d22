// Schedule analysis of a graph of work units with durations and dependencies: cycle flag,
// dependency levels, widest level, makespan and critical path. Pure; defects are data.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_sched {

struct ScheduleUnit {
  std::string id;
  std::uint64_t duration = 0;
  std::vector<std::string> depends_on;
};

struct ScheduleGraph {
  std::vector<ScheduleUnit> units;
};

struct ScheduleAnalysis {
  bool has_cycle = false;
  std::vector<std::string> critical_path;
  std::uint64_t makespan = 0;
  std::uint64_t max_parallelism = 0;
  std::vector<std::vector<std::string>> levels;
  bool serial = true;
};

std::vector<std::string> valid_deps(const ScheduleUnit& unit, const std::set<std::string>& ids);
ScheduleAnalysis analyze_schedule(const ScheduleGraph& graph);

}  // namespace gax_sched

GAX_JSON_DECLARE(gax_sched::ScheduleUnit)
GAX_JSON_DECLARE(gax_sched::ScheduleGraph)
GAX_JSON_DECLARE(gax_sched::ScheduleAnalysis)
