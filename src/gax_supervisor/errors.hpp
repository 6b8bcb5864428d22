// The error of every supervisor operation, reported by its display text alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/os_error.hpp"

namespace gax_supervisor {

enum class AgentStatus : std::uint8_t { stopped, starting, running, backoff, errored };

struct SupervisorError {
  enum class Kind : std::uint8_t {
    invalid_id,
    invalid_command,
    invalid_method_allowlist,
    not_found,
    timeout,
    home_unresolved,
    io,
    json,
    message,
    locked,
  };
  Kind kind = Kind::message;
  std::string text;  // the display text

  const std::string& message() const { return text; }

  static SupervisorError invalid_id(std::string_view id);
  static SupervisorError invalid_command(std::string_view reason, std::string_view command);
  static SupervisorError invalid_method_allowlist(const std::vector<std::string>& entries);
  static SupervisorError not_found(std::string_view id);
  static SupervisorError timeout(std::chrono::nanoseconds waited, std::string_view id, AgentStatus last);
  static SupervisorError home_unresolved();
  static SupervisorError io(std::string_view os_text);
  static SupervisorError io(const gax_base::OsError& e) { return io(e.message()); }
  static SupervisorError json(std::string_view reader_text);
  static SupervisorError plain(std::string text);
  static SupervisorError locked(std::string_view lock_path);
};

// "Running", "Backoff", ...
std::string_view display_name(AgentStatus s);

// 30s, 1.5s, 250ms, 1.5µs, 0ns: whole part and up to nine fraction digits, the largest unit
// giving a whole part of at least one.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace gax_supervisor
