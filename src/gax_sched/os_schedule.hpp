// The operating-system schedule of a task: an entry description built from an interval or cron
// task, its crontab line (installed into the user's crontab through the `crontab` program, one
// line per task, marked at its end with "# {label}"), and its launchd property list and Task
// Scheduler XML renderings, which are produced as text only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_home/env.hpp"
#include "gax_json/json.hpp"
#include "gax_sched/cron.hpp"
#include "gax_sched/task.hpp"

namespace gax_sched {

// Every label this system makes begins with this; only such labels are listed and reaped.
inline constexpr std::string_view kLabelPrefix = "dev.gax.task.";

struct IntervalTrigger {
  std::uint64_t seconds = 0;
};
struct CronTrigger {
  std::string expression;
};
using OsScheduleTrigger = std::variant<IntervalTrigger, CronTrigger>;

struct OsScheduleSpec {
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::optional<std::string> log_path;
  OsScheduleTrigger trigger;
  std::optional<std::string> home;  // only the launchd rendering uses it

  // `home` is the owner's product home to hand the job (current_owner_home), none to leave it out.
  static OsResult<OsScheduleSpec> from_task(const Task& task, std::string program, std::vector<std::string> args,
                                            std::optional<std::string> home = std::nullopt);
  OsResult<> validate_values() const;
  OsResult<std::string> render_crontab_line() const;
  OsResult<std::string> render_launchd_plist() const;
  OsResult<std::string> render_schtasks_xml() const;
};

struct InstalledSchedule {
  std::string label;
  std::string backend;
  std::string detail;
  std::optional<std::string> conflict_preserved;
};

struct ReconcileReport {
  std::vector<std::string> removed;
  std::uint64_t kept = 0;
  std::vector<std::string> errors;
};

// "{field} is empty" / "{field} contains a control character (U+XXXX)".
OsResult<> validate_command_value(std::string_view field, std::string_view value);
// A label is the prefix and a task id made only of ASCII letters, digits, '.', '_' and '-': such a
// tail can neither end the crontab command nor be mistaken for another label.
OsResult<> validate_label(std::string_view label);
// The product home `env` names, as text; none when none resolves.
std::optional<std::string> current_owner_home(const gax_home::Env& env);
std::string shell_quote(std::string_view text);
std::string xml_escape(std::string_view text);
// Each '%' written as "\%": cron turns a bare '%' into a line break and standard input.
std::string escape_percent(std::string_view command);
// shell_quote for a crontab command, where cron reads "\%" as an escaped percent (and some crons
// "\\" as one backslash): no backslash stands right before a '%' or another backslash (the quotes
// are closed and reopened between them), so that after escape_percent every cron hands the shell
// exactly this text, and the shell reads back `text`.
std::string cron_shell_quote(std::string_view text);
OsResult<std::string> render_calendar_interval(std::string_view expression);
OsResult<std::string> render_schtasks_cron(std::string_view expression);

// The crontab text with every line of `label` dropped and `replacement` appended; line feeds only.
std::string apply_crontab_edit(std::string_view current, std::string_view label,
                               const std::optional<std::string>& replacement);
// Whether a crontab text has a line of `label` (one that apply_crontab_edit would drop).
bool has_crontab_line(std::string_view crontab, std::string_view label);
// The prefixed labels of a crontab text, sorted, each once.
std::vector<std::string> labels_in(std::string_view crontab);
std::optional<std::string> schedulable_label(const Task& task);
std::vector<std::string> labels_to_remove(const std::vector<std::string>& installed,
                                          const std::set<std::string>& expected);

// How long a crontab operation may wait. Both waits end early when the caller's stop token is
// cancelled (Ctrl-C): the lock wait within about 20 ms, and a running `crontab` is killed and
// reaped at once.
struct CrontabLimits {
  // For the edit lock, which another process may hold for ever.
  std::chrono::milliseconds lock_wait{30'000};
  // For each run of the `crontab` program; past it the program is terminated (SIGTERM, SIGKILL
  // 2 s later) and reaped, and the operation fails.
  std::chrono::milliseconds run{30'000};
};

// The user's crontab through the `crontab` program. `program` is the command that stands for
// `crontab` ({"crontab"} by default; tests add "-u" and a throw-away user).
//
// Every edit (read, change, write back) holds an exclusive advisory lock on
// `lock_file` for its whole length, so edits from several threads or
// processes never lose one another's lines. By default the lock file is
// ".gax/crontab.lock" under $HOME, whatever GAX_HOME says: the crontab is the
// user's, and every process of the user must meet at the same lock.
class Crontab {
 public:
  // The user's crontab, with the lock file under `env`'s HOME.
  explicit Crontab(const gax_home::Env& env);
  // `env` stands for the environment the edits run in: the lock file's default and whether
  // GAX_HOME names another home (none set in an empty one).
  explicit Crontab(std::vector<std::string> program, std::optional<std::filesystem::path> lock_file = std::nullopt,
                   CrontabLimits limits = {}, const gax_home::Env& env = gax_home::MapEnv{});

  // Cancelling `token` ends the lock waits and `crontab` runs of this object's operations.
  void set_stop(gax_async::CancellationToken token) { stop_ = std::move(token); }

  // `crontab -l`: the text; empty when the user has none yet. Any other failure (the program
  // missing, refused, killed) is an error, so an edit never starts from a crontab it could not read.
  OsResult<std::string> read() const;
  OsResult<> write(std::string_view text) const;
  OsResult<InstalledSchedule> install(const OsScheduleSpec& spec) const;
  OsResult<bool> uninstall(std::string_view label) const;
  OsResult<std::vector<std::string>> list_installed() const;
  // With GAX_HOME set the user's crontab belongs to another home: nothing is read or removed.
  OsResult<ReconcileReport> reconcile(const std::set<std::string>& expected) const;
  OsResult<ReconcileReport> reconcile_with_tasks(const std::vector<Task>& tasks) const;

 private:
  // The edit `change` makes to the current text (none: leave it), under the lock.
  template <class F>
  OsResult<bool> edit(F&& change) const;

  std::vector<std::string> program_;
  std::optional<std::filesystem::path> lock_file_;
  CrontabLimits limits_;
  std::optional<gax_async::CancellationToken> stop_;
  bool home_overridden_ = false;
};

// The default lock file of crontab edits; none without a usable HOME in `env`.
std::optional<std::filesystem::path> default_crontab_lock(const gax_home::Env& env);

}  // namespace gax_sched

GAX_JSON_DECLARE(gax_sched::InstalledSchedule)
GAX_JSON_DECLARE(gax_sched::ReconcileReport)
