#include "gax_supervisor/checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "gax_base/base64.hpp"
#include "gax_base/id.hpp"
#include "gax_peers/types.hpp"

namespace gax_supervisor {

std::expected<void, SupervisorError> validate_id(std::string_view id) {
  if (gax_peers::is_valid_peer_name(id)) return {};
  return std::unexpected(SupervisorError::invalid_id(id));
}

std::expected<void, SupervisorError> validate_command(std::string_view command) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(SupervisorError::invalid_command(reason, command));
  };
  if (command.empty()) return fail("command is empty");
  // The system calls would see only the part before it: checked and run would differ.
  if (command.find('\0') != std::string_view::npos) return fail("command holds a NUL byte");
  if (command.front() != '/') return fail("command must be an absolute path; PATH lookup is not allowed");
  std::size_t start = 0;
  while (start <= command.size()) {
    auto end = command.find('/', start);
    if (end == std::string_view::npos) end = command.size();
    if (command.substr(start, end - start) == "..") return fail("command path must not contain `..` segments");
    start = end + 1;
  }
  for (std::string_view scratch : {"/tmp/", "/private/tmp/", "/var/tmp/", "/dev/shm/"}) {
    if (command.starts_with(scratch))
      return fail("command lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm)");
  }
  struct stat st {};
  if (::stat(std::string(command).c_str(), &st) != 0) return fail("command file does not exist or is not readable");
  if (!S_ISREG(st.st_mode)) return fail("command path is not a regular file");
  if ((st.st_mode & 0111) == 0) return fail("command file has no execute bit set");
  return {};
}

std::expected<std::string, SupervisorError> resolve_interpreter(std::string_view name,
                                                                const std::optional<std::string>& path_env) {
  auto fail = [&](std::string_view reason) { return std::unexpected(SupervisorError::invalid_command(reason, name)); };
  if (name.empty()) return fail("interpreter name is empty");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return fail("interpreter name must be a bare program name, not a path; pass paths via `command`");
  if (name == "." || name.find("..") != std::string_view::npos)
    return fail("interpreter name must not contain `..` segments");
  if (!path_env) return fail("no $PATH set; cannot resolve interpreter");
  std::string_view path = *path_env;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    auto entry = path.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    std::string candidate = std::string(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (auto ok = validate_command(candidate); !ok) return std::unexpected(ok.error());
    return candidate;
  }
  return fail("interpreter not found on $PATH");
}

std::expected<std::string, SupervisorError> resolve_interpreter(std::string_view name, const gax_home::Env& env) {
  return resolve_interpreter(name, env.get("PATH"));
}

std::chrono::nanoseconds restart_backoff(std::uint64_t base, std::uint32_t attempt, std::uint32_t clock_nanos) {
  const std::uint64_t b = base == 0 ? 1 : base;
  std::uint32_t e = attempt == 0 ? 0 : attempt - 1;
  if (e > 16) e = 16;
  std::uint64_t d = 60;
  const std::uint64_t factor = std::uint64_t{1} << e;
  if (b <= std::numeric_limits<std::uint64_t>::max() / factor) d = std::min<std::uint64_t>(b * factor, 60);
  const std::uint64_t jitter_ms = clock_nanos % (125 * d);
  return std::chrono::seconds(d) + std::chrono::milliseconds(jitter_ms);
}

std::string mint_agent_token() {
  std::uint8_t bytes[32];
  auto a = gax_base::uuid_v4_bytes(), b = gax_base::uuid_v4_bytes();
  std::copy(a.begin(), a.end(), bytes);
  std::copy(b.begin(), b.end(), bytes + 16);
  return gax_base::base64url_encode(bytes);
}

int signal_process_tree(pid_t pid, int sig) {
  if (pid > 1) {
    const pid_t group = ::getpgid(pid);
    if (group == pid) return ::kill(-pid, sig);
  }
  return ::kill(pid, sig);
}

bool pid_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

namespace {
std::optional<std::string> proc_read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}
}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = proc_read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

bool group_has_live_members(pid_t group) {
  if (group <= 1) return false;
  // No process at all in the group, zombies included: nothing to look for.
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  // The leader is the usual member still running: one file, not every process on the machine.
  if (auto leader = process_info(group); leader && leader->group == group && leader->running()) return true;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return ::kill(-group, 0) == 0;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto text = proc_read_text("/proc/" + std::string(name) + "/stat");
    if (!text) continue;
    auto info = parse_proc_stat(*text);
    if (info && info->group == group && info->running()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

int signal_group(pid_t group, int sig) {
  if (group <= 1) {
    errno = EINVAL;
    return -1;
  }
  return ::kill(-group, sig);
}

}  // namespace gax_supervisor
