// The scheduler's functions as the Python module calls them: JSON text and plain values in, JSON
// text or an error text out. Each call opens the task store afresh; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_home/env.hpp"
#include "gax_sched/os_schedule.hpp"
#include "gax_sched/store.hpp"

namespace gax_sched::adapters {

using Text = std::expected<std::string, std::string>;

// Where the adapters keep tasks and OS entries: the default store and the user's crontab, or a
// test's own.
struct Places {
  Places(std::shared_ptr<gax_base::Clock> clock, Crontab crontab);

  std::optional<TaskStore> store;  // none: no product home resolves
  Crontab crontab;
  // Stamps the tasks made here.
  std::shared_ptr<gax_base::Clock> clock;
  // The product home an installed OS entry hands its job; none leaves it out.
  std::optional<std::string> owner_home;

  // The store under `env`'s product home and the user's crontab.
  static Places defaults(const gax_home::Env& env, std::shared_ptr<gax_base::Clock> clock);
  // The defaults, with a token the caller cancels when it gives up (Ctrl-C): the crontab's lock
  // waits and `crontab` runs then end early.
  static Places defaults(const gax_home::Env& env, std::shared_ptr<gax_base::Clock> clock,
                         gax_async::CancellationToken stop);
};

Text create_task(const Places& at, const std::string& name, const std::string& prompt,
                 const std::optional<std::string>& trigger, const std::optional<std::string>& schedule,
                 const std::optional<std::string>& system_prompt);
Text schedule_task(const Places& at, const std::string& spec_json);
Text unschedule_task(const Places& at, const std::string& id_or_label);
Text list_scheduled_tasks(const Places& at);
Text analyze_schedule(const std::string& graph_json);
Text suggest_schedule(const std::string& phrase, const std::optional<std::string>& timezone);
// The entry is rendered for the product home `env` names.
Text render_os_schedule(const gax_home::Env& env, const std::string& task_json, const std::string& program,
                        const std::string& args_json);
Text install_os_schedule(const Places& at, const std::string& task_json, const std::string& program,
                         const std::string& args_json);
Text uninstall_os_schedule(const Places& at, const std::string& label_or_id);
Text list_os_schedules(const Places& at);
Text reconcile_os_schedules(const Places& at);

}  // namespace gax_sched::adapters
