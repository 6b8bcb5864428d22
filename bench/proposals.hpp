// Proposals the plan-analysis benchmarks share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"

namespace gax_bench {

// A mix of reads, writes and dependencies: every tenth key is shared by about ten actions, tool
// calls read the output of the action before them, and state writes and reads touch shared keys.
// Some tools are named as the information-flow benches label them: vault a secret source, mail a
// sink. `source`, where given, is the proposal's source.
inline gax_ir::ActionProposal mixed_proposal(std::size_t n, std::string_view source = {}) {
  using gax_ir::Action;
  using gax_ir::ActionType;
  gax_ir::ActionProposal p;
  p.id = "bench";
  if (!source.empty()) p.source = std::string(source);
  const std::size_t shared = n / 10 + 1;
  for (std::size_t i = 0; i < n; ++i) {
    Action a;
    a.id = "a" + std::to_string(i);
    const std::string key = "k" + std::to_string(i % shared);
    switch (i % 4) {
      case 0:
        a.type = ActionType::state_write;
        a.parameters["key"] = gax_json::Value(key.c_str());
        a.parameters["value"] = gax_json::Value(static_cast<std::int64_t>(i));
        break;
      case 1:
        a.type = ActionType::tool_call;
        a.tool = (i % 8 == 1) ? "vault" : "fetch";
        a.parameters["q"] = gax_json::Value(static_cast<std::int64_t>(i));
        a.state_dependencies.push_back(key);
        a.expected_effects["o" + std::to_string(i)] = gax_json::Value(true);
        break;
      case 2:
        a.type = ActionType::tool_call;
        a.tool = (i % 16 == 2) ? "mail" : "fetch";
        a.parameters["q"] = gax_json::Value(static_cast<std::int64_t>(i));
        a.state_dependencies.push_back("o" + std::to_string(i - 1));
        a.read_set.push_back(key);
        a.write_set.push_back("w" + std::to_string(i));
        break;
      default:
        a.type = ActionType::state_read;
        a.parameters["key"] = gax_json::Value(key.c_str());
        break;
    }
    p.actions.push_back(std::move(a));
  }
  return p;
}

}  // namespace gax_bench
