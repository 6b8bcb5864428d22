// Pid files: the supervisor's record of the agent it started (run/<id>.supervisor.pid), the pid
// file an agent writes itself (run/<id>.pid), and the empty logs a run leaves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/internal/private_files.hpp"
#include "gax_supervisor/internal/supervisor_parts.hpp"
#include "gax_supervisor/supervisor.hpp"

namespace gax_supervisor {
namespace fs = std::filesystem;
using detail::lossy;
using detail::supervisor_log;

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
  const std::string text =
      supervisor_pid_record_text(pid, info ? std::optional(info->start_ticks) : std::nullopt, started_at);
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
                           gax_base::excerpt(t), remove_stale);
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
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size == 0) ::unlink(file.c_str());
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

}  // namespace gax_supervisor
