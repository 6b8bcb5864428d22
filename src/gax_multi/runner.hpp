// The one way coordination code runs an agent, and the error it reports.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "gax_async/runtime.hpp"
#include "gax_multi/types.hpp"

namespace gax_multi {

// The coordination error. Only the agent-failure case exists so far; the
// patterns add theirs when they are built.
struct MultiError {
  enum class Kind { agent_failed };
  Kind kind = Kind::agent_failed;
  std::string agent;
  std::string message;

  static MultiError agent_failed(std::string agent, std::string message) {
    return MultiError{Kind::agent_failed, std::move(agent), std::move(message)};
  }
  // "agent '{agent}' failed: {message}"
  std::string display() const { return "agent '" + agent + "' failed: " + message; }
};

// Runs one agent on one task. Shared by the concurrent tasks of a pattern:
// run() may be called again before an earlier call has finished.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual gax_async::Task<std::expected<AgentOutput, MultiError>> run(const AgentSpec& spec, std::string task) = 0;
};

}  // namespace gax_multi
