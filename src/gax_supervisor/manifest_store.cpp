#include "gax_supervisor/manifest_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gax_base/file_env.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/unicode.hpp"
#include "gax_manifest/signature.hpp"
#include "gax_supervisor/checks.hpp"
#include "gax_supervisor/install.hpp"
#include "gax_supervisor/internal/allowlist.hpp"
#include "gax_supervisor/internal/private_files.hpp"

namespace gax_supervisor {
namespace fs = std::filesystem;
using gax_manifest::AgentManifest;
using gax_manifest::ExternalProcessTransport;

namespace {
std::shared_ptr<spdlog::logger> manifest_log() { return gax_base::logger(gax_base::log_target::registry_manifest); }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<std::set<std::string>> trusted_publisher_keys(const gax_home::Env& env) {
  const auto value = env.get("GAX_TRUSTED_PUBLISHER_KEYS");
  if (!value) return std::nullopt;
  const char* v = value->c_str();
  std::set<std::string> out;
  std::string cur;
  for (const char* p = v;; ++p) {
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\n' || *p == '\t') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<void, std::string> check_publisher(const AgentManifest& m,
                                                 const std::optional<std::set<std::string>>& trusted,
                                                 bool require_publisher) {
  if (!m.publisher) {
    if (require_publisher)
      return std::unexpected(
          gax_manifest::BundleError{gax_manifest::BundleError::Kind::missing_publisher, ""}.message());
    return {};
  }
  auto ok = gax_manifest::verify_signature(m);
  if (!ok && m.external() && !m.external()->token.empty()) {
    // The bearer token is minted by this host at install, after the publisher signed.
    AgentManifest unminted = m;
    std::get<ExternalProcessTransport>(unminted.transport).token.clear();
    if (gax_manifest::verify_signature(unminted)) ok = {};
  }
  if (!ok) return std::unexpected(ok.error().message());
  if (trusted && !trusted->contains(*m.publisher->key_id))
    return std::unexpected("publisher key " + *m.publisher->key_id + " is not among the trusted publisher keys");
  return {};
}

std::expected<fs::path, SupervisorError> write_manifest(const fs::path& agents_dir, const AgentManifest& m) {
  if (auto ok = validate_id(m.agent.id); !ok) return std::unexpected(ok.error());
  // The agent's folder is made 0700 when missing; a link in its place is refused, not followed.
  const fs::path target = agents_dir / m.agent.id / "manifest.toml";
  auto text = m.to_toml_string();
  if (!text) return std::unexpected(SupervisorError::plain("serialize manifest: " + text.error().message()));
  if (auto w = write_private_document(target, *text); !w) return std::unexpected(SupervisorError::io(w.error()));
  return target;
}

std::optional<AgentManifest> read_stored_manifest(const fs::path& agents_dir, const std::string& id) {
  if (!validate_id(id)) return std::nullopt;
  auto text = read_private_document(agents_dir / id / "manifest.toml");
  if (!text || !*text) return std::nullopt;
  auto m = AgentManifest::from_toml_str(**text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::expected<std::vector<AgentManifest>, SupervisorError> load_manifest_dir(const fs::path& agents_dir,
                                                                             const gax_home::Env& env,
                                                                             std::set<std::string>* refused) {
  std::vector<AgentManifest> out;
  struct stat st {};
  if (::stat(agents_dir.c_str(), &st) != 0) return out;
  std::error_code ec;
  fs::directory_iterator it(agents_dir, ec);
  if (ec) return std::unexpected(SupervisorError::io(gax_base::OsError::from_errno(ec.value())));
  const auto trusted = trusted_publisher_keys(env);
  const auto host = HostCapabilities::daemon_default(std::string(kHostVersion));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SupervisorError::io(gax_base::OsError::from_errno(ec.value())));
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    auto refuse = [&](std::string_view what, const std::string& error) {
      manifest_log()->warn("manifest refused: {} dir={} error={}", what, dir.string(), gax_base::excerpt(error));
      if (refused) refused->insert(name);
    };
    struct stat ls {};
    if (::lstat(dir.c_str(), &ls) != 0) continue;
    // A link is never followed: it could lead anywhere, and a later write would go there too.
    if (S_ISLNK(ls.st_mode)) {
      refuse("a symbolic link in the agents folder", "not followed");
      continue;
    }
    if (!S_ISDIR(ls.st_mode)) continue;
    const fs::path file = dir / "manifest.toml";
    // The read checks the folder and the file and changes neither.
    auto text = gax_base::FileEnv::real()->read_private_file(file);
    if (!text) {
      refuse("its folder or file is not owner-private", text.error().message());
      continue;
    }
    if (!*text) continue;
    auto m = AgentManifest::from_toml_str(**text);
    if (!m) {
      refuse("malformed manifest.toml", m.error().message());
      continue;
    }
    if (m->agent.id != name) {
      refuse("its agent id is not its folder's name", "agent id `" + m->agent.id + "`");
      continue;
    }
    if (auto pub = check_publisher(*m, trusted, trusted.has_value()); !pub) {
      refuse("publisher check failed", pub.error());
      continue;
    }
    // The host check of an install too: a bundle this host cannot serve is not loaded either.
    if (auto fits = install_check(*m, host); !fits) {
      refuse("the host check failed", fits.error().message());
      continue;
    }
    out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentManifest& a, const AgentManifest& b) { return a.agent.id < b.agent.id; });
  return out;
}

std::vector<std::string> reap_stale(const fs::path& agents_dir, const std::set<std::string>& keep) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(agents_dir, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (!is_dir(dir) || keep.contains(name) || !is_regular(dir / "manifest.toml")) continue;
    std::error_code rm;
    fs::remove_all(dir, rm);
    if (rm) {
      manifest_log()->warn("reaping stale manifest dir failed dir={} error={}", dir.string(), rm.message());
      continue;
    }
    removed.push_back(name);
  }
  return removed;
}

std::expected<AgentSpec, SupervisorError> to_agent_spec(const AgentManifest& m, const gax_home::Env& env) {
  const std::string& id = m.agent.id;
  const auto* t = m.external();
  if (!t)
    return std::unexpected(SupervisorError::plain(
        "agent `" + id +
        "` is a pure_data bundle; supervisor cannot spawn it. Pure-data agents are loaded by the runtime in a later "
        "phase."));
  const bool has_command = t->command && !t->command->empty();
  const bool has_interpreter = t->interpreter && !t->interpreter->empty();
  if (has_command && has_interpreter)
    return std::unexpected(SupervisorError::plain(
        "agent `" + id +
        "` sets both `command` and `interpreter`; set either `command` (absolute) or `interpreter` (PATH-resolved), "
        "not both"));
  if (!has_command && !has_interpreter)
    return std::unexpected(SupervisorError::plain(
        "agent `" + id +
        "` has transport.kind=external_process but no `command` or `interpreter`; health_url-only entries are tracked "
        "but not spawned by the supervisor in this phase."));
  std::string command;
  if (has_command) {
    command = *t->command;
  } else {
    auto resolved = resolve_interpreter(*t->interpreter, env);
    if (!resolved) return std::unexpected(resolved.error());
    command = *resolved;
  }
  auto allow = t->method_allowlist;
  if (auto bad = normalize_method_allowlist(allow))
    return std::unexpected(SupervisorError::invalid_method_allowlist(*bad));
  AgentSpec s;
  s.work_context = t->work_context;
  s.id = id;
  s.name = m.agent.name;
  s.command = std::move(command);
  s.args = t->args;
  s.cwd = t->cwd;
  s.env = t->env;
  s.restart = t->restart;
  s.max_restarts = t->max_restarts;
  s.backoff_secs = t->backoff_secs;
  s.auto_start = t->auto_start;
  s.token = t->token;
  s.method_allowlist = std::move(allow);
  s.capabilities = t->capabilities;
  return s;
}

namespace {
void copy_spec_fields(ExternalProcessTransport& t, const AgentSpec& spec) {
  t.work_context = spec.work_context;
  t.args = spec.args;
  t.cwd = spec.cwd;
  t.env = spec.env;
  t.restart = spec.restart;
  t.max_restarts = spec.max_restarts;
  t.backoff_secs = spec.backoff_secs;
  t.auto_start = spec.auto_start;
  t.token = spec.token;
  t.method_allowlist = spec.method_allowlist;
  t.capabilities = spec.capabilities;
}
}  // namespace

AgentManifest from_legacy_spec(const AgentSpec& spec) {
  AgentManifest m;
  m.agent.id = spec.id;
  m.agent.name = spec.name;
  ExternalProcessTransport t;
  t.command = spec.command;
  copy_spec_fields(t, spec);
  m.transport = std::move(t);
  return m;
}

AgentManifest mirror_spec_into(const AgentManifest& stored, const AgentSpec& spec) {
  if (!stored.external()) return from_legacy_spec(spec);
  AgentManifest m = stored;
  m.agent.id = spec.id;
  m.agent.name = spec.name;
  auto& t = std::get<ExternalProcessTransport>(m.transport);
  // An interpreter-named agent keeps its interpreter: the command is its resolution here.
  const bool by_interpreter = t.interpreter && !t.interpreter->empty() && !(t.command && !t.command->empty());
  if (!by_interpreter) t.command = spec.command;
  copy_spec_fields(t, spec);
  if (m.publisher && !check_publisher(m, std::nullopt, false)) {
    manifest_log()->warn(
        "agent spec changed after its publisher signed the manifest; the publisher section is dropped id={}", spec.id);
    m.publisher.reset();
  }
  return m;
}

}  // namespace gax_supervisor
