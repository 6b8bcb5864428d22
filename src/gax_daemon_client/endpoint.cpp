/*
 * Works out from the environment where the daemon is and which token to present to it. The token
 * functions build on one another: default_dir picks a directory, read and read_host add a file
 * name, and read_at does the checked read. A read ends as a trimmed string, an empty optional when
 * the open yields no file, or an error. The only mutable state here is the atomic deadline
 * override.
 */
#include "gax_daemon_client/internal/endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "gax_base/regular_file.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_home/home.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace daemon = gax_proto::daemon;

std::string daemon_ws_url(const gax_home::Env& env) {
  auto v = env.get("GAX_DAEMON_URL");
  // A value that is not valid UTF-8 is ignored silently, as if the variable were unset.
  if (v && text::valid_utf8(*v)) return *v;
  return std::string(daemon::kDefaultDaemonUrl);
}

namespace {
// Any negative value means no override, so 0 is a real deadline of 0 ms.
std::atomic<std::int64_t> g_connect_ms{-1};
}  // namespace

std::chrono::milliseconds connect_deadline() {
  auto v = g_connect_ms.load();
  if (v < 0) return std::chrono::milliseconds(daemon::kConnectDeadlineMs);
  return std::chrono::milliseconds(v);
}

void set_connect_deadline_for_testing(std::optional<std::chrono::milliseconds> d) {
  g_connect_ms = d ? d->count() : -1;
}

namespace auth_token {
namespace {

// Demanding a leading slash keeps the token directory independent of the working directory:
// "/run/u" passes, "run/u" does not. The empty test must come first, since front() on an empty
// string is undefined.
bool usable_base(const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; }

gax_base::OsError os_error(int err, const std::filesystem::path& path) {
  return gax_base::OsError::from_errno(err).with_prefix(path.string() + ": ");
}

}  // namespace

// The first usable base wins, and nothing checks that the directory exists. With no override,
// XDG_RUNTIME_DIR "run" and HOME "/home/u", the relative value is skipped and the result lies
// under /home/u/.config.
std::expected<std::filesystem::path, gax_base::OsError> default_dir(const gax_home::Env& env) {
  const std::string id(daemon::kTokenDirName);
  if (auto home = gax_home::override_root(env)) return *home / id;
  if (auto xdg = env.get("XDG_RUNTIME_DIR"); usable_base(xdg)) return std::filesystem::path(*xdg) / id;
  if (auto home = env.get("HOME"); usable_base(home)) return std::filesystem::path(*home) / ".config" / id;
  return std::unexpected(gax_base::OsError::invalid_input(
      "no HOME / XDG_RUNTIME_DIR / LOCALAPPDATA — can't resolve auth-token directory"));
}

TokenRead read_at(const std::filesystem::path& path) {
  // Without blocking (a FIFO planted under the token's name must not hang
  // the connection) and without following a final symbolic link.
  auto file = gax_base::open_regular_file(path, /*follow_links=*/false);
  if (!file) {
    const gax_base::OsError& e = file.error();
    // Must precede the general errno branch, which would otherwise report a symbolic link as a
    // plain system error.
    if (e.is_os(ELOOP))
      return std::unexpected(gax_base::OsError::permission_denied(
          "refusing to follow a symbolic link to the token file: " + path.string()));
    if (e.kind == gax_base::OsErrorKind::os) return std::unexpected(os_error(e.os_errno, path));
    return std::unexpected(gax_base::OsError::invalid_input("token file is not a regular file: " + path.string()));
  }
  if (!*file) return std::optional<std::string>{};
  // The cap is 1,048,576 bytes.
  auto read = gax_base::read_regular_bytes(**file, path, gax_base::RegularFileRead{.max_bytes = 1u << 20});
  if (!read) {
    if (read.error().kind == gax_base::OsErrorKind::os) return std::unexpected(os_error(read.error().os_errno, path));
    return std::unexpected(gax_base::OsError::invalid_input("token file too large: " + path.string()));
  }
  const std::string& content = *read;
  if (!text::valid_utf8(content))
    return std::unexpected(gax_base::OsError::invalid_input("stream did not contain valid UTF-8"));
  // A file of only whitespace gives a present but empty string, not an empty optional.
  return std::optional<std::string>(std::string(text::trim(content)));
}

TokenRead read(const gax_home::Env& env) {
  auto dir = default_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return read_at(*dir / std::string(daemon::kClientTokenFile));
}

TokenRead read_host(const gax_home::Env& env) {
  auto dir = default_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return read_at(*dir / std::string(daemon::kHostTokenFile));
}

// A non-blank variable wins without touching the disk, so it works even where default_dir would
// fail. A blank or invalid one falls back to the client token file.
TokenRead read_for_client(const gax_home::Env& env) {
  if (auto v = env.get("GAX_AUTH_TOKEN"); v && text::valid_utf8(*v)) {
    auto t = text::trim(*v);
    if (!t.empty()) return std::optional<std::string>(std::string(t));
  }
  return read(env);
}

std::string with_missing_host_token_remediation(const std::string& message, const gax_home::Env& env) {
  // The match is on message text, so this phrase must stay in step with whatever produces the
  // error.
  if (message.find("this operation requires the host-management role") == std::string::npos) return message;
  auto dir = default_dir(env);
  // An unresolved directory does not fail the call; its reason takes the place of the path.
  std::string where = dir ? (*dir / std::string(daemon::kHostTokenFile)).string()
                          : "<unresolved host-token path: " + dir.error().message() + ">";
  return message + ". The local host-management credential was not found at " + where +
         "; restart the local GAX host to recreate it. Daemons started with authentication disabled do not require "
         "this credential";
}

}  // namespace auth_token
}  // namespace gax_daemon_client
