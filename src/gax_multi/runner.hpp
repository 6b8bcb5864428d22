// The one way coordination code runs an agent, and the error it reports.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "gax_async/task.hpp"
#include "gax_base/unicode.hpp"
#include "gax_multi/types.hpp"

namespace gax_engine::executor {
class Runtime;
}

namespace gax_multi {

class Mailbox;

// The coordination error: every operation of the multi-agent patterns fails
// with one of these, and patterns that keep a failure as data store its
// display text in the failed agent's output.
struct MultiError {
  enum class Kind {
    agent_failed,
    advisor_exhausted,
    mailbox_send,
    mailbox_recv_timeout,
    unknown_specialist,
    no_output,
    max_rounds_exceeded,
    budget_exhausted,
    concurrency_gate_aborted,
    invalid_config,  // a pattern's settings cannot run (max_concurrent 0)
  };
  Kind kind = Kind::agent_failed;
  // The agent (agent_failed, mailbox_recv_timeout), the specialist, or the
  // text of the other kinds.
  std::string agent;
  std::string message;
  std::uint32_t used = 0;     // advisor_exhausted; rounds of max_rounds_exceeded
  std::uint32_t allowed = 0;  // advisor_exhausted

  static MultiError agent_failed(std::string agent, std::string message) {
    return MultiError{Kind::agent_failed, std::move(agent), std::move(message)};
  }
  static MultiError advisor_exhausted(std::uint32_t used, std::uint32_t allowed) {
    return MultiError{Kind::advisor_exhausted, {}, {}, used, allowed};
  }
  static MultiError mailbox_send(std::string text) { return MultiError{Kind::mailbox_send, {}, std::move(text)}; }
  static MultiError mailbox_recv_timeout(std::string agent) {
    return MultiError{Kind::mailbox_recv_timeout, std::move(agent), {}};
  }
  static MultiError unknown_specialist(std::string name) {
    return MultiError{Kind::unknown_specialist, std::move(name), {}};
  }
  static MultiError no_output() { return MultiError{Kind::no_output, {}, {}}; }
  static MultiError max_rounds_exceeded(std::uint32_t rounds) {
    return MultiError{Kind::max_rounds_exceeded, {}, {}, rounds, 0};
  }
  static MultiError budget_exhausted(std::string reason) {
    return MultiError{Kind::budget_exhausted, {}, std::move(reason)};
  }
  static MultiError concurrency_gate_aborted(std::string summary) {
    return MultiError{Kind::concurrency_gate_aborted, {}, std::move(summary)};
  }

  static MultiError invalid_config(std::string text) { return MultiError{Kind::invalid_config, {}, std::move(text)}; }

  std::string display() const {
    switch (kind) {
      // Agent names come from the caller's definitions: quoted as excerpts.
      case Kind::agent_failed: return "agent '" + gax_base::excerpt(agent) + "' failed: " + message;
      case Kind::advisor_exhausted:
        return "advisor exhausted: used " + std::to_string(used) + " of " + std::to_string(allowed) +
               " allowed consultations";
      case Kind::mailbox_send: return "mailbox send error: " + message;
      case Kind::mailbox_recv_timeout: return "mailbox recv timeout for agent '" + gax_base::excerpt(agent) + "'";
      case Kind::unknown_specialist: return "unknown specialist: '" + gax_base::excerpt(agent) + "'";
      case Kind::no_output: return "no agents produced output";
      case Kind::max_rounds_exceeded: return "max rounds exceeded: " + std::to_string(used);
      case Kind::budget_exhausted: return "coordination budget exhausted: " + message;
      case Kind::concurrency_gate_aborted: return "concurrency gate aborted the run: " + message;
      case Kind::invalid_config: return "invalid pattern configuration: " + message;
    }
    return message;
  }
};

using AgentResult = std::expected<AgentOutput, MultiError>;

// Runs one agent on one task. Shared by the concurrent tasks of a pattern:
// run() may be called again before an earlier call has finished.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  // A runner that needs nothing but the agent definition and the task implements this.
  virtual gax_async::Task<AgentResult> run(const AgentSpec& spec, std::string task) = 0;
  // What the patterns call: also the action runtime made for this agent
  // (over the run's shared state, events and policies) and the run's
  // mailbox. By default both are ignored.
  virtual gax_async::Task<AgentResult> run_in(const AgentSpec& spec, std::string task,
                                              std::shared_ptr<gax_engine::executor::Runtime> runtime,
                                              std::shared_ptr<Mailbox> mailbox);
};

}  // namespace gax_multi
