// The supervisor: its construction under the home's lock from agents.json and the manifest
// folders, its views of the agents, their upsert, start, stop, removal and install, and the
// persistence of every change. Supervision of the processes is in supervision.cpp.
#include "gax_supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/internal/allowlist.hpp"
#include "gax_supervisor/internal/private_files.hpp"
#include "gax_supervisor/internal/supervisor_parts.hpp"
#include "gax_supervisor/manifest_store.hpp"

namespace gax_supervisor {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::lossy;
using detail::supervisor_log;

std::expected<void, SupervisorError> check_agent_spec(AgentSpec& spec) {
  if (auto ok = validate_id(spec.id); !ok) return std::unexpected(ok.error());
  if (spec.work_context) {
    if (auto ok = spec.work_context->validate(); !ok) return std::unexpected(SupervisorError::plain(ok.error()));
  }
  if (auto ok = validate_command(spec.command); !ok) return std::unexpected(ok.error());
  if (auto bad = normalize_method_allowlist(spec.method_allowlist))
    return std::unexpected(SupervisorError::invalid_method_allowlist(*bad));
  // The manifest stores it as a TOML integer (signed 64 bits): a larger one could be acknowledged
  // here and then never written, and the next process would load the old value.
  constexpr auto kMaxBackoff = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (spec.backoff_secs > kMaxBackoff)
    return std::unexpected(SupervisorError::plain("invalid backoff_secs " + std::to_string(spec.backoff_secs) +
                                                  ": at most " + std::to_string(kMaxBackoff) + " seconds"));
  return {};
}

std::expected<std::vector<AgentSpec>, SupervisorError> load_manifest(const fs::path& path) {
  // A read: the file and its folder are checked, never re-moded.
  auto text = read_private_document(path);
  if (!text) return std::unexpected(SupervisorError::io(text.error()));
  if (!*text) return std::vector<AgentSpec>{};
  auto doc = agents_document_from_json(**text);
  if (!doc) return std::unexpected(SupervisorError::json(doc.error().message()));
  return std::move(doc->agents);
}

// ---------------------------------------------------------------------------------------------
// The supervisor.

Supervisor::Supervisor(fs::path manifest_path, fs::path logs_dir, int lock_fd, SupervisorOptions o)
    : manifest_path_(std::move(manifest_path)),
      logs_dir_(std::move(logs_dir)),
      lock_fd_(lock_fd),
      options_(std::move(o)) {
  // By default pid files live in run/ beside the manifest: under the product home for the
  // user's supervisor, as the read-only views of the manifest look for them.
  run_dir_ =
      options_.run_dir_set
          ? options_.run_dir
          : std::optional((manifest_path_.has_parent_path() ? manifest_path_.parent_path() : fs::path(".")) / "run");
}

Supervisor::~Supervisor() {
  // Children still running are killed with their groups by their handles; the lock goes with the file.
  for (auto& [id, slot] : slots_) {
    if (slot->control) slot->control->stop.set();
  }
  lock_fd_.close();
}

fs::path Supervisor::agents_dir() const {
  return manifest_path_.has_parent_path() ? manifest_path_.parent_path() / "agents" : fs::path("agents");
}

std::expected<std::shared_ptr<Supervisor>, SupervisorError> Supervisor::with_paths(fs::path manifest_path,
                                                                                   fs::path logs_dir,
                                                                                   SupervisorOptions options) {
  if (!options.clock || !options.env)
    return std::unexpected(SupervisorError::plain("a supervisor needs a clock and an environment"));
  if (manifest_path.has_parent_path()) {
    if (auto d = ensure_private_directory(manifest_path.parent_path()); !d)
      return std::unexpected(SupervisorError::io(d.error()));
  }
  if (auto d = ensure_private_directory(logs_dir); !d) return std::unexpected(SupervisorError::io(d.error()));
  fs::path lock_path = manifest_path;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SupervisorError::io(gax_base::OsError::last()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(SupervisorError::locked(lossy(lock_path)));
    return std::unexpected(SupervisorError::io(gax_base::OsError::from_errno(err)));
  }
  auto fail = [&](SupervisorError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  const fs::path agents = manifest_path.has_parent_path() ? manifest_path.parent_path() / "agents" : fs::path("agents");
  if (auto d = ensure_private_directory(agents); !d) return fail(SupervisorError::io(d.error()));
  auto legacy = load_manifest(manifest_path);
  if (!legacy) return fail(legacy.error());
  if (!legacy->empty())
    supervisor_log()->warn(
        "loading agents from legacy agents.json. This file is deprecated; entries are mirrored to "
        "agents/<id>/manifest.toml and the legacy file will stop being read in a future release. count={} path={}",
        legacy->size(), lossy(manifest_path));
  // What is found on disk passes the checks an upsert or an install applies: a manifest or an
  // entry written straight into the home is not trusted more than one handed to this process.
  std::map<std::string, AgentSpec> table;
  std::set<std::string> refused;
  for (auto& s : *legacy) {
    if (auto ok = check_agent_spec(s); !ok) {
      supervisor_log()->warn("agents.json entry refused; agent will not be supervised id={} error={}",
                             gax_base::excerpt(s.id), gax_base::excerpt(ok.error().message()));
      refused.insert(s.id);
      continue;
    }
    table.insert_or_assign(s.id, s);
  }
  auto manifests = load_manifest_dir(agents, *options.env, &refused);
  if (!manifests) return fail(manifests.error());
  // A folder whose manifest was refused keeps its manifest: no agents.json entry is mirrored over it.
  for (const auto& id : refused) table.erase(id);
  std::set<std::string> loaded;
  for (const auto& m : *manifests) {
    loaded.insert(m.agent.id);
    if (m.is_pure_data()) continue;
    const auto* t = m.external();
    if (t->health_url && !(t->command && !t->command->empty())) continue;
    auto spec = to_agent_spec(m, *options.env);
    if (spec) {
      if (auto ok = check_agent_spec(*spec); !ok) spec = std::unexpected(ok.error());
    }
    if (!spec) {
      supervisor_log()->warn("manifest.toml refused; agent will not be supervised this boot manifest_id={} error={}",
                             gax_base::excerpt(m.agent.id), gax_base::excerpt(spec.error().message()));
      // The manifest overrides agents.json: an entry there does not run in its stead.
      table.erase(m.agent.id);
      refused.insert(m.agent.id);
      continue;
    }
    refused.erase(spec->id);
    table.insert_or_assign(spec->id, std::move(*spec));
  }
  for (const auto& [id, spec] : table) {
    if (loaded.contains(id)) continue;
    if (auto w = write_manifest(agents, from_legacy_spec(spec)); !w)
      supervisor_log()->warn(
          "failed to mirror legacy AgentSpec to manifest.toml; entry remains in agents.json only id={} error={}",
          gax_base::excerpt(id), gax_base::excerpt(w.error().message()));
  }
  std::shared_ptr<Supervisor> sup(
      new Supervisor(std::move(manifest_path), std::move(logs_dir), fd, std::move(options)));
  for (auto& [id, spec] : table) {
    auto slot = std::make_unique<Slot>();
    slot->spec = std::move(spec);
    sup->slots_.emplace(id, std::move(slot));
  }
  for (const auto& id : refused) {
    // Only what has a folder in agents/ to keep (a refused agents.json entry has none).
    struct stat st {};
    if (!sup->slots_.contains(id) && ::lstat((agents / id).c_str(), &st) == 0) sup->refused_.insert(id);
  }
  sup->adopt_survivors();
  return sup;
}

std::expected<fs::path, SupervisorError> Supervisor::user_default_manifest_path(const gax_home::Env& env) {
  auto home = gax_home::root(env);
  if (!home) return std::unexpected(SupervisorError::home_unresolved());
  return *home / "agents.json";
}

std::expected<std::shared_ptr<Supervisor>, SupervisorError> Supervisor::user_default(
    std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock) {
  auto path = user_default_manifest_path(*env);
  if (!path) return std::unexpected(path.error());
  fs::path logs = path->has_parent_path() ? path->parent_path() / "logs" : fs::path("logs");
  SupervisorOptions options;
  options.clock = std::move(clock);
  options.env = std::move(env);
  return with_paths(*path, logs, std::move(options));
}

std::expected<std::vector<ManagedAgent>, SupervisorError> Supervisor::list_from_manifest(const fs::path& path) {
  auto specs = load_manifest(path);
  if (!specs) return std::unexpected(specs.error());
  std::vector<ManagedAgent> out;
  const fs::path run_dir = (path.has_parent_path() ? path.parent_path() : fs::path(".")) / "run";
  for (auto& s : *specs) {
    auto a = never_started(std::move(s));
    // Running under another process's supervisor (or left by one that has gone): said so.
    if (validate_id(a.spec.id)) {
      if (auto rec = surviving_agent(run_dir, a.spec.id)) {
        a.status = AgentStatus::running;
        a.pid = static_cast<std::uint32_t>(rec->pid);
        a.started_at = rec->started_at;
      }
    }
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ManagedAgent& a, const ManagedAgent& b) { return a.spec.id < b.spec.id; });
  return out;
}

namespace {
AgentHealth health_of(const AgentSpec& s) {
  AgentHealth h{s.id, s.command, true, std::nullopt};
  if (auto ok = validate_command(s.command); !ok) {
    h.ok = false;
    h.reason = ok.error().message();
  }
  return h;
}
}  // namespace

std::expected<std::vector<AgentHealth>, SupervisorError> Supervisor::health_from_manifest(const fs::path& path) {
  auto specs = load_manifest(path);
  if (!specs) return std::unexpected(specs.error());
  std::stable_sort(specs->begin(), specs->end(), [](const AgentSpec& a, const AgentSpec& b) { return a.id < b.id; });
  std::vector<AgentHealth> out;
  for (const auto& s : *specs) out.push_back(health_of(s));
  return out;
}

ManagedAgent Supervisor::snapshot_locked(const Slot& s) const {
  ManagedAgent a;
  a.spec = s.spec;
  a.status = s.status;
  a.pid = s.pid;
  a.last_exit_code = s.last_exit_code;
  a.restart_count = s.restart_count;
  a.started_at = s.started_at;
  a.blocked_by_pid = s.blocked_by_pid;
  return a;
}

std::optional<ManagedAgent> Supervisor::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return snapshot_locked(*it->second);
}

std::vector<ManagedAgent> Supervisor::list() const {
  std::lock_guard lk(mu_);
  std::vector<ManagedAgent> out;
  for (const auto& [id, s] : slots_) out.push_back(snapshot_locked(*s));
  return out;
}

std::vector<AgentHealth> Supervisor::health() const {
  std::vector<AgentSpec> specs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : slots_) specs.push_back(s->spec);
  }
  std::vector<AgentHealth> out;
  for (const auto& s : specs) out.push_back(health_of(s));
  return out;
}

// Slot updates of the supervision task; an id without a slot changes nothing.
void Supervisor::set_status(const std::string& id, AgentStatus st, std::optional<std::uint32_t> pid,
                            std::optional<std::int64_t> started_at) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  auto& s = *it->second;
  s.status = st;
  s.pid = pid;
  s.started_at = started_at;
  s.blocked_by_pid.reset();
  if (st == AgentStatus::running) s.last_exit_code.reset();
}
bool Supervisor::claim_running(const std::string& id, const std::shared_ptr<Control>& control, std::uint32_t pid,
                               std::int64_t started_at) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  // A stop (or a removal) detaches the control and reads the pid under this lock: once the pid is
  // recorded here, any later stop signals this child.
  if (it == slots_.end() || it->second->control != control) return false;
  auto& s = *it->second;
  s.status = AgentStatus::running;
  s.pid = pid;
  s.started_at = started_at;
  s.blocked_by_pid.reset();
  s.last_exit_code.reset();
  return true;
}
void Supervisor::record_exit(const std::string& id, std::int32_t code) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  it->second->last_exit_code = code;
  it->second->pid.reset();
  it->second->started_at.reset();
}
std::uint32_t Supervisor::bump_restart(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return 0;
  auto& s = *it->second;
  if (s.restart_count != UINT32_MAX) ++s.restart_count;
  s.status = AgentStatus::backoff;
  return s.restart_count;
}
void Supervisor::mark_errored(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second->status = AgentStatus::errored;
}
void Supervisor::set_blocked_by(const std::string& id, std::optional<std::int32_t> pid) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second->blocked_by_pid = pid;
}
void Supervisor::reset_restart_count(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = slots_.find(id);
  if (it != slots_.end()) it->second->restart_count = 0;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::upsert(AgentSpec spec) {
  auto r = co_await upsert_with(std::move(spec), std::nullopt);
  co_return r;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::upsert_with(
    AgentSpec spec, std::optional<gax_manifest::AgentManifest> base) {
  if (auto ok = check_agent_spec(spec); !ok) co_return std::unexpected(ok.error());
  std::optional<AgentSpec> previous;
  ManagedAgent result;
  bool minted = false;
  {
    auto lk = detail::hold(mu_);
    if (!lk) co_return std::unexpected(std::move(lk.error()));
    auto it = slots_.find(spec.id);
    if (it != slots_.end()) {
      const AgentSpec& stored = it->second->spec;
      if (spec.work_context && (!stored.work_context || !(*spec.work_context == *stored.work_context)))
        co_return std::unexpected(
            SupervisorError::plain("agent work context is immutable; create a new agent to change ownership"));
      if (!spec.work_context && stored.work_context) spec.work_context = stored.work_context;
      if (spec.token.empty() && !stored.token.empty()) {
        spec.token = stored.token;
        if (!spec.method_allowlist) spec.method_allowlist = stored.method_allowlist;
      }
    } else if (refused_.contains(spec.id)) {
      // A manifest refused at load sits in the agent's folder; an upsert would replace it unseen.
      co_return std::unexpected(SupervisorError::plain(
          "agent `" + spec.id + "` has a stored manifest that was refused when loaded; remove it first"));
    }
    if (spec.token.empty()) {
      spec.token = mint_agent_token();
      minted = true;
    }
    if (auto bad = normalize_method_allowlist(spec.method_allowlist))
      co_return std::unexpected(SupervisorError::invalid_method_allowlist(*bad));
    if (base) {
      if (auto* t = std::get_if<gax_manifest::ExternalProcessTransport>(&base->transport)) t->token = spec.token;
    }
    if (it != slots_.end()) {
      previous = it->second->spec;
      it->second->spec = spec;
      result = snapshot_locked(*it->second);
    } else {
      auto slot = std::make_unique<Slot>();
      slot->spec = spec;
      result = snapshot_locked(*slot);
      slots_.emplace(spec.id, std::move(slot));
    }
  }
  auto self = shared_from_this();
  const std::string id = spec.id;
  const fs::path agent_dir = agents_dir() / id;
  struct stat before {};
  const bool had_folder = ::lstat(agent_dir.c_str(), &before) == 0;
  const bool had_manifest = ::lstat((agent_dir / "manifest.toml").c_str(), &before) == 0;
  auto persist = [self, id, base](std::stop_token) { return self->persist_agent(id, base); };
  auto persisted = co_await gax_async::spawn_blocking(std::move(persist));
  if (!persisted) {
    // Nothing stays changed that could not be stored: the table, agents.json (the manifest was
    // replaced atomically or not at all) and a folder made for a new agent.
    {
      std::lock_guard lk(mu_);
      auto it = slots_.find(id);
      if (it != slots_.end()) {
        if (previous) {
          it->second->spec = *previous;
        } else if (!it->second->control) {
          slots_.erase(it);
        }
      }
    }
    auto undo = [self, id, agent_dir, had_folder, had_manifest](std::stop_token) {
      std::error_code ec;
      if (!had_folder) {
        fs::remove_all(agent_dir, ec);
      } else if (!had_manifest) {
        fs::remove(agent_dir / "manifest.toml", ec);
      }
      auto persist_lock = detail::hold(self->persist_mu_);
      if (!persist_lock) return std::expected<void, SupervisorError>(std::unexpected(std::move(persist_lock.error())));
      return self->write_agents_json();
    };
    auto undone = co_await gax_async::spawn_blocking(std::move(undo));
    if (!undone)
      supervisor_log()->warn("restoring agents.json after a failed update failed id={} error={}", gax_base::excerpt(id),
                             gax_base::excerpt(undone.error().message()));
    co_return std::unexpected(persisted.error());
  }
  result.reveal_token = minted;
  co_return result;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::start(std::string id) {
  if (auto ok = validate_id(id); !ok) co_return std::unexpected(ok.error());
  AgentSpec spec;
  {
    auto lk = detail::hold(mu_);
    if (!lk) co_return std::unexpected(std::move(lk.error()));
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return std::unexpected(SupervisorError::not_found(id));
    if (it->second->status == AgentStatus::starting || it->second->status == AgentStatus::running)
      co_return snapshot_locked(*it->second);
    spec = it->second->spec;
  }
  if (spec.work_context) {
    if (auto ok = spec.work_context->validate(); !ok) co_return std::unexpected(SupervisorError::plain(ok.error()));
  }
  co_await teardown_running(id, StopSignal::term);
  auto control = std::make_shared<Control>();
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      it->second->status = AgentStatus::starting;
      it->second->restart_count = 0;
      it->second->control = control;
    }
  }
  gax_async::spawn(supervise(shared_from_this(), spec, control));
  if (auto a = get(id)) co_return *a;
  ManagedAgent gone;
  gone.spec.id = id;
  gone.spec.name = id;
  gone.status = AgentStatus::starting;
  co_return gone;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::stop(std::string id, StopSignal signal) {
  {
    auto lk = detail::hold(mu_);
    if (!lk) co_return std::unexpected(std::move(lk.error()));
    if (!slots_.contains(id)) co_return std::unexpected(SupervisorError::not_found(id));
  }
  // The stop runs to its end on a thread of the blocking pool: a caller that gives up waiting
  // (Ctrl-C) does not cut the escalation short and leave the agent's group half-stopped; it only
  // hurries it to SIGKILL (its cancelled wait asks the job to stop), and waits for it.
  // (Not a runtime task: the supervision task it waits for may hold a runtime thread.)
  auto hurry = std::make_shared<gax_async::Event>();
  auto self = shared_from_this();
  auto job = [self, id, signal, hurry](std::stop_token stop) {
    std::stop_callback hurry_on_stop(stop, [hurry] { hurry->set(); });
    return gax_async::drive_here(self->stop_now(id, signal, hurry));
  };
  auto r = co_await gax_async::spawn_blocking(std::move(job));
  co_return r;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::stop_now(std::string id, StopSignal signal,
                                                                        std::shared_ptr<gax_async::Event> hurry) {
  const bool ended = co_await teardown_running(id, signal, hurry);
  std::optional<std::uint32_t> left;
  {
    std::lock_guard lk(mu_);
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      if (ended) {
        it->second->status = AgentStatus::stopped;
        it->second->pid.reset();
        it->second->started_at.reset();
      } else {
        left = it->second->pid;
      }
    }
  }
  if (!ended)
    co_return std::unexpected(SupervisorError::plain("agent " + id + " did not stop: its process group " +
                                                     (left ? std::to_string(*left) : std::string("?")) +
                                                     " still has running processes"));
  if (auto a = get(id)) co_return *a;
  co_return std::unexpected(SupervisorError::not_found(id));
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::restart(std::string id) {
  auto stopped = co_await stop(id, StopSignal::term);
  (void)stopped;
  co_return co_await start(id);
}

Task<std::expected<bool, SupervisorError>> Supervisor::remove(std::string id) {
  if (auto ok = validate_id(id); !ok) co_return std::unexpected(ok.error());
  auto stopped = co_await stop(id, StopSignal::term);
  // An agent that could not be stopped is not forgotten while it runs.
  if (!stopped && stopped.error().kind != SupervisorError::Kind::not_found) co_return std::unexpected(stopped.error());
  std::unique_ptr<Slot> removed;
  bool was_refused = false;
  {
    auto lk = detail::hold(mu_);
    if (!lk) co_return std::unexpected(std::move(lk.error()));
    auto it = slots_.find(id);
    if (it != slots_.end()) {
      removed = std::move(it->second);
      slots_.erase(it);
    } else {
      // A manifest refused at load: removing it is how its folder goes.
      was_refused = refused_.erase(id) > 0;
    }
  }
  if (!removed && !was_refused) co_return false;
  auto self = shared_from_this();
  auto persist = [self, id](std::stop_token) { return self->persist_removal(id); };
  auto persisted = co_await gax_async::spawn_blocking(std::move(persist));
  if (!persisted) {
    // Keep the agent (stopped) rather than report a failure after it is gone.
    std::lock_guard lk(mu_);
    if (removed) {
      removed->status = AgentStatus::stopped;
      slots_.emplace(id, std::move(removed));
    } else {
      refused_.insert(id);
    }
    co_return std::unexpected(persisted.error());
  }
  co_return true;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::wait_for(std::string id,
                                                                        std::vector<AgentStatus> targets,
                                                                        std::chrono::nanoseconds timeout,
                                                                        std::chrono::nanoseconds poll) {
  const auto& clock = *options_.clock;
  const auto deadline = clock.monotonic_now() + timeout;
  poll = std::max<std::chrono::nanoseconds>(poll, 10ms);
  while (true) {
    std::optional<ManagedAgent> a;
    {
      auto lk = detail::hold(mu_);
      if (!lk) co_return std::unexpected(std::move(lk.error()));
      if (auto it = slots_.find(id); it != slots_.end()) a = snapshot_locked(*it->second);
    }
    if (!a) co_return std::unexpected(SupervisorError::not_found(id));
    if (std::find(targets.begin(), targets.end(), a->status) != targets.end()) co_return *a;
    const auto now = clock.monotonic_now();
    if (now >= deadline) co_return std::unexpected(SupervisorError::timeout(timeout, id, a->status));
    co_await detail::nap(options_.clock, std::min<std::chrono::nanoseconds>(poll, deadline - now));
  }
}

Task<std::expected<Supervisor::InstallResult, SupervisorError>> Supervisor::install_manifest(
    gax_manifest::AgentManifest manifest, HostCapabilities host) {
  // With trusted publishers configured, a bundle must come signed by one of them (as on load).
  const auto trusted = trusted_publisher_keys(*options_.env);
  if (auto ok = check_publisher(manifest, trusted, trusted.has_value()); !ok)
    co_return std::unexpected(SupervisorError::plain(ok.error()));
  auto missing = install_check(manifest, host);
  if (!missing) co_return std::unexpected(missing.error());
  InstallResult result;
  result.missing_optional = std::move(*missing);
  const auto* t = manifest.external();
  const bool record_only = !t || (t->health_url && !(t->command && !t->command->empty()));
  const fs::path agents = agents_dir();
  if (record_only) {
    auto store = [agents, manifest](std::stop_token) { return write_manifest(agents, manifest); };
    auto written = co_await gax_async::spawn_blocking(std::move(store));
    if (!written) co_return std::unexpected(written.error());
    co_return result;
  }
  auto spec = to_agent_spec(manifest, *options_.env);
  if (!spec) co_return std::unexpected(spec.error());
  if (spec->token.empty()) spec->token = mint_agent_token();
  // The installed manifest itself is what is stored, with its token filled in; the upsert checks
  // the agent first and writes it only when every check has passed.
  auto upserted = co_await upsert_with(*spec, manifest);
  if (!upserted) co_return std::unexpected(upserted.error());
  ManagedAgent agent = *upserted;
  if (agent.spec.auto_start) {
    auto started = co_await start(agent.spec.id);
    if (!started) co_return std::unexpected(started.error());
    agent = *started;
  }
  agent.reveal_token = true;
  result.agent = std::move(agent);
  co_return result;
}

std::expected<void, SupervisorError> Supervisor::write_agents_json() {
  AgentsDocument doc;
  {
    auto lk = detail::hold(mu_);
    if (!lk) return std::unexpected(std::move(lk.error()));
    for (const auto& [id, s] : slots_) doc.agents.push_back(s->spec);
  }
  return write_json_atomic(manifest_path_, doc);
}

std::expected<void, SupervisorError> Supervisor::persist_agent(const std::string& id,
                                                               const std::optional<gax_manifest::AgentManifest>& base) {
  auto persist = detail::hold(persist_mu_);
  if (!persist) return std::unexpected(std::move(persist.error()));
  std::optional<AgentSpec> spec;
  {
    auto lk = detail::hold(mu_);
    if (!lk) return std::unexpected(std::move(lk.error()));
    auto it = slots_.find(id);
    if (it != slots_.end()) spec = it->second->spec;
  }
  if (!spec) return write_agents_json();
  // The manifest overrides agents.json when the next process loads: an update acknowledged
  // without it would be undone then, so both are written or the update fails. The order makes a
  // failed rollback harmless too: an agent already stored keeps its old manifest, which wins over
  // agents.json; a new agent's manifest goes first, and its folder is removed if agents.json
  // cannot follow (a removal needs no free space), so no agents.json entry is left to load alone.
  const fs::path dir = agents_dir();
  std::optional<gax_manifest::AgentManifest> stored = base;
  if (!stored) stored = read_stored_manifest(dir, id);
  struct stat st {};
  const bool fresh = ::lstat((dir / id / "manifest.toml").c_str(), &st) != 0;
  auto m = stored ? mirror_spec_into(*stored, *spec) : from_legacy_spec(*spec);
  auto write_mirror = [&]() -> std::expected<void, SupervisorError> {
    if (auto w = write_manifest(dir, m); !w) return std::unexpected(w.error());
    return {};
  };
  if (fresh) {
    if (auto w = write_mirror(); !w) return w;
    return write_agents_json();
  }
  if (auto w = write_agents_json(); !w) return w;
  return write_mirror();
}

std::expected<void, SupervisorError> Supervisor::persist_removal(const std::string& id) {
  auto persist = detail::hold(persist_mu_);
  if (!persist) return std::unexpected(std::move(persist.error()));
  if (auto w = write_agents_json(); !w) return w;
  std::set<std::string> keep;
  {
    auto lk = detail::hold(mu_);
    if (!lk) return std::unexpected(std::move(lk.error()));
    for (const auto& [other, s] : slots_) keep.insert(other);
  }
  if (keep.contains(id)) return {};
  const fs::path folder = agents_dir() / id;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
      supervisor_log()->warn("reaping the removed agent's manifest folder failed dir={} error={}", lossy(folder),
                             ec.message());
  }
  return {};
}

std::expected<void, SupervisorError> Supervisor::persist_with_manifest_scope(const std::optional<std::string>& scope) {
  if (scope) return persist_agent(*scope, std::nullopt);
  auto persist = detail::hold(persist_mu_);
  if (!persist) return std::unexpected(std::move(persist.error()));
  if (auto w = write_agents_json(); !w) return w;
  std::vector<AgentSpec> specs;
  std::set<std::string> ids;
  {
    auto lk = detail::hold(mu_);
    if (!lk) return std::unexpected(std::move(lk.error()));
    for (const auto& [id, s] : slots_) {
      specs.push_back(s->spec);
      ids.insert(id);
    }
    ids.insert(refused_.begin(), refused_.end());
  }
  const fs::path dir = agents_dir();
  std::optional<SupervisorError> first;
  for (const auto& spec : specs) {
    auto stored = read_stored_manifest(dir, spec.id);
    auto m = stored ? mirror_spec_into(*stored, spec) : from_legacy_spec(spec);
    if (auto w = write_manifest(dir, m); !w && !first) first = w.error();
  }
  reap_stale(dir, ids);
  if (first) return std::unexpected(*first);
  return {};
}

Task<void> Supervisor::stop_all() {
  std::vector<std::string> ids;
  {
    // Held by a thread of the parent at a fork: nothing of it can be stopped from this child.
    auto lk = gax_base::lock_unless_inherited(mu_);
    if (!lk.owns_lock()) co_return;
    for (const auto& [id, s] : slots_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto r = co_await stop(id, StopSignal::kill);
    (void)r;
  }
}

}  // namespace gax_supervisor
