// Map-reduce: one mapper per item with bounded concurrency, outputs back in
// item order, one reducer over the answers.
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

gax_async::Task<std::expected<MapReduceResult, MultiError>> MapReduce::run(std::string task,
                                                                           std::vector<std::string> items,
                                                                           RunnerRef runner, SharedInfra infra) const {
  detail::Span span("multi.map_reduce");
  // No mapper would ever get a permit: refused rather than a run that never ends.
  if (max_concurrent == 0) co_return std::unexpected(MultiError::invalid_config("max_concurrent must be at least 1"));

  std::vector<std::optional<AgentOutput>> outputs(items.size());
  struct Job {
    std::size_t item = 0;
    AgentSpec spec;
  };
  auto jobs = std::make_shared<std::vector<Job>>();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = mapper.name + "_" + std::to_string(i);
    if (auto refused = infra.begin_agent()) {
      outputs[i] = budget_skipped_output(name, *refused);
      continue;
    }
    AgentSpec spec = mapper;
    spec.name = name;
    jobs->push_back(Job{i, std::move(spec)});
  }
  auto items_ptr = std::make_shared<std::vector<std::string>>(std::move(items));
  std::function<gax_async::Task<AgentResult>(std::size_t)> job = [jobs, items_ptr, runner, infra,
                                                                  task](std::size_t j) -> gax_async::Task<AgentResult> {
    const Job& jb = (*jobs)[j];
    auto r = co_await detail::run_fresh(runner, infra, jb.spec,
                                        task + "\n\nProcess this item: " + (*items_ptr)[jb.item], true);
    // Usage is recorded as each mapper finishes.
    if (r) infra.record_output(*r);
    co_return r;
  };
  auto runs = co_await detail::run_bounded<AgentResult>(jobs->size(), max_concurrent, std::move(job));
  for (std::size_t j = 0; j < jobs->size(); ++j) {
    const Job& jb = (*jobs)[j];
    auto& r = runs[j];
    if (!r) {
      outputs[jb.item] = detail::failed_output(jb.spec.name, r.error());
    } else if (!*r) {
      outputs[jb.item] = detail::failed_output(jb.spec.name, r->error().display());
    } else {
      outputs[jb.item] = std::move(**r);
    }
  }

  MapReduceResult out;
  out.task = task;
  out.map_outputs.reserve(outputs.size());
  for (auto& o : outputs) out.map_outputs.push_back(std::move(*o));
  std::string answers;
  for (const auto& o : out.map_outputs) {
    if (!answered(o)) continue;
    if (!answers.empty()) answers += '\n';
    answers += "- [" + o.name + "] " + excerpt(o.answer, 300);
  }
  const std::string prompt = "Original task: " + task + "\n\nResults from " + std::to_string(out.map_outputs.size()) +
                             " sub-agents:\n" + answers + "\n\nCombine these into a single coherent result.";
  if (infra.begin_agent()) {
    out.reduced_answer = std::move(answers);
    co_return out;
  }
  auto reduced = co_await detail::run_fresh(runner, infra, reducer, prompt, false);
  if (reduced) {
    infra.record_output(*reduced);
    out.reduced_answer = std::move(reduced->answer);
  }
  co_return out;
}

}  // namespace gax_multi
