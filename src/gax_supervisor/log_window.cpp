// Log windows: the newest lines of an agent's stdout and stderr logs, counted back from the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gax_async/coro.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/private_file.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/internal/supervisor_parts.hpp"
#include "gax_supervisor/supervisor.hpp"

namespace gax_supervisor {
namespace fs = std::filesystem;
using detail::lossy;
using detail::supervisor_log;

std::expected<StreamWindow, SupervisorError> read_stream_window_sync(const fs::path& path, std::uint64_t n,
                                                                     std::uint64_t offset) {
  StreamWindow w;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return w;
    return std::unexpected(SupervisorError::io(gax_base::OsError::last()));
  }
  const gax_base::File closer(fd);
  struct stat st {};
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
      auto job = [p, c, o](std::stop_token) { return read_stream_window_sync(p, c, o); };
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

}  // namespace gax_supervisor
