// The supervisor's records: the stored agent spec, the agent as reported (spec plus run state),
// its static health, a log window and the legacy agents.json document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gax_context/work_context.hpp"
#include "gax_json/json.hpp"
#include "gax_manifest/manifest.hpp"
#include "gax_supervisor/errors.hpp"

namespace gax_supervisor {

using RestartPolicy = gax_manifest::RestartPolicy;

struct AgentSpec {
  std::optional<gax_context::WorkContext> work_context;
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  RestartPolicy restart = RestartPolicy::on_failure;
  std::uint32_t max_restarts = 10;
  std::uint64_t backoff_secs = 5;
  bool auto_start = false;
  std::string token;  // bearer token handed to the child; empty: none yet
  std::optional<std::vector<std::string>> method_allowlist;
  std::vector<std::string> capabilities;
  bool operator==(const AgentSpec&) const = default;
};

struct ManagedAgent {
  AgentSpec spec;
  AgentStatus status = AgentStatus::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> last_exit_code;
  std::uint32_t restart_count = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int32_t> blocked_by_pid;
  // The token is written only where it was just created (an upsert that minted it, an install);
  // everywhere else the record says only whether one is set.
  bool reveal_token = false;
};

struct AgentHealth {
  std::string id;
  std::string command;
  bool ok = false;
  std::optional<std::string> reason;
};

struct LogTail {
  std::vector<std::string> lines;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::uint64_t stdout_total = 0;
  std::uint64_t stderr_total = 0;
  std::string stdout_path;
  std::string stderr_path;
  bool more = false;
};

// agents.json
struct AgentsDocument {
  std::vector<AgentSpec> agents;
};

// Compact JSON of the reported records.
std::string to_json(const ManagedAgent& a);
std::string to_json(const std::vector<ManagedAgent>& list);
std::string to_json(const AgentHealth& h);
std::string to_json(const std::vector<AgentHealth>& list);
std::string to_json(const LogTail& t);

// agents.json text: two-space indentation, ": " between key and value, no final newline.
std::string to_pretty_json(const AgentsDocument& doc);
std::expected<AgentsDocument, gax_json::Error> agents_document_from_json(std::string_view text);
std::expected<AgentSpec, gax_json::Error> agent_spec_from_json(std::string_view text);

// A spec never started: stopped, no run state.
ManagedAgent never_started(AgentSpec spec);

// What /proc/<pid>/stat says of a process: its state letter, its process group and its start time
// (clock ticks after boot, which tell a process apart from a later one given the same pid).
struct ProcessInfo {
  char state = '?';
  std::int32_t group = 0;
  std::uint64_t start_ticks = 0;
  bool running() const { return state != 'Z' && state != 'X' && state != 'x'; }
};
std::optional<ProcessInfo> parse_proc_stat(std::string_view text);

// run/<id>.supervisor.pid: the pid (> 1) on the first line, then the process's start ticks and
// start time (Unix seconds) when recorded.
struct SupervisorPidRecord {
  std::int32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
  std::optional<std::int64_t> started_at;
};
std::optional<SupervisorPidRecord> parse_supervisor_pid_record(std::string_view text);
std::string supervisor_pid_record_text(std::int32_t pid, std::optional<std::uint64_t> start_ticks,
                                       std::int64_t started_at);

}  // namespace gax_supervisor

GAX_JSON_DECLARE(gax_supervisor::AgentStatus)
GAX_JSON_DECLARE(gax_supervisor::AgentSpec)
GAX_JSON_DECLARE(gax_supervisor::AgentsDocument)
GAX_JSON_DECLARE(gax_supervisor::AgentHealth)
GAX_JSON_DECLARE(gax_supervisor::LogTail)
