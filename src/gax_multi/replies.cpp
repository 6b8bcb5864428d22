#include "gax_multi/replies.hpp"

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_memory/json_extract.hpp"

namespace gax_multi {

namespace {

constexpr std::string_view kHeuristic = "verdict parsed heuristically (no JSON winner field)";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::size_t first_marker(const std::string& upper, char side) {
  const std::string s(1, side);
  std::size_t best = std::string::npos;
  for (const std::string& m : {"CANDIDATE " + s, "WINNER: " + s, "WINNER " + s, "\"" + s + "\"", "ANSWER " + s}) {
    best = std::min(best, upper.find(m));
  }
  return best;
}

bool starts_with_approved(std::string_view s) {
  if (s.size() < 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "APPROVED"[i]) return false;
  }
  return true;
}

ParsedFindings inconclusive(std::string_view answer) {
  auto trimmed = gax_base::trim_white_space(answer);
  std::string raw;
  if (trimmed.size() > 1024) {
    raw = excerpt(trimmed, 1024) + "\u2026 [truncated]";
  } else {
    raw = std::string(trimmed);
  }
  return {{ReviewFinding{"overall", false,
                         "reviewer response could not be parsed into a verdict; treat as not verified. raw: " + raw,
                         "inconclusive"}},
          true};
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, gax_base::floor_char_boundary(text, max_bytes)));
}

bool is_approval(std::string_view reply) {
  const auto t = gax_base::trim_white_space(reply);
  return starts_with_approved(t) && (t.size() == 8 || !ascii_alnum(t[8]));
}

std::string strip_approved_prefix(std::string_view reply) {
  if (reply.size() >= 9 && starts_with_approved(reply)) {
    const char c = reply[8];
    if (c == ':' || c == '.' || c == '\n' || c == ' ') return std::string(gax_base::trim_white_space(reply.substr(9)));
  }
  return std::string(reply);
}

Verdict parse_verdict(std::string_view text) {
  if (auto obj = gax_memory::extract_json_object(text)) {
    // The model wrote the JSON: a lone surrogate escape in it reads as U+FFFD.
    auto parsed = gax_json::parse_lenient(*obj);
    if (parsed && parsed->is_object()) {
      const auto& o = parsed->get_object();
      auto w = o.find("winner");
      if (w != o.end() && w->value().is_string()) {
        Verdict verdict;
        auto r = o.find("rationale");
        if (r != o.end() && r->value().is_string()) verdict.rationale = std::string(r->value().get_string());
        const auto winner = gax_base::trim_white_space(std::string_view(w->value().get_string()));
        verdict.b_wins = winner == "B" || winner == "b";
        return verdict;
      }
    }
  }
  std::string upper(text);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  Verdict verdict;
  verdict.rationale = std::string(kHeuristic);
  const std::size_t a = first_marker(upper, 'A');
  const std::size_t b = first_marker(upper, 'B');
  if (a != std::string::npos || b != std::string::npos) {
    verdict.b_wins = b < a;
    return verdict;
  }
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != 'A' && upper[i] != 'B') continue;
    const bool alone_before = i == 0 || !ascii_alnum(upper[i - 1]);
    const bool alone_after = i + 1 == upper.size() || !ascii_alnum(upper[i + 1]);
    if (alone_before && alone_after) {
      verdict.b_wins = upper[i] == 'B';
      return verdict;
    }
  }
  return verdict;
}

ParsedFindings parse_review_findings(std::string_view answer) {
  auto text = gax_memory::extract_json_object(answer);
  if (!text) return inconclusive(answer);
  auto parsed = gax_json::parse_lenient(*text);
  if (!parsed || !parsed->is_object()) return inconclusive(answer);
  const auto& obj = parsed->get_object();
  ParsedFindings out;
  if (const auto* f = obj.if_contains("findings"); f && f->is_array()) {
    for (const auto& e : f->get_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.get_object();
      const auto* c = o.if_contains("criterion");
      const auto* p = o.if_contains("passed");
      const auto* ev = o.if_contains("evidence");
      if (!c || !c->is_string() || !p || !p->is_bool() || !ev || !ev->is_string()) continue;
      const auto* s = o.if_contains("severity");
      out.findings.push_back(ReviewFinding{std::string(c->get_string()), p->get_bool(), std::string(ev->get_string()),
                                           s && s->is_string() ? std::string(s->get_string()) : "major"});
    }
  }
  if (!out.findings.empty()) return out;
  if (const auto* p = obj.if_contains("passed"); p && p->is_bool()) {
    if (p->get_bool()) {
      out.findings.push_back(
          ReviewFinding{"overall", true, "reviewer reported a clean pass with no per-criterion findings", "info"});
    } else {
      out.findings.push_back(
          ReviewFinding{"overall", false, "reviewer reported failure with no per-criterion findings", "major"});
    }
    return out;
  }
  return inconclusive(answer);
}

}  // namespace gax_multi

using gax_json::field;
using gax_multi::ReviewFinding;

GAX_JSON_RECORD(gax_multi::ReviewFinding, "ReviewFinding", field("criterion", &ReviewFinding::criterion),
                field("passed", &ReviewFinding::passed), field("evidence", &ReviewFinding::evidence),
                field("severity", &ReviewFinding::severity))
