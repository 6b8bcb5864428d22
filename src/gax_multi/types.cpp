#include "gax_multi/types.hpp"

#include "gax_json/record.hpp"

namespace gax_multi {

AgentSpec AgentSpec::make(std::string name, std::string system_prompt) {
  AgentSpec s;
  s.name = std::move(name);
  s.system_prompt = std::move(system_prompt);
  return s;
}

namespace {
bool no_tools(const std::vector<std::string>& v) { return v.empty(); }
}  // namespace

}  // namespace gax_multi

using gax_json::field;
using namespace gax_multi;

GAX_JSON_RECORD(gax_multi::AgentSpec, "AgentSpec", field("name", &AgentSpec::name),
                field("system_prompt", &AgentSpec::system_prompt), field("tools", &AgentSpec::tools),
                field("max_turns", &AgentSpec::max_turns), field("metadata", &AgentSpec::metadata),
                field("cache_control", &AgentSpec::cache_control).defaulted())

GAX_JSON_RECORD(gax_multi::RunLatency, "RunLatency", field("generation_ms", &RunLatency::generation_ms).defaulted(),
                field("ttft_ms", &RunLatency::ttft_ms))

GAX_JSON_RECORD(gax_multi::TokenAccounting, "TokenAccounting",
                field("input_tokens", &TokenAccounting::input_tokens).defaulted(),
                field("output_tokens", &TokenAccounting::output_tokens).defaulted(),
                field("cost_usd", &TokenAccounting::cost_usd).defaulted(), field("latency", &TokenAccounting::latency))

GAX_JSON_RECORD(gax_multi::AgentOutput, "AgentOutput", field("name", &AgentOutput::name),
                field("answer", &AgentOutput::answer), field("turns", &AgentOutput::turns),
                field("tool_calls", &AgentOutput::tool_calls), field("duration_ms", &AgentOutput::duration_ms),
                field("error", &AgentOutput::error).write_null(), field("outcome", &AgentOutput::outcome),
                field("tokens", &AgentOutput::tokens),
                field("tools_used", &AgentOutput::tools_used).defaulted().skip_if(&gax_multi::no_tools))
