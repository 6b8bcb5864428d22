#include "gax_roderor/trajectory.hpp"

#include <chrono>
#include <cstdio>

#include "gax_json/record.hpp"

namespace gax_roderor::trajectory {

std::string file_name_for(gax_base::Timestamp t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "trajectories-%04d-%02u-%02u.jsonl", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::expected<void, AppendError> TrajectoryStore::append(const Trajectory& record) const {
  const std::string line = gax_json::to_string(record);
  // Creates missing directories 0700 and the file 0600, and syncs the directory entries.
  auto file = env_->open_journal(file_for(record.timestamp));
  if (!file) return std::unexpected(AppendError{file.error().message()});
  if (auto r = file->append_line(line); !r) return std::unexpected(AppendError{r.error().message()});
  if (auto r = file->sync(); !r) return std::unexpected(AppendError{r.error().message()});
  return {};
}

}  // namespace gax_roderor::trajectory

namespace tj = gax_roderor::trajectory;
using gax_json::field;

GAX_JSON_ENUM(tj::TrajectoryOutcome, "TrajectoryOutcome", (tj::TrajectoryOutcome::success, "success"),
              (tj::TrajectoryOutcome::failed, "failed"), (tj::TrajectoryOutcome::replan_success, "replan_success"),
              (tj::TrajectoryOutcome::replan_exhausted, "replan_exhausted"))

GAX_JSON_RECORD(tj::Trajectory, "Trajectory", field("proposal_id", &tj::Trajectory::proposal_id),
                field("source", &tj::Trajectory::source), field("action_count", &tj::Trajectory::action_count),
                field("events", &tj::Trajectory::events), field("outcome", &tj::Trajectory::outcome),
                field("timestamp", &tj::Trajectory::timestamp), field("duration_ms", &tj::Trajectory::duration_ms),
                field("replan_attempts", &tj::Trajectory::replan_attempts))
