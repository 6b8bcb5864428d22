// The task store: one owner-private JSON file per task, `{id}.json`, in a private directory
// (tasks/ under the product home by default). Files are replaced atomically (temporary file,
// sync, rename), no symbolic link is followed, and a file that cannot be read as a task is
// reported and left where it is.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_sched/task.hpp"

namespace gax_sched {

struct StoreListing {
  std::vector<Task> tasks;  // oldest created_at first
  std::vector<std::string> problems;  // "{path}: {why}" per task file that could not be read
};

class TaskStore {
 public:
  // tasks/ under the product home; none when no home resolves (never a shared directory).
  static std::optional<std::filesystem::path> default_path();
  // The default store, or the error text "no product home: set GAX_HOME or HOME".
  static std::expected<TaskStore, std::string> open_default();

  explicit TaskStore(std::filesystem::path dir, std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real());
  const std::filesystem::path& dir() const { return dir_; }

  // Writes the task's file, replacing an older version of the same task. A file of the same id
  // that holds another task (another creation time) or cannot be read is not overwritten.
  gax_base::OsResult<std::filesystem::path> save(const Task& task) const;
  // Saves a task that is new to the store: while its id is taken, it gets a fresh one.
  gax_base::OsResult<std::filesystem::path> save_new(Task& task) const;
  // The stored task of that id; none when there is no file.
  gax_base::OsResult<std::optional<Task>> load(std::string_view id) const;
  gax_base::OsResult<StoreListing> try_list() const;
  // try_list's tasks; an unreadable store lists as empty (with a warning).
  std::vector<Task> list() const;
  // Removes the task's file; false when there was none or it could not be removed.
  bool remove(std::string_view id) const;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::FileEnv> env_;
};

// A plain file name: not empty, not "." or "..", no '/' and no NUL.
bool is_storable_id(std::string_view id);

// Makes sure the store holds the hourly memory-consolidation task "gax-dream"; true only when
// this call created it.
bool ensure_dream_task(const TaskStore& store);

}  // namespace gax_sched
