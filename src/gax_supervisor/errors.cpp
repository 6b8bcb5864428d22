#include "gax_supervisor/errors.hpp"
#include "gax_base/unicode.hpp"

namespace gax_supervisor {

std::string_view display_name(AgentStatus s) {
  switch (s) {
    case AgentStatus::stopped: return "Stopped";
    case AgentStatus::starting: return "Starting";
    case AgentStatus::running: return "Running";
    case AgentStatus::backoff: return "Backoff";
    case AgentStatus::errored: return "Errored";
  }
  return "Stopped";
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    if (u.digits > 0 && ns % u.size != 0) {
      std::string frac = std::to_string(ns % u.size);
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

SupervisorError SupervisorError::invalid_id(std::string_view id) {
  return {Kind::invalid_id, "invalid agent id (must be non-empty, alphanumeric + `-_.`): " +
                                gax_base::debug_quoted(gax_base::excerpt(id))};
}
SupervisorError SupervisorError::invalid_command(std::string_view reason, std::string_view command) {
  return {Kind::invalid_command, "invalid agent command: " + std::string(reason) + " ('" + std::string(command) + "')"};
}
SupervisorError SupervisorError::invalid_method_allowlist(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  return {Kind::invalid_method_allowlist,
          "invalid method_allowlist entries (not agent-usable daemon methods): " + joined};
}
SupervisorError SupervisorError::not_found(std::string_view id) {
  return {Kind::not_found, "agent " + gax_base::excerpt(id) + " not found"};
}
SupervisorError SupervisorError::timeout(std::chrono::nanoseconds waited, std::string_view id, AgentStatus last) {
  return {Kind::timeout, "timed out after " + format_duration(waited) + " waiting for agent " + std::string(id) +
                             " to reach a target status (last status: " + std::string(display_name(last)) + ")"};
}
SupervisorError SupervisorError::home_unresolved() {
  return {Kind::home_unresolved, "could not resolve home directory"};
}
SupervisorError SupervisorError::io(std::string_view os_text) {
  return {Kind::io, "supervisor I/O error: " + std::string(os_text)};
}
SupervisorError SupervisorError::json(std::string_view reader_text) {
  return {Kind::json, "supervisor JSON error: " + std::string(reader_text)};
}
SupervisorError SupervisorError::plain(std::string text) { return {Kind::message, std::move(text)}; }
SupervisorError SupervisorError::locked(std::string_view lock_path) {
  return {Kind::locked, "another supervisor already owns this manifest (lock file: " + std::string(lock_path) +
                            "). Refusing to spawn duplicates."};
}

}  // namespace gax_supervisor
