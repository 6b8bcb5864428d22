#include "gax_roderor/trajectory.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "gax_json/record.hpp"
#include "gax_secrets/secure_path.hpp"

namespace gax_roderor::trajectory {

namespace sp = gax_secrets::secure_path;

std::string file_name_for(gax_base::Timestamp t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "trajectories-%04d-%02u-%02u.jsonl", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

namespace {

AppendError error_of(const sp::Error& e) { return AppendError{e.message()}; }

// Whether the file's last byte is something other than a line feed (a torn last line).
std::expected<bool, AppendError> ends_mid_line(const sp::File& file) {
  auto size = file.size();
  if (!size) return std::unexpected(error_of(size.error()));
  if (*size == 0) return false;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), &last, 1, static_cast<off_t>(*size - 1));
    if (n == 1) return last != '\n';
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_of(sp::Error::from_errno(errno)));
    return false;  // shrank meanwhile: nothing to close
  }
}

}  // namespace

std::expected<void, AppendError> TrajectoryStore::append(const Trajectory& record) const {
  std::string line = gax_json::to_string(record);
  line.push_back('\n');

  // Creates missing directories 0700 and the file 0600, and syncs the directory entries.
  auto file = sp::open_private_append(file_for(record.timestamp));
  if (!file) return std::unexpected(error_of(file.error()));

  auto torn = ends_mid_line(*file);
  if (!torn) return std::unexpected(torn.error());
  if (*torn) line.insert(line.begin(), '\n');

  if (auto r = file->write_all(line); !r) return std::unexpected(error_of(r.error()));
  if (auto r = file->sync(); !r) return std::unexpected(error_of(r.error()));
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
