// Reading agents' replies: excerpts for prompts, the JSON object in a reply,
// a supervisor's approval, a judge's verdict and a reviewer's findings.
// Replies are outside input: every reader here accepts any text and never
// fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_multi {

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary; nothing marks the cut.
std::string excerpt(std::string_view text, std::size_t max_bytes);

// A reply approves when, trimmed, it starts with the token APPROVED (any
// case) not followed by a letter or digit: "not approved" does not approve.
bool is_approval(std::string_view reply);
// The reply after a leading "APPROVED" and one of ':', '.', '\n', ' ',
// trimmed; the whole reply otherwise.
std::string strip_approved_prefix(std::string_view reply);

struct Verdict {
  bool b_wins = false;
  std::string rationale;
};

// The judge's verdict: the JSON object's "winner" ("B" alone, trimmed, any
// case, picks B), else the earliest marker of either side, else the first
// standalone letter A or B, else A.
Verdict parse_verdict(std::string_view text);

struct ReviewFinding {
  std::string criterion;
  bool passed = false;
  std::string evidence;
  std::string severity;
};

struct ParsedFindings {
  std::vector<ReviewFinding> findings;  // never empty
  bool inconclusive = false;
};

// The findings of a reviewer's reply: the usable elements of its JSON
// "findings", else one "overall" finding from its "passed", else one
// inconclusive finding quoting the reply (at most 1024 bytes of it).
ParsedFindings parse_review_findings(std::string_view answer);

}  // namespace gax_multi

GAX_JSON_DECLARE(gax_multi::ReviewFinding)
