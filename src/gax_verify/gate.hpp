// The decision shape of the plan gates (information flow, intent): each finding is allowed, held
// for human approval or blocked, and the gate's action is the strongest of them with a reason that
// counts both lists. The two gates differ only in their findings, how a finding is judged and
// their wording.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gax_verify {
inline namespace gate {

// One definition of the three dispositions; instantiated per kind of finding so each gate's
// enumeration keeps its own name in what it reads and writes.
template <class Finding>
struct GateDispositionOf {
  enum class type { allow, require_approval, block };
};
template <class Finding>
using GateDisposition = typename GateDispositionOf<Finding>::type;

template <class Finding>
struct GateDecision {
  GateDisposition<Finding> action = GateDisposition<Finding>::allow;
  std::vector<Finding> blocked;
  std::vector<Finding> needs_approval;
  std::string reason;
};

// The reason texts: "blocked: {b}{blocked} ({p} also need approval)", "{p}{approval}", `clear`.
struct GateWording {
  std::string_view blocked;
  std::string_view approval;
  std::string_view clear;
};

template <class Finding, class Range, class DispositionFn>
GateDecision<Finding> decide(const Range& findings, DispositionFn disposition_of, const GateWording& wording) {
  using D = GateDisposition<Finding>;
  GateDecision<Finding> d;
  for (const Finding& f : findings) {
    switch (disposition_of(f)) {
      case D::allow: break;
      case D::require_approval: d.needs_approval.push_back(f); break;
      case D::block: d.blocked.push_back(f); break;
    }
  }
  if (!d.blocked.empty()) {
    d.action = D::block;
    d.reason = "blocked: " + std::to_string(d.blocked.size()) + std::string(wording.blocked) + " (" +
               std::to_string(d.needs_approval.size()) + " also need approval)";
  } else if (!d.needs_approval.empty()) {
    d.action = D::require_approval;
    d.reason = std::to_string(d.needs_approval.size()) + std::string(wording.approval);
  } else {
    d.action = D::allow;
    d.reason = std::string(wording.clear);
  }
  return d;
}

}  // namespace gate
}  // namespace gax_verify
