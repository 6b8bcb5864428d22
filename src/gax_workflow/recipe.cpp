#include "gax_workflow/internal/recipe.hpp"

#include "gax_json/record.hpp"

namespace gax_workflow {

namespace {

Stage simple_stage(std::string id, std::string name, StageStep step) {
  Stage s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.step = std::move(step);
  return s;
}

Edge unconditional_edge(std::string from, std::string to, std::string label) {
  Edge e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.label = std::move(label);
  return e;
}

}  // namespace

Workflow AutomationSpec::build() const {
  Workflow wf;
  wf.id = id;
  wf.name = name;
  wf.start = "poll";
  wf.stages.push_back(simple_stage("poll", "Poll source", ProposalStep{poll}));
  DedupStep dedup;
  dedup.items_from = items_key;
  dedup.into = "unseen_items";
  dedup.store = dedup_store;
  dedup.hash_fields = hash_fields;
  if (dedup_ttl_secs.is_uint64()) dedup.ttl_secs = dedup_ttl_secs.get_uint64();
  if (dedup_ttl_secs.is_int64() && dedup_ttl_secs.get_int64() >= 0)
    dedup.ttl_secs = static_cast<std::uint64_t>(dedup_ttl_secs.get_int64());
  wf.stages.push_back(simple_stage("dedup", "Deduplicate", std::move(dedup)));
  ForEachStep each;
  each.items_from = "unseen_items";
  each.body = StageStep(worker);
  each.max_concurrent = max_concurrent;
  wf.stages.push_back(simple_stage("process", "Process items", std::move(each)));
  wf.edges.push_back(unconditional_edge("poll", "dedup", "polled"));
  wf.edges.push_back(unconditional_edge("dedup", "process", "deduped"));
  if (deliver) {
    wf.stages.push_back(simple_stage("deliver", "Deliver results", ProposalStep{*deliver}));
    wf.edges.push_back(unconditional_edge("process", "deliver", "processed"));
  }
  wf.max_iterations = 100;
  return wf;
}

std::expected<AutomationSpec, std::string> read_automation_spec(std::string_view text) {
  auto spec = gax_json::from_str<AutomationSpec>(text);
  if (!spec) return std::unexpected(spec.error().message());
  const Value& ttl = spec->dedup_ttl_secs;
  const bool ok = ttl.is_null() || ttl.is_uint64() || (ttl.is_int64() && ttl.get_int64() >= 0);
  if (!ok)
    return std::unexpected("invalid type: " + gax_json::to_string(ttl) + ", expected u64 for field `dedup_ttl_secs`");
  return std::move(*spec);
}

}  // namespace gax_workflow

namespace {
using gax_json::field;
using gax_workflow::AutomationSpec;
}  // namespace

GAX_JSON_RECORD(gax_workflow::AutomationSpec, "AutomationSpec", field("id", &AutomationSpec::id),
                field("name", &AutomationSpec::name), field("poll", &AutomationSpec::poll),
                field("items_key", &AutomationSpec::items_key).defaulted(),
                field("dedup_store", &AutomationSpec::dedup_store),
                field("hash_fields", &AutomationSpec::hash_fields).defaulted(),
                field("dedup_ttl_secs", &AutomationSpec::dedup_ttl_secs).defaulted(),
                field("worker", &AutomationSpec::worker),
                field("max_concurrent", &AutomationSpec::max_concurrent).defaulted(),
                field("deliver", &AutomationSpec::deliver), gax_json::count_extra_elements)
