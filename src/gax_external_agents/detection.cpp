#include "gax_external_agents/detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include "gax_async/coro.hpp"
#include "gax_async/fanout.hpp"
#include "gax_base/unicode.hpp"
#include "gax_external_agents/health.hpp"
#include "gax_home/env.hpp"
#include "gax_process/process.hpp"
#include "gax_services/services.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_external_agents::detection {

namespace fs = std::filesystem;
using types::AdapterId;

namespace {

std::string detection_errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

const char* program_of(AdapterId id) {
  switch (id) {
    case AdapterId::claude_code: return "claude";
    case AdapterId::codex: return "codex";
    case AdapterId::gemini: return "gemini";
    case AdapterId::mini_swe_agent: return "mini-swe-agent";
  }
  return "";
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct ProbeOutcome {
  enum class Kind { version, no_version, failure } kind = Kind::no_version;
  std::string text;
};

gax_async::Task<ProbeOutcome> probe(Host host, AdapterId id, std::string candidate) {
  gax_process::Spec spec;
  // Run as found: a link reaches its target while the program still sees the name it was found by.
  spec.argv.push_back(candidate);
  spec.argv.push_back(id == AdapterId::mini_swe_agent ? "--help" : "--version");
  spec.clear_env = true;
  spec.env_set = child_environment(*host.env);
  if (id == AdapterId::mini_swe_agent) {
    // The banner carries the version; the user's own configuration stays untouched.
    spec.env_set.erase("MSWEA_SILENT_STARTUP");
    spec.env_set.insert_or_assign("MSWEA_GLOBAL_CONFIG_DIR", (host.temp_dir / "gax-mini-swe-agent-probe").string());
  }
  spec.in = gax_process::Spec::Stdio::null;
  spec.err = gax_process::Spec::Stdio::null;
  spec.output_limit = 1 << 20;
  auto out = co_await host.processes->run(std::move(spec), std::chrono::seconds(2), std::chrono::milliseconds(200));
  if (!out) co_return ProbeOutcome{ProbeOutcome::Kind::failure, "cannot execute: " + out.error()};
  if (out->timed_out) co_return ProbeOutcome{};
  if (out->status.signal == SIGKILL) {
    co_return ProbeOutcome{ProbeOutcome::Kind::failure,
                           "killed by signal 9 \u2014 binary was killed at exec; on macOS this is usually Gatekeeper "
                           "quarantine (check `xattr -l <path>` for com.apple.quarantine)"};
  }
  if (out->status.code != 0 || !gax_base::is_valid_utf8(out->out)) co_return ProbeOutcome{};
  const auto trimmed = gax_base::trim_white_space(out->out);
  if (trimmed.empty()) co_return ProbeOutcome{};
  co_return ProbeOutcome{ProbeOutcome::Kind::version, std::string(trimmed)};
}

types::AuthKind probe_auth(const Host& host, AdapterId id, const fs::path& home) {
  switch (id) {
    case AdapterId::claude_code: return adapters::claude_code::probe_auth(home);
    case AdapterId::codex: return adapters::codex::probe_auth(home);
    case AdapterId::gemini: return adapters::gemini::probe_auth(home);
    case AdapterId::mini_swe_agent: return adapters::mini_swe_agent::probe_auth(*host.env, home);
  }
  return types::AuthKind::unknown;
}

}  // namespace

std::vector<std::string> production_scratch_prefixes() { return {"/tmp/", "/private/tmp/", "/var/tmp/", "/dev/shm/"}; }

std::string pin_env_var(std::string_view wire_id) {
  std::string name(wire_id);
  std::replace(name.begin(), name.end(), '-', '_');
  return "GAX_" + gax_base::to_upper(name) + "_BIN";
}

std::optional<std::string> pinned_binary(const gax_home::Env& env, std::string_view wire_id) {
  auto v = env.get(pin_env_var(wire_id));
  if (!v || !gax_base::is_valid_utf8(*v)) return std::nullopt;
  const auto t = gax_base::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> resolve_candidates(std::string_view binary, std::string_view path_text,
                                            const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  std::string_view rest = path_text;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = (fs::path(std::string(dir)) / std::string(binary)).string();
      const std::string shown = gax_base::utf8_lossy(candidate);
      const bool scratch =
          std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return shown.starts_with(p); });
      struct stat st {};
      if (!scratch && ::lstat(candidate.c_str(), &st) == 0) {
        std::error_code ec;
        auto canon = fs::canonical(candidate, ec);
        const std::string identity = ec ? candidate : canon.string();
        if (std::find(seen.begin(), seen.end(), identity) == seen.end()) {
          seen.push_back(identity);
          out.push_back(candidate);
        }
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> precheck_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0) {
      return "dangling symlink \u2014 the target no longer exists (" + detection_errno_text(e) +
             "); an app bundle it pointed into was probably moved or updated";
    }
    return "cannot stat: " + detection_errno_text(e);
  }
  if (S_ISREG(st.st_mode)) {
    if ((st.st_mode & 0111) != 0) return std::nullopt;
    return std::string("file is not executable (no +x bit)");
  }
  return std::string("not a regular file");
}

std::optional<std::string> first_versionish_token(std::string_view text) {
  for (auto tok : gax_base::split_white_space(text)) {
    if (tok.empty() || tok.front() < '0' || tok.front() > '9') continue;
    while (!tok.empty() && !(ascii_alnum(tok.back()) || tok.back() == '-' || tok.back() == '.')) tok.remove_suffix(1);
    return std::string(tok);
  }
  return std::nullopt;
}

std::optional<std::string> mini_swe_agent_version(std::string_view text) {
  auto toks = gax_base::split_white_space(text);
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].size() != 7 || gax_base::ascii_lower(toks[i]) != "version") continue;
    if (i + 1 >= toks.size()) return std::nullopt;
    std::string_view v = toks[i + 1];
    while (!v.empty() && !ascii_alnum(v.front())) v.remove_prefix(1);
    while (!v.empty() && !ascii_alnum(v.back())) v.remove_suffix(1);
    if (!v.empty() && v.front() >= '0' && v.front() <= '9') return std::string(v);
  }
  return std::nullopt;
}

gax_async::Task<std::optional<types::ExternalAgentSpec>> detect_one(Host host, AdapterId id, std::string path_text,
                                                                    fs::path home, std::vector<std::string> prefixes) {
  const std::string wire(types::wire_id(id));
  std::vector<std::string> candidates;
  std::string pin_note;
  if (auto pinned = pinned_binary(*host.env, wire)) {
    candidates.push_back(*pinned);
    pin_note = " (pinned by $" + pin_env_var(wire) + ")";
  } else {
    candidates = resolve_candidates(program_of(id), path_text, prefixes);
  }
  if (candidates.empty()) co_return std::nullopt;

  std::optional<std::pair<std::string, std::optional<std::string>>> success;
  std::optional<std::string> no_version;
  std::optional<std::pair<std::string, std::string>> failure;
  for (const auto& c : candidates) {
    if (auto reason = precheck_reason(c)) {
      if (!failure) failure.emplace(c, *reason + pin_note);
      continue;
    }
    auto outcome = co_await probe(host, id, c);
    if (outcome.kind == ProbeOutcome::Kind::version) {
      success.emplace(c, id == AdapterId::mini_swe_agent ? mini_swe_agent_version(outcome.text)
                                                         : first_versionish_token(outcome.text));
      break;
    }
    if (outcome.kind == ProbeOutcome::Kind::failure) {
      if (!failure) failure.emplace(c, outcome.text + pin_note);
    } else if (!no_version) {
      no_version = c;
    }
  }

  types::ExternalAgentSpec spec;
  spec.id = wire;
  spec.display_name = std::string(types::display_name(id));
  spec.capabilities = types::capabilities_of(id);
  spec.auth_kind = probe_auth(host, id, home);
  spec.detected_at = host.now_secs();
  if (success) {
    spec.binary_path = success->first;
    spec.version = success->second;
  } else if (no_version) {
    spec.binary_path = *no_version;
  } else {
    const std::string shown = gax_base::utf8_lossy(failure->first);
    const std::string text = failure->second + " at " + shown;
    const auto checked = host.now_secs();
    spec.binary_path = failure->first;
    spec.execution = types::ExecutableStatus{false, text, checked};
    health::ExternalAgentHealth h;
    h.id = wire;
    h.status = health::HealthStatus::not_executable;
    h.details = boost::json::object{{"binary_path", shown}};
    h.reason = text;
    h.checked_at = checked;
    spec.health = std::move(h);
  }
  co_return spec;
}

namespace {
gax_async::Task<void> detect_slot(Host host, AdapterId id, std::string path_text, fs::path home,
                                  std::vector<std::string> prefixes,
                                  std::shared_ptr<std::vector<std::optional<types::ExternalAgentSpec>>> found,
                                  std::size_t i) {
  auto spec = co_await detect_one(host, id, std::move(path_text), std::move(home), std::move(prefixes));
  (*found)[i] = std::move(spec);
}
}  // namespace

gax_async::Task<std::vector<types::ExternalAgentSpec>> detect_with_paths(Host host, std::string path_text,
                                                                         fs::path home) {
  static constexpr AdapterId kRows[] = {AdapterId::claude_code, AdapterId::codex, AdapterId::gemini,
                                        AdapterId::mini_swe_agent};
  auto found = std::make_shared<std::vector<std::optional<types::ExternalAgentSpec>>>(4);
  auto prefixes = production_scratch_prefixes();
  // A plain lambda hands its copies to the coroutine's own parameters.
  auto job = [host, found, path_text, home, prefixes](std::size_t i) {
    return detect_slot(host, kRows[i], path_text, home, prefixes, found, i);
  };
  auto errors = co_await gax_async::run_bounded_jobs(4, 4, job);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<types::ExternalAgentSpec> out;
  for (auto& f : *found)
    if (f) out.push_back(std::move(*f));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  co_return out;
}

gax_async::Task<std::vector<types::ExternalAgentSpec>> detect(Host host) {
  std::string path;
  if (auto p = host.env->get("PATH"); p && gax_base::is_valid_utf8(*p)) path = *p;
  auto home = host.home_dir().value_or(fs::path("/"));
  co_return co_await detect_with_paths(host, std::move(path), std::move(home));
}

}  // namespace gax_external_agents::detection

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
