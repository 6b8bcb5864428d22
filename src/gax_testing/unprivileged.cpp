#include "gax_testing/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace gax_testing {

namespace fs = std::filesystem;

namespace {

bool is_root() { return ::geteuid() == 0; }

}  // namespace

void give_to_unprivileged(const fs::path& path) {
  if (!is_root()) return;
  if (::lchown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0)
    throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
}

UnprivilegedDir::UnprivilegedDir() {
  // /tmp, not the temporary folder of the environment: that may sit under a home the
  // unprivileged user cannot reach.
  std::string tmpl = "/tmp/gax unprivileged-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
  give_to_unprivileged(path_);
}

UnprivilegedDir::~UnprivilegedDir() {
  std::error_code ec;
  // A folder the test left unreadable is opened up first so it can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path UnprivilegedDir::mkdir(std::string_view rel) const {
  const fs::path p = path_ / std::string(rel);
  fs::create_directories(p);
  for (fs::path at = p; at != path_ && at.has_relative_path(); at = at.parent_path()) give_to_unprivileged(at);
  return p;
}

fs::path UnprivilegedDir::write(std::string_view rel, std::string_view content) const {
  const fs::path p = path_ / std::string(rel);
  if (p.parent_path() != path_) mkdir(p.parent_path().lexically_relative(path_).string());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  give_to_unprivileged(p);
  return p;
}

std::string as_unprivileged(const std::function<std::string()>& fn) {
  if (!is_root()) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedGid, kUnprivilegedGid, kUnprivilegedGid) != 0 ||
        ::setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) != 0) {
      out = "cannot drop privileges";
    } else if (::geteuid() == 0) {
      out = "still root after dropping privileges";
    } else {
      out = fn();
    }
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the unprivileged child did not exit cleanly (status " + std::to_string(status) + ")" +
           (out.empty() ? "" : ": " + out);
  return out;
}

}  // namespace gax_testing
