// Adversarial review (one strict reviewer, findings, a verdict) and the
// fleet (every agent on its own task text, with an optional time limit).
#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/unicode.hpp"
#include "gax_multi/internal/common.hpp"

namespace gax_multi {

// ----- Adversarial review --------------------------------------------------------------------------

namespace {

constexpr std::string_view kReviewHead =
    "You are an adversarial reviewer. Your job is to find problems.\n\n## Acceptance Criteria\n";
constexpr std::string_view kReviewMiddle = "\n\n## Work Output to Review\n";
constexpr std::string_view kReviewTail =
    "\n\n## Instructions\nEvaluate the work output against EACH acceptance criterion above.\nFor each criterion, "
    "determine if it PASSES or FAILS. Provide specific evidence\n(file paths, line numbers, code snippets, or direct "
    "quotes from the output).\n\nBe strict. If a criterion is ambiguous, assume it should be fully met.\nFlag "
    "anything suspicious as a \"blocker\" or \"major\" finding.\n\nRespond with a JSON object:\n```json\n{\n  "
    "\"passed\": true/false,\n  \"findings\": [\n    {\n      \"criterion\": \"criterion text\",\n      \"passed\": "
    "true/false,\n      \"evidence\": \"specific evidence with file:line references\",\n      \"severity\": "
    "\"blocker|major|minor|info\"\n    }\n  ]\n}\n```";

}  // namespace

gax_async::Task<std::expected<AdversarialReviewResult, MultiError>> AdversarialReview::run(std::string work,
                                                                                           RunnerRef runner,
                                                                                           SharedInfra infra) const {
  detail::Span span("multi.adversarial_review");
  std::string numbered;
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    if (i) numbered += '\n';
    numbered += std::to_string(i + 1) + ". " + criteria[i];
  }
  std::string prompt =
      std::string(kReviewHead) + numbered + std::string(kReviewMiddle) + work + std::string(kReviewTail);
  if (auto refused = infra.begin_agent()) co_return std::unexpected(MultiError::budget_exhausted(refused->display()));
  auto r = co_await detail::run_fresh(runner, infra, reviewer, std::move(prompt), false);
  if (!r)
    co_return std::unexpected(
        MultiError::agent_failed(reviewer.name, "adversarial review failed: " + r.error().display()));
  infra.record_output(*r);
  AdversarialReviewResult out;
  auto parsed = parse_findings(r->answer);
  out.output = std::move(*r);
  out.criteria = std::move(numbered);
  out.findings = std::move(parsed.findings);
  out.inconclusive = parsed.inconclusive;
  std::size_t passed_count = 0;
  bool major_failed = false;
  for (const auto& f : out.findings) {
    if (f.severity == "blocker") ++out.blocker_count;
    if (f.passed) ++passed_count;
    if (!f.passed && f.severity == "major") major_failed = true;
  }
  if (out.inconclusive) {
    out.passed = false;
  } else if (strict) {
    out.passed = out.blocker_count == 0 && !major_failed;
  } else {
    out.passed = passed_count > out.findings.size() / 2;
  }
  co_return out;
}

// ----- Fleet ---------------------------------------------------------------------------------------

gax_async::Task<FleetResult> Fleet::run(RunnerRef runner, SharedInfra infra) const {
  detail::Span span("multi.fleet");
  const auto start = infra.clock->monotonic_now();
  auto mailbox = std::make_shared<Mailbox>();
  FleetResult out;
  std::vector<AgentOutput> skipped;
  auto admitted = std::make_shared<std::vector<const AgentSpec*>>();
  for (const auto& spec : agents) {
    if (auto refused = infra.begin_agent()) {
      skipped.push_back(budget_skipped_output(spec.name, *refused));
    } else {
      admitted->push_back(&spec);
    }
  }
  // A limit whose nanoseconds would overflow means no limit.
  std::optional<std::chrono::nanoseconds> limit;
  if (timeout_secs &&
      *timeout_secs <= static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000)) {
    limit = std::chrono::seconds(*timeout_secs);
  }
  const std::uint64_t secs = timeout_secs.value_or(0);
  std::function<gax_async::Task<AgentResult>(std::size_t)> job = [admitted, runner, infra, mailbox, limit,
                                                                  secs](std::size_t j) -> gax_async::Task<AgentResult> {
    const AgentSpec& spec = *(*admitted)[j];
    auto rt = infra.make_runtime();
    co_await mailbox->register_agent(spec.name);
    std::string task;
    if (auto it = spec.metadata.find("task"); it != spec.metadata.end() && it->second.is_string()) {
      task = std::string(it->second.get_string());
    }
    AgentResult result;
    if (limit) {
      auto r = co_await gax_async::timeout(*limit, runner->run_in(spec, std::move(task), std::move(rt), mailbox));
      if (r) {
        result = std::move(*r);
      } else {
        AgentOutput o = detail::failed_output(spec.name, "timeout", static_cast<double>(secs) * 1000.0);
        o.answer = "Timed out after " + std::to_string(secs) + "s";
        result = std::move(o);
      }
    } else {
      result = co_await runner->run_in(spec, std::move(task), std::move(rt), mailbox);
    }
    co_await mailbox->unregister(spec.name);
    co_return result;
  };
  auto runs = co_await detail::run_bounded<AgentResult>(admitted->size(), max_concurrent == 0 ? 1 : max_concurrent,
                                                        std::move(job));
  for (std::size_t j = 0; j < admitted->size(); ++j) {
    // A failed member keeps its agent's name, so the caller can tell which failed.
    const std::string& name = (*admitted)[j]->name;
    auto& r = runs[j];
    if (!r) {
      // "join error: {reason}" from the fan-out becomes "Task join error: {reason}".
      const bool join = r.error().starts_with("join error: ");
      out.outputs.push_back(detail::failed_output(name, join ? "Task " + r.error() : r.error()));
      ++out.failed;
    } else if (!*r) {
      out.outputs.push_back(detail::failed_output(name, r->error().display()));
      ++out.failed;
    } else {
      infra.record_output(**r);
      if (answered(**r)) {
        ++out.succeeded;
      } else {
        ++out.failed;
      }
      out.outputs.push_back(std::move(**r));
    }
  }
  for (auto& s : skipped) {
    out.outputs.push_back(std::move(s));
    ++out.failed;
  }
  out.duration_ms = std::floor(detail::elapsed_ms(*infra.clock, start));
  co_return out;
}

}  // namespace gax_multi
