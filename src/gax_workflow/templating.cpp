// Templating: "{{item}}" and "{{index}}" in a step a loop runs for each item, "{{payload}}" in a
// proposal; what runs (the kinds of steps and actions, a pattern, a tool) is never templated.
#include <string>
#include <string_view>

#include "gax_json/json.hpp"
#include "gax_workflow/internal/run.hpp"

namespace gax_workflow {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Every string anywhere in `v`.
template <class F>
void walk_strings(Value& v, const F& f) {
  if (v.is_string()) {
    f(v);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) walk_strings(e, f);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) walk_strings(m.value(), f);
  }
}

// Templated text never changes what runs: the kind of a step (and of a
// compensation handler), the pattern of a pattern step, and the tool and kind
// of an action stay as written. Everything else is data, a parameter named
// "type", "tool" or "pattern" included.
template <class F>
void walk_proposal_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  for (auto& m : v.get_object()) {
    if (m.key() == "actions" && m.value().is_array()) {
      for (auto& a : m.value().get_array()) {
        if (!a.is_object()) {
          walk_strings(a, f);
          continue;
        }
        for (auto& am : a.get_object())
          if (am.key() != "tool" && am.key() != "type") walk_strings(am.value(), f);
      }
    } else {
      walk_strings(m.value(), f);
    }
  }
}

template <class F>
void walk_step_strings(Value& v, const F& f);

template <class F>
void walk_workflow_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  for (auto& m : v.get_object()) {
    if (m.key() != "stages" || !m.value().is_array()) {
      walk_strings(m.value(), f);
      continue;
    }
    for (auto& stage : m.value().get_array()) {
      if (!stage.is_object()) {
        walk_strings(stage, f);
        continue;
      }
      for (auto& sm : stage.get_object()) {
        if (sm.key() == "step") {
          walk_step_strings(sm.value(), f);
        } else if (sm.key() == "compensation" && sm.value().is_object()) {
          for (auto& cm : sm.value().get_object()) {
            if (cm.key() == "type") continue;
            if (cm.key() == "proposal")
              walk_proposal_strings(cm.value(), f);
            else
              walk_strings(cm.value(), f);
          }
        } else {
          walk_strings(sm.value(), f);
        }
      }
    }
  }
}

template <class F>
void walk_step_strings(Value& v, const F& f) {
  if (!v.is_object()) return walk_strings(v, f);
  std::string_view kind;
  if (auto it = v.get_object().find("type"); it != v.get_object().end() && it->value().is_string())
    kind = it->value().get_string();
  for (auto& m : v.get_object()) {
    const std::string_view key = m.key();
    if (key == "type") continue;
    if (kind == "pattern" && key == "pattern") continue;
    if (kind == "proposal" && key == "proposal")
      walk_proposal_strings(m.value(), f);
    else if (kind == "deliver" && key == "sinks" && m.value().is_array())
      for (auto& sink : m.value().get_array()) walk_proposal_strings(sink, f);
    else if ((kind == "loop_until" || kind == "for_each") && key == "body")
      walk_step_strings(m.value(), f);
    else if (kind == "sub_workflow" && key == "workflow")
      walk_workflow_strings(m.value(), f);
    else
      walk_strings(m.value(), f);
  }
}

}  // namespace

std::string render_item(const Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return gax_json::to_string(v);
}

void substitute_in_value(Value& v, std::string_view item_text, std::size_t index) {
  const std::string idx = std::to_string(index);
  walk_step_strings(v, [&](Value& s) {
    std::string text(s.get_string());
    if (text.find("{{item}}") == std::string::npos && text.find("{{index}}") == std::string::npos) return;
    replace_all(text, "{{item}}", item_text);
    replace_all(text, "{{index}}", idx);
    s = text;
  });
}

void substitute_payload_in_value(Value& v, std::string_view payload) {
  walk_proposal_strings(v, [&](Value& s) {
    std::string text(s.get_string());
    if (text.find("{{payload}}") == std::string::npos) return;
    replace_all(text, "{{payload}}", payload);
    s = text;
  });
}

std::expected<StageStep, WorkflowError> template_step(const StageStep& step, std::string_view item_text,
                                                      std::size_t index) {
  Value v = gax_json::to_value(step);
  substitute_in_value(v, item_text, index);
  auto r = gax_json::from_value<StageStep>(v);
  if (!r)
    return std::unexpected(WorkflowError::stage_failed("foreach", "rebuild templated body: " + r.error().message()));
  return std::move(*r);
}

std::expected<gax_ir::ActionProposal, std::string> template_proposal_payload(const gax_ir::ActionProposal& proposal,
                                                                             std::string_view payload) {
  Value v = gax_json::to_value(proposal);
  substitute_payload_in_value(v, payload);
  auto r = gax_json::from_value<gax_ir::ActionProposal>(v);
  if (!r) return std::unexpected("rebuild templated sink: " + r.error().message());
  return std::move(*r);
}

}  // namespace gax_workflow
