// The crontab program: reading and writing the user's crontab through it, one edit at a time
// (within the process and across processes, at a lock file), each run bounded and cancellable.
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_process/process.hpp"
#include "gax_sched/os_schedule.hpp"

namespace gax_sched {

// ---------------------------------------------------------------------------------------------
// The crontab program.

std::optional<std::filesystem::path> default_crontab_lock(const gax_home::Env& env) {
  const auto home = env.get("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  return std::filesystem::path(*home) / ".gax" / "crontab.lock";
}

Crontab::Crontab(const gax_home::Env& env)
    : program_{"crontab"},
      lock_file_(default_crontab_lock(env)),
      home_overridden_(gax_home::override_root(env).has_value()) {}
Crontab::Crontab(std::vector<std::string> program, std::optional<std::filesystem::path> lock_file, CrontabLimits limits,
                 const gax_home::Env& env)
    : program_(std::move(program)),
      lock_file_(lock_file ? std::move(lock_file) : default_crontab_lock(env)),
      limits_(limits),
      home_overridden_(gax_home::override_root(env).has_value()) {}

namespace {

// Edits within this process wait here; edits of other processes at the lock file. Held across an
// edit (a child process), so never taken before a fork: a forked child waits on one of its own,
// the parent's edit being another process's to it.
std::timed_mutex& edit_mutex() {
  static std::atomic<std::timed_mutex*>* const m = [] {
    auto* made = new std::atomic<std::timed_mutex*>(new std::timed_mutex());
    gax_base::on_fork(
        gax_base::ForkLevel::state,
        {nullptr, nullptr,
         [](void* self) { static_cast<std::atomic<std::timed_mutex*>*>(self)->store(new std::timed_mutex()); }, made});
    return made;
  }();
  return *m->load();
}

OsScheduleError interrupted(std::string_view what) {
  return OsScheduleError::io("interrupted while waiting for " + std::string(what));
}

// Holds the in-process edit mutex and the exclusive advisory lock of the lock file (owner-private,
// no symbolic link followed) until destroyed. Both waits are bounded by `limit` and end when
// `stop` says so.
class EditLock {
 public:
  static OsResult<EditLock> take(const std::optional<std::filesystem::path>& path, std::chrono::milliseconds limit,
                                 const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::timed_mutex> guard(edit_mutex(), std::defer_lock);
    while (!guard.try_lock_for(std::chrono::milliseconds(20))) {
      if (stop && stop()) return std::unexpected(interrupted("the crontab edit lock"));
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(OsScheduleError::io("timed out after " + std::to_string(limit.count()) +
                                                   " ms waiting for the crontab edit lock"));
      }
    }
    EditLock l;
    l.guard_ = std::move(guard);
    if (!path) return l;
    auto f = gax_base::open_private_append(*path);
    if (!f) return std::unexpected(OsScheduleError::io("crontab lock " + path->string() + ": " + f.error().message()));
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    auto locked = gax_base::lock_file(f->fd(), LOCK_EX, gax_base::LockWait{left, stop}, path->string());
    if (!locked) {
      if (locked.error().kind == gax_base::OsErrorKind::would_block) {
        return std::unexpected(OsScheduleError::io("crontab lock: timed out after " + std::to_string(limit.count()) +
                                                   " ms waiting for the lock of " + path->string()));
      }
      return std::unexpected(OsScheduleError::io("crontab lock: " + locked.error().message()));
    }
    l.file_ = std::move(*f);
    return l;
  }
  // Closing the descriptor releases the lock.

 private:
  std::unique_lock<std::timed_mutex> guard_;
  gax_base::File file_;
};

}  // namespace

template <class F>
OsResult<bool> Crontab::edit(F&& change) const {
  std::function<bool()> stop;
  if (stop_) stop = [t = *stop_] { return t.cancelled(); };
  auto lock = EditLock::take(lock_file_, limits_.lock_wait, stop);
  if (!lock) return std::unexpected(lock.error());
  auto current = read();
  if (!current) return std::unexpected(current.error());
  auto next = change(*current);
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  if (auto ok = write(**next); !ok) return std::unexpected(ok.error());
  return true;
}

namespace {

std::string first_line(std::string_view s) {
  s = gax_base::trim_white_space(s);
  return std::string(s.substr(0, s.find('\n')));
}

// One run of the crontab program, bounded by `limit`; a cancelled `stop` kills and reaps it.
OsResult<gax_process::Output> run_crontab(std::vector<std::string> argv, std::optional<std::string> input,
                                          std::chrono::milliseconds limit,
                                          const std::optional<gax_async::CancellationToken>& stop) {
  gax_process::Spec spec;
  spec.argv = std::move(argv);
  spec.in = gax_process::Spec::Stdio::null;
  spec.stdin_data = std::move(input);
  spec.output_limit = 16 << 20;
  std::expected<gax_process::Output, std::string> out;
  if (stop) {
    if (stop->cancelled()) return std::unexpected(interrupted("the crontab program"));
    // The child lives in the run's frame: cancelling the run kills its group and reaps it.
    auto r = gax_async::block_on(gax_async::until_cancelled(*stop, gax_process::run(std::move(spec), limit)));
    if (!r) return std::unexpected(interrupted("the crontab program"));
    out = std::move(*r);
  } else {
    out = gax_async::block_on(gax_process::run(std::move(spec), limit));
  }
  if (!out) return std::unexpected(OsScheduleError::io(out.error()));
  if (out->timed_out) {
    const std::string bound =
        limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
    return std::unexpected(OsScheduleError::failed("crontab", "did not finish within " + bound));
  }
  return std::move(*out);
}

}  // namespace

OsResult<std::string> Crontab::read() const {
  auto argv = program_;
  argv.push_back("-l");
  auto out = run_crontab(std::move(argv), std::nullopt, limits_.run, stop_);
  if (!out) return std::unexpected(out.error());
  if (out->status.success()) return gax_base::utf8_lossy(out->out);
  // The one failure that means "empty": the user has no crontab yet.
  if (out->status.code == 1 && out->err.find("no crontab for") != std::string::npos) return std::string();
  std::string detail = "-l exited with " + out->status.to_string();
  if (auto e = first_line(out->err); !e.empty()) detail += ": " + e;
  return std::unexpected(OsScheduleError::failed("crontab", std::move(detail)));
}

OsResult<> Crontab::write(std::string_view text) const {
  auto argv = program_;
  argv.push_back("-");
  auto out = run_crontab(std::move(argv), std::string(text), limits_.run, stop_);
  if (!out) return std::unexpected(out.error());
  if (out->status.success()) return {};
  std::string detail = "exited with " + out->status.to_string();
  if (auto e = first_line(out->err); !e.empty()) detail += ": " + e;
  return std::unexpected(OsScheduleError::failed("crontab", std::move(detail)));
}

OsResult<InstalledSchedule> Crontab::install(const OsScheduleSpec& spec) const {
  auto line_text = spec.render_crontab_line();
  if (!line_text) return std::unexpected(line_text.error());
  auto done = edit([&](const std::string& current) -> OsResult<std::optional<std::string>> {
    return apply_crontab_edit(current, spec.label, *line_text);
  });
  if (!done) return std::unexpected(done.error());
  return InstalledSchedule{spec.label, "cron", *line_text, std::nullopt};
}

OsResult<bool> Crontab::uninstall(std::string_view label) const {
  return edit([&](const std::string& current) -> OsResult<std::optional<std::string>> {
    if (!has_crontab_line(current, label)) return std::optional<std::string>();
    return apply_crontab_edit(current, label, std::nullopt);
  });
}

OsResult<std::vector<std::string>> Crontab::list_installed() const {
  auto current = read();
  if (!current) return std::unexpected(current.error());
  return labels_in(*current);
}

OsResult<ReconcileReport> Crontab::reconcile(const std::set<std::string>& expected) const {
  ReconcileReport report;
  if (home_overridden_) return report;
  auto installed = list_installed();
  if (!installed) {
    if (installed.error().kind == OsScheduleError::Kind::unsupported) return report;
    return std::unexpected(installed.error());
  }
  for (const auto& l : *installed) report.kept += expected.contains(l) ? 1 : 0;
  for (const auto& l : labels_to_remove(*installed, expected)) {
    auto r = uninstall(l);
    if (r)
      report.removed.push_back(l);
    else
      report.errors.push_back(l + ": " + r.error().display());
  }
  return report;
}

OsResult<ReconcileReport> Crontab::reconcile_with_tasks(const std::vector<Task>& tasks) const {
  std::set<std::string> expected;
  for (const auto& t : tasks)
    if (auto l = schedulable_label(t)) expected.insert(*l);
  return reconcile(expected);
}

}  // namespace gax_sched
