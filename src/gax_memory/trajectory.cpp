#include "gax_memory/trajectory.hpp"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "gax_json/record.hpp"

namespace gax_memory::inline trajectory {

std::string file_name_for(gax_base::Timestamp t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "trajectories-%04d-%02u-%02u.jsonl", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

namespace {

// An exclusive lock on the whole file, held for one append, released when the descriptor closes.
struct AppendLock {
  int fd = -1;
  ~AppendLock() {
    if (fd >= 0) (void)::flock(fd, LOCK_UN);
  }
};

}  // namespace

std::expected<void, AppendError> TrajectoryStore::append(const Trajectory& record) const {
  const std::string line = gax_json::to_string(record);
  // Creates missing directories 0700 and the file 0600, and syncs the directory entries.
  auto file = env_->open_journal(file_for(record.timestamp));
  if (!file) return std::unexpected(AppendError{file.error().message()});
  // Other processes append to the same day file. Its end as the open saw it may be another
  // writer's record caught half-way, which would pass for a torn line and earn a line feed of its
  // own (an empty line once that record completes). Every writer takes the lock, so under it the
  // file's end is whole lines or a real tear; it is learnt again there before the one write.
  AppendLock lock;
  for (;;) {
    if (::flock(file->fd(), LOCK_EX) == 0) break;
    if (errno != EINTR) return std::unexpected(AppendError{gax_base::OsError::last().message()});
  }
  lock.fd = file->fd();
  if (auto r = file->revalidate(); !r) return std::unexpected(AppendError{r.error().message()});
  if (auto r = file->learn_end(); !r) return std::unexpected(AppendError{r.error().message()});
  if (auto r = file->append_line(line); !r) return std::unexpected(AppendError{r.error().message()});
  if (auto r = file->sync(); !r) return std::unexpected(AppendError{r.error().message()});
  return {};
}

}  // namespace gax_memory::inline trajectory

namespace tj = gax_memory::trajectory;
using gax_json::field;

GAX_JSON_ENUM(tj::TrajectoryOutcome, "TrajectoryOutcome", (tj::TrajectoryOutcome::success, "success"),
              (tj::TrajectoryOutcome::failed, "failed"), (tj::TrajectoryOutcome::replan_success, "replan_success"),
              (tj::TrajectoryOutcome::replan_exhausted, "replan_exhausted"))

GAX_JSON_RECORD(tj::Trajectory, "Trajectory", field("proposal_id", &tj::Trajectory::proposal_id),
                field("source", &tj::Trajectory::source), field("action_count", &tj::Trajectory::action_count),
                field("events", &tj::Trajectory::events), field("outcome", &tj::Trajectory::outcome),
                field("timestamp", &tj::Trajectory::timestamp), field("duration_ms", &tj::Trajectory::duration_ms),
                field("replan_attempts", &tj::Trajectory::replan_attempts))
