#include "gax_supervisor/supervisor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_process/process.hpp"
#include "gax_supervisor/allowlist.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/manifest_store.hpp"
#include "gax_supervisor/private_files.hpp"

extern char** environ;

namespace gax_supervisor {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::shared_ptr<spdlog::logger> supervisor_log() { return gax_base::logger(gax_base::log_target::registry_supervisor); }

std::string lossy(const fs::path& p) { return gax_base::utf8_lossy(p.native()); }

// Host variables a supervised agent may see; everything else of the host (API keys, tokens)
// stays out of the child unless its spec grants it.
bool host_var_passes(std::string_view name) {
  static constexpr std::string_view kPass[] = {"PATH",    "HOME",          "USER",        "LOGNAME", "SHELL",
                                               "LANG",    "LANGUAGE",      "TZ",          "TMPDIR",  "TERM",
                                               "XDG_RUNTIME_DIR", "GAX_HOME", "GAX_DAEMON_URL"};
  if (name.starts_with("LC_")) return true;
  return std::find(std::begin(kPass), std::end(kPass), name) != std::end(kPass);
}

}  // namespace

Task<void> Clock::sleep(std::chrono::nanoseconds d) { co_await gax_async::sleep_for(d); }
std::chrono::steady_clock::time_point Clock::now() { return std::chrono::steady_clock::now(); }
std::int64_t Clock::unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
std::uint32_t Clock::subsecond_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint32_t>(ns % 1'000'000'000);
}
std::shared_ptr<Clock> real_clock() {
  static const auto clock = std::make_shared<Clock>();
  return clock;
}

// ---------------------------------------------------------------------------------------------
// Pid files and logs.

std::optional<fs::path> default_run_dir() {
  auto home = gax_home::root();
  if (!home) return std::nullopt;
  return *home / "run";
}

void write_supervisor_pid_file(const std::optional<fs::path>& run_dir, const std::string& id, pid_t pid,
                               std::int64_t started_at) {
  if (!run_dir) return;
  if (auto d = ensure_private_directory(*run_dir); !d) {
    supervisor_log()->warn(
        "could not create pid-file directory; double-spawn guard degraded for this agent agent={} path={} error={}", id,
        lossy(*run_dir), d.error().message());
    return;
  }
  const fs::path file = *run_dir / (id + ".supervisor.pid");
  // The pid, then what tells this very process apart from a later one given the same pid (its
  // start time after boot) and when it started: a later supervisor adopts it only when they agree.
  auto info = process_info(pid);
  const std::string text = supervisor_pid_record_text(pid, info ? std::optional(info->start_ticks) : std::nullopt, started_at);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    supervisor_log()->warn(
        "could not write pid file; double-spawn guard degraded for this agent agent={} path={} error={}", id,
        lossy(file), std::strerror(errno));
  }
  if (fd >= 0) ::close(fd);
}

namespace {
std::optional<std::string> read_small(const fs::path& p, int& err) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  return out;
}
std::string_view first_line(std::string_view s) { return s.substr(0, std::min(s.find('\n'), s.size())); }
std::string_view trim_ws(std::string_view s) { return gax_base::trim_ascii(s); }
}  // namespace

void clear_supervisor_pid_file(const std::optional<fs::path>& run_dir, const std::string& id, pid_t pid) {
  if (!run_dir) return;
  const fs::path file = *run_dir / (id + ".supervisor.pid");
  int err = 0;
  auto text = read_small(file, err);
  if (!text) return;
  if (trim_ws(first_line(*text)) == std::to_string(pid)) ::unlink(file.c_str());
}

std::optional<SupervisorPidRecord> read_supervisor_pid_record(const fs::path& file) {
  int err = 0;
  auto text = read_small(file, err);
  if (!text) return std::nullopt;
  return parse_supervisor_pid_record(*text);
}

std::optional<pid_t> read_live_pid(const std::string& id, const fs::path& path, bool remove_stale) {
  int err = 0;
  auto text = read_small(path, err);
  if (!text) {
    if (err != ENOENT)
      supervisor_log()->warn("reading agent pid file failed; assuming no external instance agent={} path={} error={}",
                             id, lossy(path), std::strerror(err));
    return std::nullopt;
  }
  std::string_view t = trim_ws(first_line(*text));
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t pid = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    supervisor_log()->warn("agent pid file content unparseable agent={} path={} content={} reaped={}", id, lossy(path),
                           t, remove_stale);
    if (remove_stale) ::unlink(path.c_str());
    return std::nullopt;
  }
  // 0, 1 and negative numbers name process groups or init, never an agent instance.
  if (pid <= 1 || !pid_alive(pid)) {
    supervisor_log()->info("stale agent pid file (process gone) agent={} pid={} path={} reaped={}", id, pid,
                           lossy(path), remove_stale);
    if (remove_stale) ::unlink(path.c_str());
    return std::nullopt;
  }
  return pid;
}

std::optional<std::pair<fs::path, pid_t>> external_agent_pid(const std::optional<fs::path>& run_dir,
                                                             const std::string& id) {
  if (!run_dir) return std::nullopt;
  const fs::path own = *run_dir / (id + ".supervisor.pid");
  if (auto p = read_live_pid(id, own, true)) return std::make_pair(own, *p);
  const fs::path self = *run_dir / (id + ".pid");
  if (auto p = read_live_pid(id, self, false)) return std::make_pair(self, *p);
  return std::nullopt;
}

void reap_empty_logs(const fs::path& logs_dir, const std::string& id) {
  for (const char* stream : {"stdout", "stderr"}) {
    const fs::path file = logs_dir / (id + "." + stream + ".log");
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0 && st.st_size == 0) ::unlink(file.c_str());
  }
}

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
// Log windows.

std::expected<StreamWindow, SupervisorError> read_stream_window_sync(const fs::path& path, std::uint64_t n,
                                                                    std::uint64_t offset) {
  StreamWindow w;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return w;
    return std::unexpected(SupervisorError::io(gax_base::OsError::last()));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(SupervisorError::io(gax_base::OsError::last()));
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  if (len == 0) return w;
  const std::uint64_t cap = std::min(len, kLogScanCeiling);
  std::string buf(cap, '\0');
  std::uint64_t p = len, r = 0;
  while (p > 0 && r < cap) {
    const std::uint64_t k = std::min<std::uint64_t>({p, cap - r, 65536});
    const ssize_t got = ::pread(fd, buf.data() + (cap - r - k), k, static_cast<off_t>(p - k));
    if (got != static_cast<ssize_t>(k)) {
      if (got < 0) return std::unexpected(SupervisorError::io(gax_base::OsError::last()));
      return std::unexpected(SupervisorError::io("failed to fill whole buffer"));
    }
    p -= k;
    r += k;
  }
  if (p > 0)
    supervisor_log()->warn(
        "log tail hit the {}-byte ceiling; older lines were not scanned — use the on-disk file for full history "
        "path={} file_len={} bytes_read={} dropped={}",
        kLogScanCeiling, lossy(path), len, r, len - r);
  const std::string text = gax_base::utf8_lossy(buf);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  if (p > 0 && !lines.empty()) lines.erase(lines.begin());
  w.total = lines.size();
  const std::uint64_t end = offset > w.total ? 0 : w.total - offset;
  const std::uint64_t first = (n > 0 && end >= n) ? end - n : 0;
  w.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(end));
  w.more = first > 0 || p > 0;
  return w;
}

// ---------------------------------------------------------------------------------------------
// The supervisor.

struct Supervisor::Control {
  gax_async::Event stop;
  gax_async::Event done;
};

struct Supervisor::Slot {
  AgentSpec spec;
  AgentStatus status = AgentStatus::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> last_exit_code;
  std::uint32_t restart_count = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int32_t> blocked_by_pid;
  std::shared_ptr<Control> control;
};

Supervisor::Supervisor(fs::path manifest_path, fs::path logs_dir, int lock_fd, SupervisorOptions o)
    : manifest_path_(std::move(manifest_path)), logs_dir_(std::move(logs_dir)), lock_fd_(lock_fd), options_(std::move(o)) {
  run_dir_ = options_.run_dir_set ? options_.run_dir : default_run_dir();
  if (!options_.clock) options_.clock = real_clock();
}

Supervisor::~Supervisor() {
  // Children still running are killed with their groups by their handles; the lock goes with the file.
  for (auto& [id, slot] : slots_) {
    if (slot->control) slot->control->stop.set();
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path Supervisor::agents_dir() const {
  return manifest_path_.has_parent_path() ? manifest_path_.parent_path() / "agents" : fs::path("agents");
}

std::expected<std::shared_ptr<Supervisor>, SupervisorError> Supervisor::with_paths(fs::path manifest_path,
                                                                                   fs::path logs_dir,
                                                                                   SupervisorOptions options) {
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
      supervisor_log()->warn("agents.json entry refused; agent will not be supervised id={} error={}", s.id,
                             ok.error().message());
      refused.insert(s.id);
      continue;
    }
    table.insert_or_assign(s.id, s);
  }
  auto manifests = load_manifest_dir(agents, &refused);
  if (!manifests) return fail(manifests.error());
  // A folder whose manifest was refused keeps its manifest: no agents.json entry is mirrored over it.
  for (const auto& id : refused) table.erase(id);
  std::set<std::string> loaded;
  for (const auto& m : *manifests) {
    loaded.insert(m.agent.id);
    if (m.is_pure_data()) continue;
    const auto* t = m.external();
    if (t->health_url && !(t->command && !t->command->empty())) continue;
    auto spec = to_agent_spec(m);
    if (spec) {
      if (auto ok = check_agent_spec(*spec); !ok) spec = std::unexpected(ok.error());
    }
    if (!spec) {
      supervisor_log()->warn(
          "manifest.toml refused; agent will not be supervised this boot manifest_id={} error={}", m.agent.id,
          spec.error().message());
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
          "failed to mirror legacy AgentSpec to manifest.toml; entry remains in agents.json only id={} error={}", id,
          w.error().message());
  }
  std::shared_ptr<Supervisor> sup(new Supervisor(std::move(manifest_path), std::move(logs_dir), fd, std::move(options)));
  for (auto& [id, spec] : table) {
    auto slot = std::make_unique<Slot>();
    slot->spec = std::move(spec);
    sup->slots_.emplace(id, std::move(slot));
  }
  for (const auto& id : refused) {
    // Only what has a folder in agents/ to keep (a refused agents.json entry has none).
    struct stat st{};
    if (!sup->slots_.contains(id) && ::lstat((agents / id).c_str(), &st) == 0) sup->refused_.insert(id);
  }
  sup->adopt_survivors();
  return sup;
}

std::expected<fs::path, SupervisorError> Supervisor::user_default_manifest_path() {
  auto home = gax_home::root();
  if (!home) return std::unexpected(SupervisorError::home_unresolved());
  return *home / "agents.json";
}

std::expected<std::shared_ptr<Supervisor>, SupervisorError> Supervisor::user_default() {
  auto path = user_default_manifest_path();
  if (!path) return std::unexpected(path.error());
  fs::path logs = path->has_parent_path() ? path->parent_path() / "logs" : fs::path("logs");
  return with_paths(*path, logs);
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
  std::stable_sort(out.begin(), out.end(), [](const ManagedAgent& a, const ManagedAgent& b) { return a.spec.id < b.spec.id; });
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

Task<bool> Supervisor::sleep_or_stop(std::chrono::nanoseconds d, std::shared_ptr<Control> control) {
  if (control->stop.is_set()) co_return false;
  auto finished = co_await gax_async::until(control->stop.wait(), options_.clock->sleep(d));
  co_return finished && !control->stop.is_set();
}

namespace {

struct Spawned {
  gax_process::Child child;
  pid_t pid;
};

std::expected<Spawned, std::string> spawn_child(const AgentSpec& spec, const fs::path& logs_dir,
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
  struct Fds {
    int a, b;
    ~Fds() {
      ::close(a);
      ::close(b);
    }
  } fds{out_fd, err_fd};
  gax_process::Spec ps;
  ps.argv.push_back(spec.command);
  for (const auto& a : spec.args) ps.argv.push_back(a);
  if (spec.cwd) ps.cwd = fs::path(*spec.cwd);
  ps.clear_env = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (host_var_passes(kv.substr(0, eq))) ps.env_set.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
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
  auto& clock = *self->options_.clock;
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
      const bool slept = co_await self->sleep_or_stop(std::chrono::seconds(std::min<std::uint64_t>(secs, 1u << 30)), control);
      if (!slept) co_return;
      continue;
    }
    bool exited = false;
    auto spawned = spawn_child(spec, self->logs_dir_, self->options_.default_env);
    if (!spawned) {
      supervisor_log()->error("spawn failed agent={} command={} error={}", id, spec.command, spawned.error());
      self->record_exit(id, -1);
    } else {
      const pid_t pid = spawned->pid;
      const std::int64_t started = clock.unix_seconds();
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
      const auto run_start = clock.now();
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
      const bool again = spec.restart == RestartPolicy::always || (spec.restart == RestartPolicy::on_failure && code != 0);
      if (!again) {
        self->set_status(id, AgentStatus::stopped, std::nullopt, std::nullopt);
        co_return;
      }
      if (clock.now() - run_start >= 60s) self->reset_restart_count(id);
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
    const bool slept = co_await self->sleep_or_stop(restart_backoff(spec.backoff_secs, n, clock.subsecond_nanos()), control);
    if (!slept) co_return;
  }
}

std::optional<SupervisorPidRecord> surviving_agent(const fs::path& run_dir, const std::string& id) {
  // An agent started by a supervisor that has gone is still this home's agent when the pid file,
  // the process's start time and its process group (it leads its own) all agree: a recycled pid
  // fails the start time, anything else fails the group.
  auto rec = read_supervisor_pid_record(run_dir / (id + ".supervisor.pid"));
  if (!rec || !rec->start_ticks) return std::nullopt;
  auto info = process_info(rec->pid);
  if (!info || !info->running() || info->start_ticks != *rec->start_ticks || info->group != rec->pid)
    return std::nullopt;
  return rec;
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

std::chrono::nanoseconds Supervisor::kill_grace() const { return std::chrono::seconds(std::max(1u, options_.stop_grace_secs)); }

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

Task<void> Supervisor::pause_for_leader(std::shared_ptr<Control> control, std::shared_ptr<Clock> clock) {
  if (control && !control->done.is_set()) {
    // The supervision task reaps the leader as soon as it exits: no need to sit out the poll.
    auto polled = co_await gax_async::until(control->done.wait(), clock->sleep(200ms));
    (void)polled;
  } else {
    co_await clock->sleep(200ms);
  }
}

Task<bool> Supervisor::teardown_running(std::string id, StopSignal signal,
                                        std::shared_ptr<gax_async::Event> hurry) {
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

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::upsert(AgentSpec spec) {
  auto r = co_await upsert_with(std::move(spec), std::nullopt);
  co_return r;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::upsert_with(AgentSpec spec,
                                                                            std::optional<gax_manifest::AgentManifest> base) {
  if (auto ok = check_agent_spec(spec); !ok) co_return std::unexpected(ok.error());
  std::optional<AgentSpec> previous;
  ManagedAgent result;
  bool minted = false;
  {
    std::lock_guard lk(mu_);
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
  struct stat before{};
  const bool had_folder = ::lstat(agent_dir.c_str(), &before) == 0;
  const bool had_manifest = ::lstat((agent_dir / "manifest.toml").c_str(), &before) == 0;
  auto persist = [self, id, base] { return self->persist_agent(id, base); };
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
    auto undo = [self, id, agent_dir, had_folder, had_manifest] {
      std::error_code ec;
      if (!had_folder) {
        fs::remove_all(agent_dir, ec);
      } else if (!had_manifest) {
        fs::remove(agent_dir / "manifest.toml", ec);
      }
      std::lock_guard persist_lock(self->persist_mu_);
      return self->write_agents_json();
    };
    auto undone = co_await gax_async::spawn_blocking(std::move(undo));
    if (!undone)
      supervisor_log()->warn("restoring agents.json after a failed update failed id={} error={}", id,
                             undone.error().message());
    co_return std::unexpected(persisted.error());
  }
  result.reveal_token = minted;
  co_return result;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::start(std::string id) {
  if (auto ok = validate_id(id); !ok) co_return std::unexpected(ok.error());
  AgentSpec spec;
  {
    std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
    if (!slots_.contains(id)) co_return std::unexpected(SupervisorError::not_found(id));
  }
  // The stop runs to its end on a thread of the blocking pool: a caller that gives up waiting
  // (Ctrl-C) does not cut the escalation short and leave the agent's group half-stopped; it only
  // hurries it to SIGKILL, so that it is over well before a process on its way out has gone.
  // (Not a runtime task: the supervision task it waits for may hold a runtime thread.)
  auto hurry = std::make_shared<gax_async::Event>();
  struct HurryIfAbandoned {
    std::shared_ptr<gax_async::Event> hurry;
    bool waited = false;
    ~HurryIfAbandoned() {
      if (!waited) hurry->set();
    }
  } guard{hurry};
  auto self = shared_from_this();
  auto job = [self, id, signal, hurry] { return gax_async::drive_here(self->stop_now(id, signal, hurry)); };
  auto r = co_await gax_async::spawn_blocking(std::move(job));
  guard.waited = true;
  co_return r;
}

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::stop_now(
    std::string id, StopSignal signal, std::shared_ptr<gax_async::Event> hurry) {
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
    std::lock_guard lk(mu_);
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
  auto persist = [self, id] { return self->persist_removal(id); };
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

Task<std::expected<ManagedAgent, SupervisorError>> Supervisor::wait_for(std::string id, std::vector<AgentStatus> targets,
                                                                        std::chrono::nanoseconds timeout,
                                                                        std::chrono::nanoseconds poll) {
  auto& clock = *options_.clock;
  const auto deadline = clock.now() + timeout;
  poll = std::max<std::chrono::nanoseconds>(poll, 10ms);
  while (true) {
    auto a = get(id);
    if (!a) co_return std::unexpected(SupervisorError::not_found(id));
    if (std::find(targets.begin(), targets.end(), a->status) != targets.end()) co_return *a;
    const auto now = clock.now();
    if (now >= deadline) co_return std::unexpected(SupervisorError::timeout(timeout, id, a->status));
    co_await clock.sleep(std::min<std::chrono::nanoseconds>(poll, deadline - now));
  }
}

Task<std::expected<Supervisor::InstallResult, SupervisorError>> Supervisor::install_manifest(
    gax_manifest::AgentManifest manifest, HostCapabilities host) {
  // With trusted publishers configured, a bundle must come signed by one of them (as on load).
  const auto trusted = trusted_publisher_keys();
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
    auto store = [agents, manifest]() { return write_manifest(agents, manifest); };
    auto written = co_await gax_async::spawn_blocking(std::move(store));
    if (!written) co_return std::unexpected(written.error());
    co_return result;
  }
  auto spec = to_agent_spec(manifest);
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

Task<std::expected<LogTail, SupervisorError>> Supervisor::read_log(std::string id, std::optional<std::uint64_t> n,
                                                                   std::optional<std::string> stream,
                                                                   std::optional<std::uint64_t> offset) {
  if (auto ok = validate_id(id); !ok) co_return std::unexpected(ok.error());
  const fs::path out_path = logs_dir_ / (id + ".stdout.log");
  const fs::path err_path = logs_dir_ / (id + ".stderr.log");
  const std::uint64_t count = n.value_or(100), skip = offset.value_or(0);
  const bool want_out = stream != std::optional<std::string>("stderr");
  const bool want_err = stream != std::optional<std::string>("stdout");
  auto read = [](fs::path p, std::uint64_t c, std::uint64_t o) -> Task<std::expected<StreamWindow, SupervisorError>> {
    try {
      auto job = [p, c, o] { return read_stream_window_sync(p, c, o); };
      auto w = co_await gax_async::spawn_blocking(std::move(job));
      co_return w;
    } catch (const std::exception&) {
      co_return std::unexpected(SupervisorError::io("background task failed"));
    }
  };
  StreamWindow out, err;
  if (want_out) {
    auto w = co_await read(out_path, count, skip);
    if (!w) co_return std::unexpected(w.error());
    out = std::move(*w);
  }
  if (want_err) {
    auto w = co_await read(err_path, count, skip);
    if (!w) co_return std::unexpected(w.error());
    err = std::move(*w);
  }
  LogTail t;
  t.lines = out.lines;
  t.lines.insert(t.lines.end(), err.lines.begin(), err.lines.end());
  t.stdout_lines = std::move(out.lines);
  t.stderr_lines = std::move(err.lines);
  t.stdout_total = out.total;
  t.stderr_total = err.total;
  t.stdout_path = lossy(out_path);
  t.stderr_path = lossy(err_path);
  t.more = out.more || err.more;
  co_return t;
}

std::expected<void, SupervisorError> Supervisor::write_agents_json() {
  AgentsDocument doc;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : slots_) doc.agents.push_back(s->spec);
  }
  return write_json_atomic(manifest_path_, doc);
}

std::expected<void, SupervisorError> Supervisor::persist_agent(const std::string& id,
                                                               const std::optional<gax_manifest::AgentManifest>& base) {
  std::lock_guard persist(persist_mu_);
  std::optional<AgentSpec> spec;
  {
    std::lock_guard lk(mu_);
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
  struct stat st{};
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
  std::lock_guard persist(persist_mu_);
  if (auto w = write_agents_json(); !w) return w;
  std::set<std::string> keep;
  {
    std::lock_guard lk(mu_);
    for (const auto& [other, s] : slots_) keep.insert(other);
  }
  if (keep.contains(id)) return {};
  const fs::path folder = agents_dir() / id;
  struct stat st{};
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
  std::lock_guard persist(persist_mu_);
  if (auto w = write_agents_json(); !w) return w;
  std::vector<AgentSpec> specs;
  std::set<std::string> ids;
  {
    std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : slots_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto r = co_await stop(id, StopSignal::kill);
    (void)r;
  }
}

}  // namespace gax_supervisor
