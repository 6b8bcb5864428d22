#include "gax_supervisor/records.hpp"

#include <algorithm>
#include <charconv>

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

using gax_json::field;
using gax_supervisor::AgentsDocument;
using gax_supervisor::AgentSpec;
using gax_supervisor::AgentStatus;

GAX_JSON_ENUM(AgentStatus, "AgentStatus", (AgentStatus::stopped, "stopped"), (AgentStatus::starting, "starting"),
              (AgentStatus::running, "running"), (AgentStatus::backoff, "backoff"), (AgentStatus::errored, "errored"))
GAX_JSON_RECORD(AgentSpec, "AgentSpec", field("work_context", &AgentSpec::work_context), field("id", &AgentSpec::id),
                field("name", &AgentSpec::name), field("command", &AgentSpec::command),
                field("args", &AgentSpec::args).defaulted(), field("cwd", &AgentSpec::cwd).write_null(),
                field("env", &AgentSpec::env).defaulted(), field("restart", &AgentSpec::restart).defaulted(),
                field("max_restarts", &AgentSpec::max_restarts).defaulted(),
                field("backoff_secs", &AgentSpec::backoff_secs).defaulted(),
                field("auto_start", &AgentSpec::auto_start).defaulted(), field("token", &AgentSpec::token).defaulted(),
                field("method_allowlist", &AgentSpec::method_allowlist),
                field("capabilities", &AgentSpec::capabilities).defaulted())
GAX_JSON_RECORD(AgentsDocument, "Manifest", field("agents", &AgentsDocument::agents).defaulted())
GAX_JSON_RECORD(gax_supervisor::AgentHealth, "AgentHealth", field("id", &gax_supervisor::AgentHealth::id),
                field("command", &gax_supervisor::AgentHealth::command), field("ok", &gax_supervisor::AgentHealth::ok),
                field("reason", &gax_supervisor::AgentHealth::reason))
GAX_JSON_RECORD(gax_supervisor::LogTail, "LogTail", field("lines", &gax_supervisor::LogTail::lines),
                field("stdout", &gax_supervisor::LogTail::stdout_lines),
                field("stderr", &gax_supervisor::LogTail::stderr_lines),
                field("stdout_total", &gax_supervisor::LogTail::stdout_total),
                field("stderr_total", &gax_supervisor::LogTail::stderr_total),
                field("stdout_path", &gax_supervisor::LogTail::stdout_path),
                field("stderr_path", &gax_supervisor::LogTail::stderr_path),
                field("more", &gax_supervisor::LogTail::more))

namespace gax_supervisor {
namespace {

template <class T>
void opt_num(gax_json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (!v) {
    w.null();
  } else if constexpr (std::is_signed_v<T>) {
    w.i64(*v);
  } else {
    w.u64(*v);
  }
}

void write_agent(gax_json::Writer& w, const ManagedAgent& a) {
  w.begin_object();
  if (a.reveal_token) {
    gax_json::Codec<AgentSpec>::write_members(w, a.spec);
  } else {
    // The agent definition's members with the token replaced by whether one is set.
    const auto& s = a.spec;
    if (s.work_context) {
      w.key("work_context");
      gax_json::Codec<gax_context::WorkContext>::write(w, *s.work_context);
    }
    w.key("id");
    w.string(s.id);
    w.key("name");
    w.string(s.name);
    w.key("command");
    w.string(s.command);
    w.key("args");
    gax_json::Codec<std::vector<std::string>>::write(w, s.args);
    w.key("cwd");
    if (s.cwd) {
      w.string(*s.cwd);
    } else {
      w.null();
    }
    w.key("env");
    gax_json::Codec<std::map<std::string, std::string>>::write(w, s.env);
    w.key("restart");
    gax_json::Codec<RestartPolicy>::write(w, s.restart);
    w.key("max_restarts");
    w.u64(s.max_restarts);
    w.key("backoff_secs");
    w.u64(s.backoff_secs);
    w.key("auto_start");
    w.boolean(s.auto_start);
    w.key("token_set");
    w.boolean(!s.token.empty());
    if (s.method_allowlist) {
      w.key("method_allowlist");
      gax_json::Codec<std::vector<std::string>>::write(w, *s.method_allowlist);
    }
    w.key("capabilities");
    gax_json::Codec<std::vector<std::string>>::write(w, s.capabilities);
  }
  w.key("status");
  gax_json::Codec<AgentStatus>::write(w, a.status);
  opt_num(w, "pid", a.pid);
  opt_num(w, "last_exit_code", a.last_exit_code);
  w.key("restart_count");
  w.u64(a.restart_count);
  opt_num(w, "started_at", a.started_at);
  if (a.blocked_by_pid) {
    w.key("blocked_by_pid");
    w.i64(*a.blocked_by_pid);
  }
  w.end_object();
}

}  // namespace

std::string to_json(const ManagedAgent& a) {
  std::string out;
  gax_json::Writer w(out);
  write_agent(w, a);
  return out;
}

std::string to_json(const std::vector<ManagedAgent>& list) {
  std::string out;
  gax_json::Writer w(out);
  w.begin_array();
  for (const auto& a : list) write_agent(w, a);
  w.end_array();
  return out;
}

std::string to_json(const AgentHealth& h) { return gax_json::to_string(h); }

std::string to_json(const std::vector<AgentHealth>& list) { return gax_json::to_string(list); }

std::string to_json(const LogTail& t) { return gax_json::to_string(t); }

std::string to_pretty_json(const AgentsDocument& doc) { return gax_json::pretty(gax_json::to_string(doc)); }

std::expected<AgentsDocument, gax_json::Error> agents_document_from_json(std::string_view text) {
  return gax_json::from_str<AgentsDocument>(text);
}

std::expected<AgentSpec, gax_json::Error> agent_spec_from_json(std::string_view text) {
  return gax_json::from_str<AgentSpec>(text);
}

ManagedAgent never_started(AgentSpec spec) {
  ManagedAgent a;
  a.spec = std::move(spec);
  return a;
}

namespace {
std::string_view record_line(std::string_view s) { return s.substr(0, std::min(s.find('\n'), s.size())); }
std::string_view record_trim(std::string_view s) { return gax_base::trim_ascii(s, " \t\r\n"); }
template <class T>
bool whole_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view text) {
  // The command name in field 2 may hold spaces and parentheses: fields are counted from its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(close + 1);
  ProcessInfo info;
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    const std::string_view tok = rest.substr(i, j - i);
    if (field == 3) {
      info.state = tok.front();
    } else if (field == 5) {
      if (!whole_number(tok, info.group)) return std::nullopt;
    } else if (field == 22) {
      if (!whole_number(tok, info.start_ticks)) return std::nullopt;
      return info;
    }
    i = j;
  }
  return std::nullopt;
}

std::optional<SupervisorPidRecord> parse_supervisor_pid_record(std::string_view text) {
  SupervisorPidRecord r;
  const std::string_view head = record_line(text);
  if (!whole_number(record_trim(head), r.pid) || r.pid <= 1) return std::nullopt;
  const std::string_view second = record_trim(record_line(text.substr(std::min(text.size(), head.size() + 1))));
  const auto space = second.find(' ');
  if (space == std::string_view::npos) return r;
  std::uint64_t ticks = 0;
  std::int64_t at = 0;
  if (whole_number(second.substr(0, space), ticks) && whole_number(second.substr(space + 1), at)) {
    r.start_ticks = ticks;
    r.started_at = at;
  }
  return r;
}

std::string supervisor_pid_record_text(std::int32_t pid, std::optional<std::uint64_t> start_ticks,
                                       std::int64_t started_at) {
  std::string text = std::to_string(pid) + "\n";
  if (start_ticks) text += std::to_string(*start_ticks) + " " + std::to_string(started_at) + "\n";
  return text;
}

}  // namespace gax_supervisor
