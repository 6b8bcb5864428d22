// The two patterns whose lead agent reaches other agents through a tool on
// its action runtime: the delegator ("delegate" to named specialists) and
// spawn sub-task ("spawn_subtask" with a subset of the parent's tools).
#include <set>

#include "gax_engine/runtime.hpp"
#include "gax_json/reply.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

namespace {

using gax_json::Value;

// A runtime for one agent started by a tool: the run's shared objects, no
// concurrency control, no executor (so no further delegation), its tools
// registered.
gax_async::Task<std::shared_ptr<Runtime>> tool_agent_runtime(const SharedInfra& infra,
                                                             const std::vector<std::string>& tools) {
  SharedInfra child = infra;  // its clock and process spawner too
  child.concurrency = nullptr;
  auto rt = child.make_runtime();
  co_await detail::register_tools(rt, tools);
  co_return rt;
}

class DelegatingExecutor final : public gax_engine::executor::ToolExecutor {
 public:
  DelegatingExecutor(std::map<std::string, AgentSpec> specialists, RunnerRef runner, SharedInfra infra,
                     std::shared_ptr<gax_async::Mutex> lock, std::shared_ptr<std::vector<DelegationRecord>> records)
      : specialists_(std::move(specialists)),
        runner_(std::move(runner)),
        infra_(std::move(infra)),
        lock_(std::move(lock)),
        records_(std::move(records)) {}

  gax_async::Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
    if (tool != "delegate") co_return std::unexpected("unknown tool: " + tool);
    auto specialist = gax_json::string_at(params, {"specialist"});
    if (!specialist) co_return std::unexpected(std::string("delegate requires 'specialist' parameter"));
    auto subtask = gax_json::string_at(params, {"subtask"});
    if (!subtask) co_return std::unexpected(std::string("delegate requires 'subtask' parameter"));
    std::string message;
    bool success = false;
    auto it = specialists_.find(*specialist);
    if (it == specialists_.end()) {
      // Names in sorted order, so the text is the same on every run.
      std::string names;
      for (const auto& [name, spec] : specialists_) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      message = "Unknown specialist '" + *specialist + "'. Available: " + names;
    } else if (auto refused = infra_.budget->try_begin_agent()) {
      message = refused->display();
    } else {
      AgentSpec spec = it->second;
      auto rt = co_await tool_agent_runtime(infra_, spec.tools);
      auto r = co_await runner_->run_in(spec, *subtask, std::move(rt), std::make_shared<Mailbox>());
      if (!r) {
        message = "specialist '" + *specialist + "' failed: " + r.error().display();
      } else {
        infra_.budget->record(*r);
        message = std::move(r->answer);
        success = true;
      }
    }
    {
      auto g = co_await lock_->lock();
      records_->push_back(DelegationRecord{*specialist, *subtask, message, success});
    }
    co_return Value(message);
  }

 private:
  std::map<std::string, AgentSpec> specialists_;
  RunnerRef runner_;
  SharedInfra infra_;
  std::shared_ptr<gax_async::Mutex> lock_;
  std::shared_ptr<std::vector<DelegationRecord>> records_;
};

std::string escalation_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : names[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

class SpawnSubtaskExecutor final : public gax_engine::executor::ToolExecutor {
 public:
  SpawnSubtaskExecutor(std::string prompt, std::set<std::string> parent_tools, RunnerRef runner, SharedInfra infra,
                       std::shared_ptr<gax_async::Mutex> lock, std::shared_ptr<std::vector<SubtaskRecord>> records,
                       std::uint32_t max_turns)
      : prompt_(std::move(prompt)),
        parent_tools_(std::move(parent_tools)),
        runner_(std::move(runner)),
        infra_(std::move(infra)),
        lock_(std::move(lock)),
        records_(std::move(records)),
        max_turns_(max_turns) {}

  gax_async::Task<std::expected<Value, std::string>> execute(std::string tool, Value params) override {
    if (tool != "spawn_subtask") co_return std::unexpected("unknown tool: " + tool);
    auto task = gax_json::string_at(params, {"task"});
    if (!task) co_return std::unexpected(std::string("spawn_subtask requires 'task' parameter"));
    std::vector<std::string> tools;
    if (const auto* t = params.get_object().if_contains("tools"); t && t->is_array()) {
      for (const auto& e : t->get_array()) {
        if (!e.is_string()) continue;
        std::string name(e.get_string());
        if (std::find(tools.begin(), tools.end(), name) == tools.end()) tools.push_back(std::move(name));
      }
    }
    const std::string name = gax_json::string_at(params, {"name"}).value_or("subtask");
    std::vector<std::string> escalated;
    for (const auto& t : tools)
      if (!parent_tools_.contains(t)) escalated.push_back(t);
    if (!escalated.empty()) {
      co_return std::unexpected("privilege escalation rejected: sub-agent tools " + escalation_list(escalated) +
                                " are not a subset of the parent's tools");
    }
    AgentSpec spec;
    spec.name = name;
    spec.system_prompt = prompt_;
    spec.tools = tools;
    spec.max_turns = max_turns_;
    std::string message;
    bool success = false;
    if (auto refused = infra_.budget->try_begin_agent()) {
      message = refused->display();
    } else {
      auto rt = co_await tool_agent_runtime(infra_, tools);
      auto r = co_await runner_->run_in(spec, *task, std::move(rt), std::make_shared<Mailbox>());
      if (!r) {
        message = "sub-agent '" + name + "' failed: " + r.error().display();
      } else {
        infra_.budget->record(*r);
        message = std::move(r->answer);
        success = true;
      }
    }
    {
      auto g = co_await lock_->lock();
      records_->push_back(SubtaskRecord{name, *task, std::move(tools), message, success});
    }
    co_return Value(message);
  }

 private:
  std::string prompt_;
  std::set<std::string> parent_tools_;
  RunnerRef runner_;
  SharedInfra infra_;
  std::shared_ptr<gax_async::Mutex> lock_;
  std::shared_ptr<std::vector<SubtaskRecord>> records_;
  std::uint32_t max_turns_;
};

}  // namespace

// ----- Delegator -----------------------------------------------------------------------------------

Delegator Delegator::split(const std::vector<AgentSpec>& agents) {
  Delegator d;
  if (agents.empty()) {
    d.lead = AgentSpec::make("main", "");
    return d;
  }
  d.lead = agents.front();
  for (std::size_t i = 1; i < agents.size(); ++i) d.specialists.insert_or_assign(agents[i].name, agents[i]);
  return d;
}

gax_async::Task<std::expected<DelegatorResult, MultiError>> Delegator::run(std::string task, RunnerRef runner,
                                                                           SharedInfra infra) const {
  detail::Span span("multi.delegator");
  auto lock = std::make_shared<gax_async::Mutex>();
  auto records = std::make_shared<std::vector<DelegationRecord>>();
  auto rt = infra.make_runtime();
  co_await rt->register_tool("delegate");
  co_await detail::register_tools(rt, lead.tools);
  co_await rt->set_executor(std::make_shared<DelegatingExecutor>(specialists, runner, infra, lock, records));
  auto r = co_await runner->run_in(lead, task, std::move(rt), std::make_shared<Mailbox>());
  if (!r) co_return std::unexpected(MultiError::agent_failed(lead.name, r.error().display()));
  DelegatorResult out{std::move(task), std::move(r->answer), {}};
  auto g = co_await lock->lock();
  out.delegations = *records;
  co_return out;
}

// ----- Spawn sub-task ------------------------------------------------------------------------------

SpawnSubtask SpawnSubtask::make(AgentSpec main) {
  SpawnSubtask s;
  s.main = std::move(main);
  return s;
}

gax_ir::ToolSchema spawn_subtask_schema(const std::vector<std::string>& parent_tools) {
  gax_json::Array names;
  for (const auto& t : parent_tools) names.emplace_back(t);
  gax_json::Object task{{"type", "string"}, {"description", "The single, self-contained task for the sub-agent."}};
  gax_json::Object items{{"type", "string"}, {"enum", std::move(names)}};
  gax_json::Object tools{{"type", "array"},
                         {"items", std::move(items)},
                         {"description", "Tools to grant the sub-agent. Must be a subset of your own tools."}};
  gax_json::Object name{{"type", "string"}, {"description", "Short label for the sub-agent (for logs)."}};
  gax_json::Object props{{"task", std::move(task)}, {"tools", std::move(tools)}, {"name", std::move(name)}};
  gax_json::Array required{"task", "tools"};
  gax_ir::ToolSchema s;
  s.name = "spawn_subtask";
  s.description =
      "Spawn an isolated sub-agent to handle one focused subtask. The sub-agent may only use a subset of the tools "
      "you yourself have.";
  s.parameters =
      gax_json::Object{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
  s.source = gax_ir::ToolSourceKind::builtin;
  s.idempotent = false;
  return s;
}

gax_async::Task<std::expected<SpawnSubtaskResult, MultiError>> SpawnSubtask::run(std::string task, RunnerRef runner,
                                                                                 SharedInfra infra) const {
  detail::Span span("multi.spawn_subtask");
  auto lock = std::make_shared<gax_async::Mutex>();
  auto records = std::make_shared<std::vector<SubtaskRecord>>();
  std::vector<std::string> parent;
  for (const auto& t : main.tools)
    if (t != "spawn_subtask") parent.push_back(t);
  auto rt = infra.make_runtime();
  co_await detail::register_tools(rt, parent);
  (void)co_await rt->register_tool_schema(spawn_subtask_schema(parent));
  co_await rt->set_executor(std::make_shared<SpawnSubtaskExecutor>(subagent_system_prompt,
                                                                   std::set<std::string>(parent.begin(), parent.end()),
                                                                   runner, infra, lock, records, subagent_max_turns));
  auto r = co_await runner->run_in(main, task, std::move(rt), std::make_shared<Mailbox>());
  if (!r) co_return std::unexpected(MultiError::agent_failed(main.name, r.error().display()));
  SpawnSubtaskResult out{std::move(task), std::move(r->answer), {}};
  auto g = co_await lock->lock();
  out.subtasks = *records;
  co_return out;
}

}  // namespace gax_multi
