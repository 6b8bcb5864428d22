// The trajectory log: one JSON line per executed proposal, in one file per UTC day.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_memory/distill.hpp"

namespace gax_memory::inline trajectory {

enum class TrajectoryOutcome : std::uint8_t { success, failed, replan_success, replan_exhausted };

// One proposal run.
struct Trajectory {
  std::string proposal_id;
  std::string source;
  std::uint64_t action_count = 0;
  std::vector<TraceEvent> events;  // one per action result, in result order
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  gax_base::Timestamp timestamp{};
  double duration_ms = 0.0;
  std::uint32_t replan_attempts = 0;
};

struct AppendError {
  std::string message;  // the system's text, e.g. "Not a directory (os error 20)"
};

// "trajectories-YYYY-MM-DD.jsonl" for the UTC date of `t`.
std::string file_name_for(gax_base::Timestamp t);

// A directory of day files. Holds no open file; any number of runtimes may share one.
class TrajectoryStore {
 public:
  // `env` null: the real file system.
  explicit TrajectoryStore(std::filesystem::path dir, std::shared_ptr<gax_base::FileEnv> env = nullptr)
      : dir_(std::move(dir)), env_(env ? std::move(env) : gax_base::FileEnv::real()) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file_for(gax_base::Timestamp t) const { return dir_ / file_name_for(t); }

  // Appends the record as one line to the file of its day. The directory (0700) and file (0600)
  // are created owner-private; the whole line goes out in one append and is synced before this
  // returns, a torn last line left by an earlier failure is closed first so records never
  // run together, and a write that fails part-way is cut back. Writers in other processes may
  // share the day file: each append holds an exclusive lock on it, so one writer never takes
  // another's record, caught half-written, for a torn line.
  std::expected<void, AppendError> append(const Trajectory& record) const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::FileEnv> env_;
};

}  // namespace gax_memory::inline trajectory

GAX_JSON_DECLARE(gax_memory::trajectory::TrajectoryOutcome)
GAX_JSON_DECLARE(gax_memory::trajectory::Trajectory)
