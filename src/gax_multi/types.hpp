// The records through which every coordination pattern runs an agent: the
// agent to run, what one run produced, and its token usage. Their JSON forms
// are the contract with the host's agent runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_ir/outcome.hpp"
#include "gax_ir/value_map.hpp"
#include "gax_json/json.hpp"

namespace gax_multi {

struct AgentSpec {
  std::string name;
  std::string system_prompt;
  std::vector<std::string> tools;
  std::uint32_t max_turns = 10;
  gax_ir::ValueMap metadata;
  bool cache_control = false;

  // Empty tools and metadata, 10 turns, no cache control.
  static AgentSpec make(std::string name, std::string system_prompt);
};

struct RunLatency {
  double generation_ms = 0.0;
  std::optional<std::uint64_t> ttft_ms;
};

struct TokenAccounting {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  std::optional<RunLatency> latency;
};

struct AgentOutput {
  std::string name;
  std::string answer;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  double duration_ms = 0.0;
  std::optional<std::string> error;  // written as null when none
  std::optional<gax_ir::AgentOutcome> outcome;
  std::optional<TokenAccounting> tokens;
  std::vector<std::string> tools_used;  // left out when empty
};

}  // namespace gax_multi

GAX_JSON_DECLARE(gax_multi::AgentSpec)
GAX_JSON_DECLARE(gax_multi::RunLatency)
GAX_JSON_DECLARE(gax_multi::TokenAccounting)
GAX_JSON_DECLARE(gax_multi::AgentOutput)
