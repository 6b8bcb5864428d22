// Supervision of agent processes: the clock of supervision, the start of an agent's program in its
// own session, the task that restarts it by its policy, the adoption of agents an earlier supervisor
// left running, and the stop of a process group.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_process/process.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/internal/private_files.hpp"
#include "gax_supervisor/internal/supervisor_parts.hpp"
#include "gax_supervisor/supervisor.hpp"

namespace gax_supervisor {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::lossy;
using detail::supervisor_log;

namespace {
// Host variables a supervised agent may see; everything else of the host (API keys, tokens)
// stays out of the child unless its spec grants it.
bool host_var_passes(std::string_view name) {
  static constexpr std::string_view kPass[] = {
      "PATH", "HOME",   "USER", "LOGNAME",         "SHELL",    "LANG",          "LANGUAGE",
      "TZ",   "TMPDIR", "TERM", "XDG_RUNTIME_DIR", "GAX_HOME", "GAX_DAEMON_URL"};
  if (name.starts_with("LC_")) return true;
  return std::find(std::begin(kPass), std::end(kPass), name) != std::end(kPass);
}

}  // namespace

namespace {
std::int64_t unix_seconds(const gax_base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}
// The sub-second part of the wall clock: the jitter of a restart's back-off.
std::uint32_t subsecond_nanos(const gax_base::Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint32_t>(ns % 1'000'000'000);
}
}  // namespace

Task<void> detail::nap(std::shared_ptr<gax_base::Clock> clock, std::chrono::nanoseconds d) {
  const auto deadline = clock->monotonic_now() + std::chrono::duration_cast<gax_base::Clock::Duration>(d);
  const bool reached = co_await gax_async::sleep_until(*clock, deadline, gax_async::CancellationToken{});
  (void)reached;
}

Task<bool> Supervisor::sleep_or_stop(std::chrono::nanoseconds d, std::shared_ptr<Control> control) {
  if (control->stop.is_set()) co_return false;
  auto finished = co_await gax_async::until(control->stop.wait(), detail::nap(options_.clock, d));
  co_return finished && !control->stop.is_set();
}

namespace {

struct Spawned {
  gax_process::Child child;
  pid_t pid;
};

std::expected<Spawned, std::string> spawn_child(const AgentSpec& spec, const fs::path& logs_dir,
                                                const gax_home::Env& host_env,
                                                const std::map<std::string, std::string>& default_env) {
  const fs::path out_path = logs_dir / (spec.id + ".stdout.log");
  const fs::path err_path = logs_dir / (spec.id + ".stderr.log");
  // The agent's output is its own business: owner-only, and never written through a planted link.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (err_fd < 0) {
    const int e = errno;
    ::close(out_fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  const gax_base::File out_file(out_fd), err_file(err_fd);  // closed on every way out
  gax_process::Spec ps;
  ps.argv.push_back(spec.command);
  for (const auto& a : spec.args) ps.argv.push_back(a);
  if (spec.cwd) ps.cwd = fs::path(*spec.cwd);
  ps.clear_env = true;
  for (auto& [name, value] : host_env.entries()) {
    if (host_var_passes(name)) ps.env_set.insert_or_assign(std::move(name), std::move(value));
  }
  for (const auto& [k, v] : default_env) ps.env_set.insert_or_assign(k, v);
  ps.env_set.insert_or_assign("GAX_AGENT_ID", spec.id);
  if (!spec.token.empty()) ps.env_set.insert_or_assign("GAX_AGENT_TOKEN", spec.token);
  for (const auto& [k, v] : spec.env) ps.env_set.insert_or_assign(k, v);
  if (spec.work_context) {
    if (auto ok = spec.work_context->validate(); !ok) return std::unexpected(ok.error());
    ps.env_set.insert_or_assign("GAX_WORK_CONTEXT", gax_context::to_json(*spec.work_context));
  } else {
    ps.env_set.erase("GAX_WORK_CONTEXT");
  }
  ps.group = gax_process::Spec::Group::new_session;
  ps.in = gax_process::Spec::Stdio::null;
  ps.out = gax_process::Spec::Stdio::fd;
  ps.err = gax_process::Spec::Stdio::fd;
  ps.out_fd = out_fd;
  ps.err_fd = err_fd;
  ps.kill_on_drop = true;
  auto child = gax_process::spawn(ps);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  if (pid <= 0) return std::unexpected(std::string("child spawned without pid"));
  return Spawned{std::move(*child), pid};
}

}  // namespace

Task<void> Supervisor::supervise(std::shared_ptr<Supervisor> self, AgentSpec spec, std::shared_ptr<Control> control) {
  struct Done {
    std::shared_ptr<Control> c;
    ~Done() { c->done.set(); }
  } done{control};
  const std::string id = spec.id;
  const auto& clock = *self->options_.clock;
  while (true) {
    if (control->stop.is_set()) co_return;
    if (auto ext = external_agent_pid(self->run_dir_, id)) {
      const std::uint64_t secs = std::max<std::uint64_t>(spec.backoff_secs, 5);
      supervisor_log()->warn(
          "external agent instance still alive (pid file). Supervisor refusing to double-spawn; sleeping {}s then "
          "re-checking. Leave it and supervision resumes automatically once it exits. If you want it gone, check that "
          "pid {} really is this agent first (`ps -p <pid> -o command=`) — a pid file left by a killed agent can be "
          "recycled by an unrelated process, in which case remove the pid file rather than killing anything — then "
          "`gax restart {}`. agent={} pid={} pid_file={}",
          secs, ext->second, id, id, ext->second, lossy(ext->first));
      self->set_status(id, AgentStatus::backoff, std::nullopt, std::nullopt);
      self->set_blocked_by(id, ext->second);
      const bool slept =
          co_await self->sleep_or_stop(std::chrono::seconds(std::min<std::uint64_t>(secs, 1u << 30)), control);
      if (!slept) co_return;
      continue;
    }
    bool exited = false;
    auto spawned = spawn_child(spec, self->logs_dir_, *self->options_.env, self->options_.default_env);
    if (!spawned) {
      supervisor_log()->error("spawn failed agent={} command={} error={}", gax_base::excerpt(id),
                              gax_base::excerpt(spec.command), gax_base::excerpt(spawned.error()));
      self->record_exit(id, -1);
    } else {
      const pid_t pid = spawned->pid;
      const std::int64_t started = unix_seconds(clock);
      write_supervisor_pid_file(self->run_dir_, id, pid, started);
      if (!self->claim_running(id, control, static_cast<std::uint32_t>(pid), started)) {
        // Stopped while the child was being spawned: the stop could not see its pid, so nobody
        // else signals it. It never ran as far as anyone was told: ended at once, not left behind.
        signal_process_tree(pid, SIGKILL);
        auto reaped = co_await spawned->child.wait();
        (void)reaped;
        clear_supervisor_pid_file(self->run_dir_, id, pid);
        reap_empty_logs(self->logs_dir_, id);
        co_return;
      }
      const auto run_start = clock.monotonic_now();
      auto status = co_await gax_async::until(control->stop.wait(), spawned->child.wait());
      if (!status || control->stop.is_set()) {
        // Stopped: the stopping side signals the group; reap the child, then clean up.
        if (!status) {
          auto reaped = co_await spawned->child.wait();
          (void)reaped;
        }
        clear_supervisor_pid_file(self->run_dir_, id, pid);
        reap_empty_logs(self->logs_dir_, id);
        co_return;
      }
      const std::int32_t code = status->code ? *status->code : -1;
      // The agent is its whole group: what its leader left running (a child of a killed shell)
      // ends with it, before a restart could start a second copy beside it.
      auto group_gone = co_await end_group(pid, self->kill_grace());
      (void)group_gone;
      clear_supervisor_pid_file(self->run_dir_, id, pid);
      reap_empty_logs(self->logs_dir_, id);
      self->record_exit(id, code);
      const bool again =
          spec.restart == RestartPolicy::always || (spec.restart == RestartPolicy::on_failure && code != 0);
      if (!again) {
        self->set_status(id, AgentStatus::stopped, std::nullopt, std::nullopt);
        co_return;
      }
      if (clock.monotonic_now() - run_start >= 60s) self->reset_restart_count(id);
      exited = true;
    }
    const std::uint32_t n = self->bump_restart(id);
    if (n > spec.max_restarts) {
      if (exited)
        supervisor_log()->warn("agent exceeded max_restarts; marking errored agent={} count={} max={}", id, n,
                               spec.max_restarts);
      self->mark_errored(id);
      co_return;
    }
    const bool slept =
        co_await self->sleep_or_stop(restart_backoff(spec.backoff_secs, n, subsecond_nanos(clock)), control);
    if (!slept) co_return;
  }
}

void Supervisor::adopt_survivors() {
  if (!run_dir_) return;
  struct Survivor {
    AgentSpec spec;
    std::shared_ptr<Control> control;
    pid_t pid;
    std::uint64_t ticks;
  };
  std::vector<Survivor> found;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, slot] : slots_) {
      auto rec = surviving_agent(*run_dir_, id);
      if (!rec) continue;
      auto control = std::make_shared<Control>();
      slot->status = AgentStatus::running;
      slot->pid = static_cast<std::uint32_t>(rec->pid);
      slot->started_at = rec->started_at;
      slot->control = control;
      supervisor_log()->info("adopted an agent left running by an earlier supervisor agent={} pid={}", id, rec->pid);
      found.push_back(Survivor{slot->spec, control, rec->pid, *rec->start_ticks});
    }
  }
  for (auto& f : found)
    gax_async::spawn(watch_adopted(shared_from_this(), std::move(f.spec), std::move(f.control), f.pid, f.ticks));
}

Task<void> Supervisor::watch_adopted(std::shared_ptr<Supervisor> self, AgentSpec spec, std::shared_ptr<Control> control,
                                     pid_t pid, std::uint64_t start_ticks) {
  struct Done {
    std::shared_ptr<Control> c;
    ~Done() { c->done.set(); }
  } done{control};
  const std::string id = spec.id;
  auto same_process_runs = [pid, start_ticks] {
    auto info = process_info(pid);
    return info && info->running() && info->start_ticks == start_ticks;
  };
  // Not our child: its end is seen by looking, not by a wait (its exit status goes elsewhere).
  while (!control->stop.is_set() && same_process_runs()) {
    auto woke = co_await gax_async::until(control->stop.wait(), gax_async::sleep_for(250ms));
    (void)woke;
  }
  if (control->stop.is_set()) {
    // The stopping side signals the group; the pid file goes once the leader has.
    const auto limit = std::chrono::steady_clock::now() + 15s;
    while (same_process_runs() && std::chrono::steady_clock::now() < limit) co_await gax_async::sleep_for(10ms);
    if (!same_process_runs()) clear_supervisor_pid_file(self->run_dir_, id, pid);
    co_return;
  }
  auto group_gone = co_await end_group(pid, self->kill_grace());
  (void)group_gone;
  clear_supervisor_pid_file(self->run_dir_, id, pid);
  reap_empty_logs(self->logs_dir_, id);
  self->record_exit(id, -1);  // its status went to its own parent: unknown here
  if (spec.restart == RestartPolicy::never) {
    self->set_status(id, AgentStatus::stopped, std::nullopt, std::nullopt);
    co_return;
  }
  co_await supervise(self, std::move(spec), control);
}

std::chrono::nanoseconds Supervisor::kill_grace() const {
  return std::chrono::seconds(std::max(1u, options_.stop_grace_secs));
}

Task<bool> Supervisor::end_group(pid_t group, std::chrono::nanoseconds limit) {
  // SIGKILL cannot be ignored: the members end as soon as the kernel runs them. Processes that
  // joined the group meanwhile get it too. Measured in real time: this waits for the kernel.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (group_has_live_members(group)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    signal_group(group, SIGKILL);
    co_await gax_async::sleep_for(10ms);
  }
  co_return true;
}

Task<void> Supervisor::pause_for_leader(std::shared_ptr<Control> control, std::shared_ptr<gax_base::Clock> clock) {
  if (control && !control->done.is_set()) {
    // The supervision task reaps the leader as soon as it exits: no need to sit out the poll.
    auto polled = co_await gax_async::until(control->done.wait(), detail::nap(clock, 200ms));
    (void)polled;
  } else {
    co_await detail::nap(clock, 200ms);
  }
}

Task<bool> Supervisor::teardown_running(std::string id, StopSignal signal, std::shared_ptr<gax_async::Event> hurry) {
  std::shared_ptr<Control> control;
  std::optional<std::uint32_t> pid;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return true;
    control = std::move(it->second->control);
    it->second->control.reset();
    pid = it->second->pid;
  }
  if (control) control->stop.set();
  bool ended = true;
  if (pid) {
    // Every agent leads its own process group (its own session): the stop is for the whole
    // group, not only for the leader, which may be gone while its children run on.
    const auto p = static_cast<pid_t>(*pid);
    if (signal == StopSignal::term) {
      signal_group(p, SIGTERM);
      const auto grace = kill_grace();
      std::chrono::nanoseconds elapsed{0};
      while (elapsed < grace && !(hurry && hurry->is_set()) && group_has_live_members(p)) {
        auto nap = pause_for_leader(control, options_.clock);
        if (hurry) {
          auto whole = co_await gax_async::until(hurry->wait(), std::move(nap));
          (void)whole;
        } else {
          co_await std::move(nap);
        }
        elapsed += 200ms;
      }
    }
    ended = co_await end_group(p, kill_grace());
  }
  if (control) {
    // Bounded: the task reaps its child and removes its pid file.
    auto finished = co_await gax_async::timeout(std::chrono::seconds(5), control->done.wait());
    (void)finished;
  }
  co_return ended;
}

}  // namespace gax_supervisor
