// The scheduler's records: a persistent agent or command task with its trigger, status and
// execution history, the outcome of one occurrence, and the command a command task runs. Their
// JSON forms are the task files of the store and the texts the Python functions take and return.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_ir/value_map.hpp"
#include "gax_json/json.hpp"

namespace gax_sched {

enum class TaskTrigger { once, cron, interval, file_watch, manual };
enum class TaskStatus { pending, running, completed, failed, scheduled, disabled };

// "once", "cron", ... as written in JSON.
std::string_view trigger_name(TaskTrigger t);
// "Once", "Cron", "Interval", "FileWatch", "Manual": how a trigger is shown to people.
std::string_view trigger_display(TaskTrigger t);
std::string_view status_name(TaskStatus s);

struct TaskExecution {
  std::string execution_id;
  gax_base::Timestamp started_at{};
  std::optional<gax_base::Timestamp> finished_at;  // written as null when absent
  TaskStatus status = TaskStatus::pending;
  std::string answer;
  std::optional<std::string> error;   // written as null when absent
  std::optional<double> duration_ms;  // null when absent or not finite; always with a fraction
  bool operator==(const TaskExecution&) const = default;
};

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env;  // written in key order
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const CommandSpec&) const = default;
};

// How many executions a task keeps: the most recent ones; older entries are dropped when an
// occurrence appends past this.
inline constexpr std::size_t kMaxExecutions = 100;

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  TaskTrigger trigger = TaskTrigger::manual;
  std::string schedule;
  std::string watch_path;
  gax_ir::ValueMap agent_metadata;
  std::uint32_t max_turns = 10;
  std::string system_prompt;
  std::optional<CommandSpec> command;  // omitted when absent
  TaskStatus status = TaskStatus::pending;
  gax_base::Timestamp created_at{};
  std::optional<gax_base::Timestamp> last_run_at;  // written as null when absent
  std::uint32_t run_count = 0;
  std::vector<TaskExecution> executions;  // oldest first
  bool enabled = true;

  // A new agent task: a fresh ten-character id, manual trigger, created at `created_at` (the
  // caller's clock).
  static Task make(std::string name, std::string prompt, gax_base::Timestamp created_at);
  // A command task: make(name, "") with the command set.
  static Task make_command(std::string name, CommandSpec spec, gax_base::Timestamp created_at);
  Task& with_trigger(TaskTrigger t, std::string schedule_text);
  Task& with_system_prompt(std::string text);
  bool operator==(const Task&) const = default;
};

// The first ten characters of a fresh version-4 UUID's hyphenated text: 8 hex digits, '-', 1 more.
std::string new_task_id();

// The interval text of an interval task in seconds: "1h", "30m", "45s", "300"; unreadable text
// gives 60 (3600 for an unreadable number before "h" or "m"). Not range-checked: zero, negative,
// infinite and NaN come back as read.
double parse_interval(std::string_view text);

// The same text read strictly: a number with an optional unit "s", "m" or "h" (any case, white
// space around it ignored), in seconds, as read (zero, negative, infinite and NaN included). Text
// it cannot read ("2d", "500ms", "") is refused with a message naming it, rather than becoming a
// fallback interval the user never asked for.
std::expected<double, std::string> read_interval(std::string_view text);

// The interval of an interval task in seconds: read_interval, refused unless it is finite and
// from one second (occurrences are told apart by whole seconds: a shorter interval would only
// run the same occurrence again and again) up to ten years.
std::expected<double, std::string> checked_interval(std::string_view text);

std::string to_json(const Task& t);         // compact, declaration order
std::string to_json_pretty(const Task& t);  // the task file's form
gax_json::Value to_value(const Task& t);    // keys in byte order
std::expected<Task, gax_json::Error> task_from_json(std::string_view text);

}  // namespace gax_sched

GAX_JSON_DECLARE(gax_sched::TaskTrigger)
GAX_JSON_DECLARE(gax_sched::TaskStatus)
GAX_JSON_DECLARE(gax_sched::TaskExecution)
GAX_JSON_DECLARE(gax_sched::CommandSpec)
GAX_JSON_DECLARE(gax_sched::Task)
