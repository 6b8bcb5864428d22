#include "gax_local/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "gax_base/log_format.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/runtime.hpp"
#include "gax_async/thread.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/services.hpp"
#include "gax_local/admission.hpp"
#include "gax_local/readers.hpp"

namespace gax_local {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> pool_log() { return gax_base::logger(gax_base::log_target::inference); }

SysError sys_error(int e) { return {e, std::strerror(e)}; }

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<pid_t> parse_pid(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ----- Launch -----------------------------------------------------------------------------------

std::expected<std::uint16_t, LocalError> alloc_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(LocalError::port("could not allocate a local port: " + std::string(std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(LocalError::port("could not allocate a local port: " + std::string(std::strerror(e))));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(LocalError::port("could not read allocated port: " + std::string(std::strerror(e))));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<fs::path> log_path(const std::optional<fs::path>& home, std::uint16_t port, std::string_view stream) {
  if (!home) return std::nullopt;
  return *home / "logs" / ("vllm-mlx-" + std::to_string(port) + "." + std::string(stream) + ".log");
}

std::optional<std::string> reasoning_parser(std::string_view hint) {
  const auto h = gax_base::ascii_lower(hint);
  if (h.find("qwen") != std::string::npos) return "qwen3";
  if (h.find("gemma") != std::string::npos) return "gemma4";
  if (h.find("glm") != std::string::npos) return "glm4";
  if (h.find("deepseek") != std::string::npos) return "deepseek_r1";
  if (h.find("gpt") != std::string::npos && h.find("oss") != std::string::npos) return "gpt_oss";
  return std::nullopt;
}

std::vector<std::string> server_argv(const ServerLaunch& l) {
  std::vector<std::string> argv = {
      l.executable.string(), "serve", l.runtime_model, "--port", std::to_string(l.port), "--enable-auto-tool-choice",
      "--tool-call-parser",  "auto"};
  if (auto p = reasoning_parser(l.family_hint)) {
    argv.emplace_back("--reasoning-parser");
    argv.push_back(*p);
  }
  return argv;
}

namespace {

int open_log(const std::optional<fs::path>& path) {
  if (!path) return -1;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return -1;
  return ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::map<std::string, std::string> server_environment(const gax_home::Env& env) {
  static constexpr std::string_view kAllowed[] = {"PATH",
                                                  "HOME",
                                                  "USER",
                                                  "LOGNAME",
                                                  "SHELL",
                                                  "TMPDIR",
                                                  "TZ",
                                                  "LANG",
                                                  "LANGUAGE",
                                                  "XDG_CACHE_HOME",
                                                  "HF_HOME",
                                                  "HF_TOKEN",
                                                  "HUGGING_FACE_HUB_TOKEN",
                                                  "HF_ENDPOINT",
                                                  "HF_HUB_OFFLINE",
                                                  "HTTP_PROXY",
                                                  "HTTPS_PROXY",
                                                  "NO_PROXY",
                                                  "ALL_PROXY",
                                                  "http_proxy",
                                                  "https_proxy",
                                                  "no_proxy",
                                                  "all_proxy",
                                                  "SSL_CERT_FILE",
                                                  "SSL_CERT_DIR",
                                                  "REQUESTS_CA_BUNDLE"};
  std::map<std::string, std::string> out;
  for (auto& [name, value] : env.entries()) {
    const bool locale = name.starts_with("LC_");
    if (locale || std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed))
      out.insert_or_assign(name, value);
  }
  return out;
}

std::expected<gax_process::Child, LocalError> spawn_server(const ServerLaunch& l) {
  int out = open_log(log_path(l.home, l.port, "stdout"));
  int err = open_log(log_path(l.home, l.port, "stderr"));
  if (out < 0 || err < 0) {
    // Both streams go to the null device when either log cannot be opened.
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    out = err = -1;
  }
  gax_process::Spec spec;
  spec.argv = server_argv(l);
  spec.clear_env = true;
  spec.env_set = l.env;
  spec.env_set["HF_HUB_CACHE"] = l.hub_dir.string();
  if (l.disable_xet) spec.env_set["HF_HUB_DISABLE_XET"] = "1";
  spec.group = gax_process::Spec::Group::new_process_group;
  spec.in = gax_process::Spec::Stdio::null;
  if (out >= 0) {
    spec.out = spec.err = gax_process::Spec::Stdio::fd;
    spec.out_fd = out;
    spec.err_fd = err;
  } else {
    spec.out = spec.err = gax_process::Spec::Stdio::null;
  }
  spec.kill_on_drop = true;
  std::expected<gax_process::Child, std::string> child = std::unexpected(std::string());
  const auto clock = l.clock ? l.clock : gax_base::system_clock();
  // A freshly installed executable can still be busy being written: a few short retries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    child = gax_process::spawn(spec);
    if (child || child.error().find("Text file busy") == std::string::npos || attempt == 19) break;
    (void)clock->sleep_for(std::chrono::milliseconds(10));
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (!child) return std::unexpected(LocalError::spawn(std::move(child.error())));
  return std::move(*child);
}

// ----- Lifeline ---------------------------------------------------------------------------------

Lifeline::~Lifeline() {
  // Closing the input fires the watcher: it kills the whole group, itself included. Dropped
  // without a kill of its own, the watcher is reaped by gax_process once it has exited.
  watcher_.close_stdin();
}

std::expected<bool, SysError> Lifeline::try_reap() {
  if (reaped_) return true;
  if (!watcher_.try_wait()) return false;
  reaped_ = true;
  return true;
}

std::unique_ptr<Lifeline> spawn_lifeline(pid_t pgid) {
  gax_process::Spec spec;
  spec.argv = {"/bin/sh", "-c", "trap '' HUP INT TERM; read -r line; kill -s KILL 0"};
  // The shell needs nothing of this process's environment (its secrets least of all).
  spec.clear_env = true;
  spec.group = gax_process::Spec::Group::join;
  spec.join_group = pgid;
  spec.in = gax_process::Spec::Stdio::pipe;
  spec.out = spec.err = gax_process::Spec::Stdio::null;
  spec.kill_on_drop = false;
  auto watcher = gax_process::spawn(spec);
  if (!watcher) {
    if (watcher.error() != std::strerror(EPERM))
      pool_log()->warn(
          "cannot attach a lifeline to the vllm-mlx process group; it will outlive this process unless "
          "teardown runs process_group_id={} error={}",
          pgid, watcher.error());
    return nullptr;
  }
  return std::make_unique<Lifeline>(std::move(*watcher));
}

// ----- Progress ---------------------------------------------------------------------------------

std::optional<std::uint64_t> dir_bytes(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::uint64_t total = 0;
  int listed = 0;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    const auto current = stack.back();
    stack.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (st.type() == fs::file_type::regular) {
        const auto size = it->file_size(sec);
        if (!sec) total = sat_add(total, size);
      } else if (st.type() == fs::file_type::directory && listed < 2) {
        stack.push_back(it->path());
      }
    }
    ++listed;
  }
  return total;
}

std::optional<std::uint64_t> progress_mark(const std::optional<fs::path>& log, const fs::path& repo_dir) {
  if (log) {
    std::error_code ec;
    const auto size = fs::file_size(*log, ec);
    if (!ec) {
      if (auto d = dir_bytes(repo_dir)) return sat_add(size, *d);
      return size;
    }
  }
  return dir_bytes(repo_dir);
}

// ----- /proc ------------------------------------------------------------------------------------

std::optional<std::string> linux_stat_field(std::string_view text, std::size_t n) {
  const auto close = text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = gax_base::split_white_space(text.substr(close + 2));
  if (fields.size() <= n) return std::nullopt;
  return std::string(fields[n]);
}

std::optional<std::string> process_started(pid_t pid) {
  auto boot = read_small("/proc/sys/kernel/random/boot_id");
  auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !stat) return std::nullopt;
  auto start = linux_stat_field(*stat, 19);
  if (!start) return std::nullopt;
  return std::string(gax_base::trim_white_space(*boot)) + ":" + *start;
}

std::expected<std::vector<pid_t>, SysError> process_group_members(pid_t pgid) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::unexpected(SysError{ec.value(), ec.message()});
  std::vector<pid_t> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto pid = parse_pid(it->path().filename().string());
    if (!pid) continue;
    auto stat = read_small(it->path() / "stat");
    if (!stat) continue;
    auto field = linux_stat_field(*stat, 2);
    if (!field) continue;
    auto group = parse_pid(*field);
    if (group && *group == pgid) out.push_back(*pid);
  }
  return out;
}

std::optional<std::uint64_t> process_rss_bytes(pid_t pid) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1) return std::nullopt;
  auto statm = read_small("/proc/" + std::to_string(pid) + "/statm");
  if (!statm) return std::nullopt;
  const auto fields = gax_base::split_white_space(*statm);
  if (fields.size() < 2) return std::nullopt;
  auto pages = parse_count(fields[1]);
  if (!pages) return std::nullopt;
  const auto p = static_cast<std::uint64_t>(page);
  return *pages > UINT64_MAX / p ? UINT64_MAX : *pages * p;
}

// ----- ManagedServer ----------------------------------------------------------------------------

ManagedServer::ManagedServer(gax_process::Child leader, std::unique_ptr<Lifeline> lifeline,
                             std::optional<fs::path> record, std::uint16_t port, std::shared_ptr<gax_base::Clock> clock)
    : clock_(clock ? std::move(clock) : gax_base::system_clock()),
      leader_(std::make_unique<gax_process::Child>(std::move(leader))),
      lifeline_(std::move(lifeline)),
      record_(std::move(record)),
      port_(port) {
  last_used = clock_->monotonic_now();
  const pid_t pid = leader_->pid();
  if (pid > 0) pgid_ = pid;
}

ManagedServer::ManagedServer(ManagedServer&&) noexcept = default;
ManagedServer& ManagedServer::operator=(ManagedServer&&) noexcept = default;
ManagedServer::~ManagedServer() = default;

std::string ManagedServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::expected<bool, SysError> ManagedServer::is_alive() {
  if (!leader_exited_ && !leader_->try_wait()) return true;
  leader_exited_ = true;
  return process_group_is_alive();
}

std::expected<bool, SysError> ManagedServer::requires_endpoint_health_for_reuse() {
  if (!pgid_) return false;
  if (!leader_exited_ && !leader_->try_wait()) return false;
  leader_exited_ = true;
  return true;
}

std::expected<bool, SysError> ManagedServer::process_group_is_alive() {
  if (!pgid_) return false;
  if (!lifeline_ || lifeline_->reaped()) {
    if (::kill(-*pgid_, 0) == 0) return true;
    if (errno == EPERM) return true;
    if (errno == ESRCH) return false;
    return std::unexpected(sys_error(errno));
  }
  auto members = process_group_members(*pgid_);
  if (!members) return std::unexpected(members.error());
  bool watcher = false, other = false;
  for (pid_t p : *members) {
    if (p == lifeline_->pid())
      watcher = true;
    else
      other = true;
  }
  if (!watcher) return std::unexpected(SysError{0, "process group listing omitted the unreaped lifeline watcher"});
  return other;
}

std::expected<void, SysError> ManagedServer::start_kill_all() {
  if (pgid_) {
    if (::killpg(*pgid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(sys_error(errno));
    return {};
  }
  leader_->signal_group(SIGKILL);
  return {};
}

std::expected<bool, SysError> ManagedServer::fully_exited() {
  if (!leader_exited_) {
    if (!leader_->try_wait()) return false;
    leader_exited_ = true;
  }
  auto alive = process_group_is_alive();
  if (!alive) return std::unexpected(alive.error());
  if (*alive) return false;
  if (record_) {
    std::error_code ec;
    fs::remove(*record_, ec);
    record_.reset();
  }
  if (!lifeline_) return true;
  auto reaped = lifeline_->try_reap();
  if (!reaped) return std::unexpected(reaped.error());
  if (*reaped) {
    lifeline_.reset();
    return true;
  }
  if (::kill(lifeline_->pid(), SIGKILL) != 0) return std::unexpected(sys_error(errno));
  const auto deadline = clock_->monotonic_now() + std::chrono::milliseconds(100);
  for (;;) {
    auto r = lifeline_->try_reap();
    if (!r) return std::unexpected(r.error());
    if (*r) {
      lifeline_.reset();
      return true;
    }
    if (clock_->monotonic_now() >= deadline) return false;
    (void)clock_->sleep_for(std::chrono::milliseconds(1));
  }
}

gax_async::Task<bool> ManagedServer::stop() {
  if (!start_kill_all()) co_return false;
  if (!leader_exited_) {
    (void)co_await leader_->wait();
    leader_exited_ = true;
  }
  const auto deadline = clock_->monotonic_now() + std::chrono::seconds(5);
  for (;;) {
    auto gone = fully_exited();
    if (!gone) co_return false;
    if (*gone) co_return true;
    if (clock_->monotonic_now() >= deadline) co_return false;
    const auto wake = clock_->monotonic_now() + std::chrono::milliseconds(5);
    (void)co_await gax_async::sleep_until(*clock_, wake, gax_async::CancellationToken());
  }
}

std::optional<std::uint64_t> ManagedServer::rss_bytes() {
  if (!pgid_) return std::nullopt;
  auto members = process_group_members(*pgid_);
  if (!members || members->empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (pid_t p : *members) {
    auto r = process_rss_bytes(p);
    if (!r) return std::nullopt;
    total = sat_add(total, *r);
  }
  return total;
}

// ----- Records ----------------------------------------------------------------------------------

namespace {

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string opt_text(const std::optional<std::string>& s) { return s ? json_text(*s) : "null"; }

}  // namespace

std::optional<fs::path> record_server_process(const fs::path& dir, std::string_view model, std::uint16_t port,
                                              pid_t pgid, const Lifeline* lifeline, gax_base::FileEnv* files) {
  const pid_t own = ::getpid();
  auto owner_started = process_started(own);
  if (own < 0 || !owner_started) return std::nullopt;
  auto leader_started = process_started(pgid);
  std::optional<pid_t> watcher;
  std::optional<std::string> watcher_started;
  if (lifeline) {
    watcher = lifeline->pid();
    watcher_started = process_started(lifeline->pid());
  }
  if (!leader_started && !watcher_started) return std::nullopt;
  const auto path = dir / (std::to_string(pgid) + ".json");
  const std::string text = "{\"owner_pid\":" + std::to_string(own) + ",\"owner_started\":" + json_text(*owner_started) +
                           ",\"process_group_id\":" + std::to_string(pgid) +
                           ",\"leader_started\":" + opt_text(leader_started) +
                           ",\"watcher_pid\":" + (watcher ? std::to_string(*watcher) : std::string("null")) +
                           ",\"watcher_started\":" + opt_text(watcher_started) + ",\"model_id\":" + json_text(model) +
                           ",\"port\":" + std::to_string(port) + "}";
  auto& env = files != nullptr ? *files : *gax_base::FileEnv::real();
  if (auto w = env.replace(path, text); !w) {
    pool_log()->warn("cannot record the vllm-mlx process group for later reclamation path={} error={}", path.string(),
                     w.error().message());
    return std::nullopt;
  }
  return path;
}

// ----- Reaper -----------------------------------------------------------------------------------

namespace {

struct PendingServer {
  ManagedServer server;
  bool kill_sent = false;
};
struct PendingTeardown {
  std::string model;
  std::string allocation_id;
  std::vector<PendingServer> servers;
  std::shared_ptr<AdmissionCoordinator> coordinator;
};

// One per process: its thread, lock and condition variable are the process's that made it. A forked
// child makes its own on first use and never touches its parent's (whose thread is not there, whose
// lock that thread may have held and whose condition variable it may have been waiting on).
struct ReaperChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PendingTeardown> queue;
  bool running = false;
  std::uint64_t generation = gax_base::fork_generation();
};

void push_pending_teardown(std::vector<PendingTeardown>& pending, PendingTeardown t) {
  for (auto& p : pending)
    if (p.allocation_id == t.allocation_id && p.coordinator == t.coordinator) {
      for (auto& s : t.servers) p.servers.push_back(std::move(s));
      return;
    }
  pending.push_back(std::move(t));
}

void reaper_loop(ReaperChannel& ch) {
  std::vector<PendingTeardown> pending;
  auto delay = std::chrono::milliseconds(25);
  for (;;) {
    {
      std::unique_lock lk(ch.mu);
      if (pending.empty())
        ch.cv.wait(lk, [&] { return !ch.queue.empty(); });
      else
        ch.cv.wait_for(lk, delay, [&] { return !ch.queue.empty(); });
      while (!ch.queue.empty()) {
        push_pending_teardown(pending, std::move(ch.queue.front()));
        ch.queue.pop_front();
      }
    }
    bool progress = false;
    for (std::size_t i = 0; i < pending.size();) {
      auto& entry = pending[i];
      for (std::size_t j = 0; j < entry.servers.size();) {
        auto& ps = entry.servers[j];
        auto gone = ps.server.fully_exited();
        if (!gone) {
          pool_log()->warn("cannot confirm local process teardown; retaining quarantine for retry model={} error={}",
                           entry.model, gax_base::excerpt(gone.error().text));
          ++j;
        } else if (*gone) {
          std::swap(entry.servers[j], entry.servers.back());
          entry.servers.pop_back();
          progress = true;
        } else {
          if (!ps.kill_sent) {
            if (auto k = ps.server.start_kill_all(); k)
              ps.kill_sent = true;
            else
              pool_log()->warn("cannot signal local process teardown; retaining quarantine model={} error={}",
                               entry.model, gax_base::excerpt(k.error().text));
          }
          ++j;
        }
      }
      if (entry.servers.empty()) {
        auto done = std::move(entry);
        std::swap(pending[i], pending.back());
        pending.pop_back();
        try {
          done.coordinator->finish_teardown_allocation(done.model, done.allocation_id);
        } catch (const gax_base::HeldAcrossFork& e) {
          // A coordinator this child inherited with its books held: the mark stays (as every
          // other call on it fails), and this thread goes on.
          pool_log()->warn("cannot clear a local process teardown mark model={} error={}", done.model, e.what());
        }
        progress = true;
      } else {
        ++i;
      }
    }
    delay = progress ? std::chrono::milliseconds(25) : std::min(delay * 2, std::chrono::milliseconds(250));
  }
}

ReaperChannel* start_reaper() {
  auto* c = new ReaperChannel;
  try {
    auto t = gax_async::start_named_thread("gax-local-process-reaper", [c] { reaper_loop(*c); });
    t.detach();
    c->running = true;
  } catch (const std::system_error&) {
    c->running = false;
  }
  return c;
}

// This process's channel, made on first use. Channels are never destroyed (their thread runs for the
// process); a parent's, which its child replaces, is left as it is there.
ReaperChannel* reaper() {
  static gax_base::ForkSafeMutex& mu = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  static ReaperChannel* current = nullptr;
  std::lock_guard lk(mu);
  if (!current || current->generation != gax_base::fork_generation()) current = start_reaper();
  return current;
}

}  // namespace

void enqueue_teardown(const std::string& model, ManagedServer server,
                      std::shared_ptr<AdmissionCoordinator> coordinator) {
  const std::string allocation = gax_inference::vllm_process_allocation_id(model);
  try {
    coordinator->mark_teardown_pending_allocation_with_charge(model, allocation, 0);
  } catch (const gax_base::HeldAcrossFork& e) {
    // A coordinator this child inherited with its books held (a pool dropped there hands its servers
    // here): nothing can be booked, so the server is dropped, which ends its group if it is this
    // process's and leaves it alone if it is the parent's.
    pool_log()->warn("cannot mark a local process teardown model={} error={}", model, e.what());
    return;
  }
  auto* ch = reaper();
  if (!ch->running) {
    // No reaper: tear down here, then clear the mark, so the model is not refused for the rest of
    // the process.
    (void)server.start_kill_all();
    const auto clock = server.clock();
    const auto deadline = clock->monotonic_now() + std::chrono::seconds(5);
    for (;;) {
      auto gone = server.fully_exited();
      if ((gone && *gone) || clock->monotonic_now() >= deadline) break;
      (void)clock->sleep_for(std::chrono::milliseconds(5));
    }
    coordinator->finish_teardown_allocation(model, allocation);
    return;
  }
  PendingTeardown t{model, allocation, {}, std::move(coordinator)};
  t.servers.push_back(PendingServer{std::move(server), false});
  {
    std::lock_guard lk(ch->mu);
    ch->queue.push_back(std::move(t));
  }
  ch->cv.notify_one();
}

}  // namespace gax_local
