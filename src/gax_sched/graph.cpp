#include "gax_sched/graph.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "gax_json/record.hpp"

namespace gax_sched {

std::vector<std::string> valid_deps(const ScheduleUnit& unit, const std::set<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& d : unit.depends_on)
    if (ids.contains(d)) out.push_back(d);
  return out;
}

ScheduleAnalysis analyze_schedule(const ScheduleGraph& graph) {
  std::set<std::string> ids;
  std::map<std::string, const ScheduleUnit*> unit_of;
  for (const auto& u : graph.units) {
    ids.insert(u.id);
    unit_of[u.id] = &u;  // the last unit of a repeated id wins
  }
  std::map<std::string, std::uint64_t> in_degree;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& id : ids) in_degree[id] = 0;
  for (const auto& u : graph.units) {
    for (const auto& d : valid_deps(u, ids)) {
      in_degree[u.id] += 1;
      dependents[d].push_back(u.id);
    }
  }
  std::map<std::string, std::uint64_t> level;
  std::deque<std::string> queue;
  for (const auto& [id, deg] : in_degree) {  // map order is sorted
    if (deg == 0) {
      level[id] = 0;
      queue.push_back(id);
    }
  }
  auto remaining = in_degree;
  std::size_t processed = 0;
  while (!queue.empty()) {
    const std::string n = queue.front();
    queue.pop_front();
    ++processed;
    const std::uint64_t l = level[n];
    std::vector<std::string> noted;
    auto it = dependents.find(n);
    if (it != dependents.end()) {
      for (const auto& d : it->second) {
        auto lv = level.find(d);
        if (lv == level.end())
          level[d] = l + 1;
        else
          lv->second = std::max(lv->second, l + 1);
        if (--remaining[d] == 0) noted.push_back(d);
      }
    }
    std::sort(noted.begin(), noted.end());
    for (auto& d : noted) queue.push_back(std::move(d));
  }
  ScheduleAnalysis a;
  a.has_cycle = processed < graph.units.size();
  if (!level.empty()) {
    std::uint64_t max_level = 0;
    for (const auto& [id, l] : level) max_level = std::max(max_level, l);
    a.levels.resize(max_level + 1);
    for (const auto& [id, l] : level) a.levels[l].push_back(id);  // sorted: map order
  }
  for (const auto& lv : a.levels) a.max_parallelism = std::max<std::uint64_t>(a.max_parallelism, lv.size());
  a.serial = a.max_parallelism < 2;
  std::map<std::string, std::uint64_t> finish;
  std::map<std::string, std::optional<std::string>> pred;
  for (const auto& lv : a.levels) {
    for (const auto& id : lv) {
      const ScheduleUnit& u = *unit_of.at(id);
      std::optional<std::string> best;
      std::uint64_t best_finish = 0;
      for (const auto& d : valid_deps(u, ids)) {
        auto f = finish.find(d);
        if (f != finish.end() && f->second > best_finish) {
          best = d;
          best_finish = f->second;
        }
      }
      finish[id] = best_finish + u.duration;  // wraps like unsigned arithmetic
      pred[id] = best;
    }
  }
  std::optional<std::string> end;
  for (const auto& [id, f] : finish) {
    a.makespan = std::max(a.makespan, f);
  }
  if (a.makespan > 0) {
    for (const auto& [id, f] : finish)
      if (f == a.makespan) {
        end = id;
        break;
      }
  }
  if (end) {
    std::vector<std::string> path{*end};
    while (auto p = pred[path.back()]) path.push_back(*p);
    std::reverse(path.begin(), path.end());
    a.critical_path = std::move(path);
  }
  return a;
}

}  // namespace gax_sched

using gax_json::field;
using gax_sched::ScheduleAnalysis;
using gax_sched::ScheduleGraph;
using gax_sched::ScheduleUnit;

GAX_JSON_RECORD(gax_sched::ScheduleUnit, "ScheduleUnit", field("id", &ScheduleUnit::id),
                field("duration", &ScheduleUnit::duration).defaulted(),
                field("depends_on", &ScheduleUnit::depends_on).defaulted())
GAX_JSON_RECORD(gax_sched::ScheduleGraph, "ScheduleGraph", field("units", &ScheduleGraph::units).defaulted())
GAX_JSON_RECORD(gax_sched::ScheduleAnalysis, "ScheduleAnalysis", field("has_cycle", &ScheduleAnalysis::has_cycle),
                field("critical_path", &ScheduleAnalysis::critical_path),
                field("makespan", &ScheduleAnalysis::makespan),
                field("max_parallelism", &ScheduleAnalysis::max_parallelism),
                field("levels", &ScheduleAnalysis::levels), field("serial", &ScheduleAnalysis::serial))
