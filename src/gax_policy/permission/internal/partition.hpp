// Sorting a gate's findings by the approval ledger: approved ones drop out, rejected ones join the
// hard blocks, undecided ones stay pending with the fingerprint a reviewer records against.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_policy/permission/ledger.hpp"

namespace gax_policy::permission {

template <class V>
struct LedgerPartition {
  std::vector<V> blocked;
  std::vector<std::pair<std::string, V>> pending;  // (fingerprint, finding)
};

// Hard blocks are copied first and never looked up; each finding needing approval is then judged
// by the ledger record under its fingerprint.
template <class V, class FingerprintFn>
LedgerPartition<V> partition_by_ledger(std::span<const V> hard_blocks, std::span<const V> needs_approval,
                                       const ApprovalLedger& ledger, FingerprintFn fingerprint) {
  LedgerPartition<V> out;
  out.blocked.assign(hard_blocks.begin(), hard_blocks.end());
  for (const V& finding : needs_approval) {
    std::string fp = fingerprint(finding);
    const std::optional<ApprovalRecord> rec = ledger.lookup(fp);
    if (!rec) {
      out.pending.emplace_back(std::move(fp), finding);
    } else if (rec->decision == ApprovalDecision::rejected) {
      out.blocked.push_back(finding);
    }
  }
  return out;
}

// What a gate reports after the ledger: nothing left to decide (`clear`), and the reason text
// "blocked: {b} {findings} refused ({p} pending approval)", "{p} {findings} await human approval"
// or `clear_reason`.
template <class V>
struct LedgerVerdict {
  bool clear = true;
  std::vector<V> blocked;
  std::vector<std::pair<std::string, V>> pending;  // (fingerprint, finding)
  std::string reason;
};

struct LedgerWording {
  std::string_view findings;
  std::string_view clear_reason;
};

template <class V, class FingerprintFn>
LedgerVerdict<V> judge_by_ledger(std::span<const V> hard_blocks, std::span<const V> needs_approval,
                                 const ApprovalLedger& ledger, FingerprintFn fingerprint,
                                 const LedgerWording& wording) {
  auto parts = partition_by_ledger<V>(hard_blocks, needs_approval, ledger, fingerprint);
  LedgerVerdict<V> out;
  out.blocked = std::move(parts.blocked);
  out.pending = std::move(parts.pending);
  const std::size_t b = out.blocked.size();
  const std::size_t p = out.pending.size();
  out.clear = b == 0 && p == 0;
  const std::string findings(wording.findings);
  if (b > 0) {
    out.reason =
        "blocked: " + std::to_string(b) + " " + findings + " refused (" + std::to_string(p) + " pending approval)";
  } else if (p > 0) {
    out.reason = std::to_string(p) + " " + findings + " await human approval";
  } else {
    out.reason = std::string(wording.clear_reason);
  }
  return out;
}

// A fingerprint component with the separators ":" and "," and the escape character "\" escaped
// by a backslash, so crafted ids cannot make two findings share a fingerprint; ids without those
// characters are unchanged.
std::string escape_fingerprint_component(std::string_view text);

}  // namespace gax_policy::permission
