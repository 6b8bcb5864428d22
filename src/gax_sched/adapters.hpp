// The scheduler's functions as the Python module calls them: JSON text and plain values in, JSON
// text or an error text out. Each call opens the task store afresh; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gax_sched/os_schedule.hpp"
#include "gax_sched/store.hpp"

namespace gax_sched::adapters {

using Text = std::expected<std::string, std::string>;

// Where the adapters keep tasks and OS entries: the default store and the user's crontab, or a
// test's own.
struct Places {
  std::optional<TaskStore> store;  // none: no product home resolves
  Crontab crontab;
  static Places defaults();
  // The defaults, with a token the caller cancels when it gives up (Ctrl-C): the crontab's lock
  // waits and `crontab` runs then end early.
  static Places defaults(gax_async::CancellationToken stop);
};

Text create_task(const Places& at, const std::string& name, const std::string& prompt,
                 const std::optional<std::string>& trigger, const std::optional<std::string>& schedule,
                 const std::optional<std::string>& system_prompt);
Text schedule_task(const Places& at, const std::string& spec_json);
Text unschedule_task(const Places& at, const std::string& id_or_label);
Text list_scheduled_tasks(const Places& at);
Text analyze_schedule(const std::string& graph_json);
Text suggest_schedule(const std::string& phrase, const std::optional<std::string>& timezone);
Text render_os_schedule(const std::string& task_json, const std::string& program, const std::string& args_json);
Text install_os_schedule(const Places& at, const std::string& task_json, const std::string& program,
                         const std::string& args_json);
Text uninstall_os_schedule(const Places& at, const std::string& label_or_id);
Text list_os_schedules(const Places& at);
Text reconcile_os_schedules(const Places& at);

}  // namespace gax_sched::adapters
