#include "gax_sched/task.hpp"

#include <cmath>
#include <cstdlib>

#include "gax_base/id.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_sched {

std::string_view trigger_name(TaskTrigger t) {
  switch (t) {
    case TaskTrigger::once: return "once";
    case TaskTrigger::cron: return "cron";
    case TaskTrigger::interval: return "interval";
    case TaskTrigger::file_watch: return "file_watch";
    case TaskTrigger::manual: return "manual";
  }
  return "manual";
}

std::string_view trigger_display(TaskTrigger t) {
  switch (t) {
    case TaskTrigger::once: return "Once";
    case TaskTrigger::cron: return "Cron";
    case TaskTrigger::interval: return "Interval";
    case TaskTrigger::file_watch: return "FileWatch";
    case TaskTrigger::manual: return "Manual";
  }
  return "Manual";
}

std::string_view status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::pending: return "pending";
    case TaskStatus::running: return "running";
    case TaskStatus::completed: return "completed";
    case TaskStatus::failed: return "failed";
    case TaskStatus::scheduled: return "scheduled";
    case TaskStatus::disabled: return "disabled";
  }
  return "pending";
}

std::string new_task_id() { return gax_base::uuid_v4().substr(0, 10); }

Task Task::make(std::string name, std::string prompt, gax_base::Timestamp created_at) {
  Task t;
  t.id = new_task_id();
  t.name = std::move(name);
  t.prompt = std::move(prompt);
  t.created_at = created_at;
  return t;
}

Task Task::make_command(std::string name, CommandSpec spec, gax_base::Timestamp created_at) {
  Task t = make(std::move(name), "", created_at);
  t.command = std::move(spec);
  return t;
}

Task& Task::with_trigger(TaskTrigger t, std::string schedule_text) {
  trigger = t;
  schedule = std::move(schedule_text);
  return *this;
}

Task& Task::with_system_prompt(std::string text) {
  system_prompt = std::move(text);
  return *this;
}

namespace {

// The usual decimal float grammar (sign, digits with an optional point, exponent) and the words
// inf, infinity and nan; the text is already lower case. No inner spaces.
std::optional<double> parse_float(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (rest == "inf" || rest == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (rest == "nan") return std::nan("");
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

double parse_interval(std::string_view text) {
  const std::string t = gax_base::to_lower(gax_base::trim_white_space(text));
  if (t.empty()) return 60.0;
  const std::string_view head = std::string_view(t).substr(0, t.size() - 1);
  switch (t.back()) {
    case 'h': {
      auto v = parse_float(head);
      return v ? *v * 3600.0 : 3600.0;
    }
    case 'm': {
      auto v = parse_float(head);
      return v ? *v * 60.0 : 3600.0;
    }
    case 's': {
      auto v = parse_float(head);
      return v ? *v : 60.0;
    }
    default: {
      auto v = parse_float(t);
      return v ? *v : 60.0;
    }
  }
}

std::expected<double, std::string> read_interval(std::string_view text) {
  const std::string t = gax_base::to_lower(gax_base::trim_white_space(text));
  std::optional<double> v;
  if (!t.empty()) {
    const std::string_view head = std::string_view(t).substr(0, t.size() - 1);
    switch (t.back()) {
      case 'h':
        v = parse_float(head);
        if (v) *v *= 3600.0;
        break;
      case 'm':
        v = parse_float(head);
        if (v) *v *= 60.0;
        break;
      case 's': v = parse_float(head); break;
      default: v = parse_float(t);
    }
  }
  if (!v) {
    return std::unexpected("interval \"" + gax_base::excerpt(text) +
                           "\" cannot be read: give a number of seconds, minutes or hours (\"30s\", \"5m\", "
                           "\"1h\", \"300\")");
  }
  return *v;
}

std::expected<double, std::string> checked_interval(std::string_view text) {
  auto secs = read_interval(text);
  if (!secs) return secs;
  constexpr double kTenYears = 10.0 * 366 * 86400;
  if (!std::isfinite(*secs) || *secs < 1.0 || *secs > kTenYears) {
    return std::unexpected("interval \"" + gax_base::excerpt(text) +
                           "\" must be a finite number of seconds from one second to ten years (\"30s\", \"5m\", "
                           "\"1h\", \"300\")");
  }
  return secs;
}

std::string to_json(const Task& t) { return gax_json::to_string(t); }
std::string to_json_pretty(const Task& t) { return gax_json::pretty(gax_json::to_string(t)); }
gax_json::Value to_value(const Task& t) { return gax_json::to_value(t); }
std::expected<Task, gax_json::Error> task_from_json(std::string_view text) { return gax_json::from_str<Task>(text); }

}  // namespace gax_sched

using gax_json::field;
using gax_sched::CommandSpec;
using gax_sched::Task;
using gax_sched::TaskExecution;
using gax_sched::TaskStatus;
using gax_sched::TaskTrigger;

GAX_JSON_ENUM(gax_sched::TaskTrigger, "TaskTrigger", (TaskTrigger::once, "once"), (TaskTrigger::cron, "cron"),
              (TaskTrigger::interval, "interval"), (TaskTrigger::file_watch, "file_watch"),
              (TaskTrigger::manual, "manual"))

GAX_JSON_ENUM(gax_sched::TaskStatus, "TaskStatus", (TaskStatus::pending, "pending"), (TaskStatus::running, "running"),
              (TaskStatus::completed, "completed"), (TaskStatus::failed, "failed"),
              (TaskStatus::scheduled, "scheduled"), (TaskStatus::disabled, "disabled"))

// Written out rather than with GAX_JSON_RECORD: the array form must hold all seven values, the
// optional last ones included (an object may leave them out).
namespace {
const auto& execution_record() {
  static const auto& spec = *new auto(gax_json::detail::make_record<TaskExecution>(
      "TaskExecution", field("execution_id", &TaskExecution::execution_id),
      field("started_at", &TaskExecution::started_at), field("finished_at", &TaskExecution::finished_at).write_null(),
      field("status", &TaskExecution::status), field("answer", &TaskExecution::answer),
      field("error", &TaskExecution::error).write_null(),
      field("duration_ms", &TaskExecution::duration_ms).write_null()));
  return spec;
}
}  // namespace

std::expected<TaskExecution, gax_json::Error> gax_json::Codec<TaskExecution>::read(const gax_json::Node& n) {
  if (n.is_array() && !n.incomplete() && n.size() < 7) {
    return std::unexpected(gax_json::invalid_length(n, n.size(), "struct TaskExecution with 7 elements"));
  }
  return execution_record().read(n);
}
void gax_json::Codec<TaskExecution>::write(gax_json::Writer& w, const TaskExecution& v) {
  execution_record().write(w, v);
}
void gax_json::Codec<TaskExecution>::write_members(gax_json::Writer& w, const TaskExecution& v) {
  execution_record().write_members(w, v);
}
std::string_view gax_json::Codec<TaskExecution>::expecting() { return "struct TaskExecution"; }

GAX_JSON_RECORD(gax_sched::CommandSpec, "CommandSpec", field("program", &CommandSpec::program),
                field("args", &CommandSpec::args).defaulted(), field("working_dir", &CommandSpec::working_dir),
                field("env", &CommandSpec::env).defaulted(), field("timeout_secs", &CommandSpec::timeout_secs))

GAX_JSON_RECORD(gax_sched::Task, "Task", field("id", &Task::id), field("name", &Task::name),
                field("prompt", &Task::prompt), field("trigger", &Task::trigger), field("schedule", &Task::schedule),
                field("watch_path", &Task::watch_path), field("agent_metadata", &Task::agent_metadata),
                field("max_turns", &Task::max_turns), field("system_prompt", &Task::system_prompt),
                field("command", &Task::command), field("status", &Task::status),
                field("created_at", &Task::created_at), field("last_run_at", &Task::last_run_at).write_null(),
                field("run_count", &Task::run_count), field("executions", &Task::executions),
                field("enabled", &Task::enabled))
