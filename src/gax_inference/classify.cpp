#include "gax_inference/internal/classify.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_json/record.hpp"

namespace gax_inference {
namespace {

bool unspaced_script(char32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}

bool is_stop_word(std::string_view w) {
  static constexpr std::string_view kStop[] = {"a",   "i",   "t",   "an",  "is",  "am",   "be",   "of",   "to",
                                               "in",  "on",  "it",  "or",  "my",  "me",   "do",   "the",  "are",
                                               "and", "for", "you", "can", "not", "this", "that", "with", "your"};
  return std::find(std::begin(kStop), std::end(kStop), w) != std::end(kStop);
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    const std::size_t sp = std::min(s.find(' ', from), s.size());
    if (sp > from) out.push_back(s.substr(from, sp - from));
    from = sp + 1;
  }
  return out;
}

InferenceError invalid_labels(std::string text) { return error::InvalidLabels{std::move(text)}; }

// What the error quotes of a reply: trimmed, credentials taken out (before the cut, so that none is
// left in part), cut to 120 characters; only the head of a long reply is read.
std::string reply_excerpt(std::string_view reply) {
  constexpr auto trimmed = [](std::string_view head) { return std::string(gax_base::trim_white_space(head)); };
  return gax_base::redact_credentials_head(reply, 120, {}, trimmed).text;
}

std::string json_string(std::string_view s) {
  std::string out;
  gax_json::Writer::write_escaped(out, s);
  return out;
}

void sort_by_score(std::vector<ClassifyResult>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ClassifyResult& a, const ClassifyResult& b) { return a.score > b.score; });
}

}  // namespace

std::string normalize_label_text(std::string_view text) {
  const std::string lower = gax_base::to_lower(text);
  std::string out, word;
  for (char32_t c : gax_base::decode_utf8(lower)) {
    if (gax_base::is_alphabetic(c) || gax_base::is_numeric(c)) {
      gax_base::append_utf8(word, c);
    } else if (!word.empty()) {
      if (!out.empty()) out.push_back(' ');
      out += word;
      word.clear();
    }
  }
  if (!word.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::expected<void, InferenceError> validate_labels(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::unexpected(invalid_labels("no labels given"));
  std::vector<std::string> seen;
  for (const auto& label : labels) {
    std::string n = normalize_label_text(label);
    if (n.empty()) return std::unexpected(invalid_labels(debug_quoted(label) + " has no letters or digits"));
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i] == n)
        return std::unexpected(invalid_labels(debug_quoted(labels[i]) + " and " + debug_quoted(label) +
                                              " differ only in case or separators"));
    seen.push_back(std::move(n));
  }
  return {};
}

std::expected<std::vector<ClassifyResult>, InferenceError> score_reply(std::string_view reply,
                                                                       const std::vector<std::string>& labels) {
  if (auto ok = validate_labels(labels); !ok) return std::unexpected(ok.error());
  const std::string r = normalize_label_text(reply);
  std::vector<ClassifyResult> rows;
  if (!r.empty() && r.size() <= 19 && std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const std::uint64_t k = std::stoull(r);
    if (k >= 1 && k <= labels.size()) {
      for (std::size_t i = 0; i < labels.size(); ++i) rows.push_back({labels[i], i + 1 == k ? 1.0 : 0.0});
      sort_by_score(rows);
      return rows;
    }
  }
  const std::string padded = " " + r + " ";
  const std::vector<std::string_view> reply_words = words_of(r);
  double total = 0;
  for (const auto& label : labels) {
    const std::string l = normalize_label_text(label);
    double score = 0;
    const auto cps = gax_base::decode_utf8(l);
    if (padded.find(" " + l + " ") != std::string::npos) {
      score = r == l ? 1.0 : 0.8;
    } else if (std::any_of(cps.begin(), cps.end(), unspaced_script) && (r == l || r.find(l) != std::string::npos)) {
      score = r == l ? 1.0 : 0.8;
    } else {
      std::size_t n = 0, m = 0;
      for (std::string_view w : words_of(l)) {
        if (is_stop_word(w)) continue;
        ++n;
        if (std::find(reply_words.begin(), reply_words.end(), w) != reply_words.end()) ++m;
      }
      const double f = n == 0 ? 0.0 : static_cast<double>(m) / static_cast<double>(n);
      score = f >= 0.5 ? f * 0.5 : 0.0;
    }
    total += score;
    rows.push_back({label, score});
  }
  sort_by_score(rows);
  if (total <= 0)
    return std::unexpected(InferenceError(error::ClassifyReply{reply_excerpt(reply), "names none of the labels"}));
  if (rows.size() > 1 && rows[0].score < 1.0 && rows[0].score == rows[1].score)
    return std::unexpected(InferenceError(error::ClassifyReply{reply_excerpt(reply), "names several labels equally"}));
  for (auto& row : rows) row.score /= total;
  return rows;
}

std::expected<std::string, InferenceError> vorrel_request_body(std::string_view model, std::string_view text,
                                                               const std::vector<std::string>& labels) {
  if (auto ok = validate_labels(labels); !ok) return std::unexpected(ok.error());
  std::string criteria;
  for (const auto& label : labels) {
    if (!criteria.empty()) criteria.push_back(',');
    criteria += json_string(label) + ":" + json_string(normalize_label_text(label));
  }
  return R"({"model":)" + json_string(model) + R"(,"state":{"text":)" + json_string(text) +
         R"(},"questions":{"label":{"type":"choice","instructions":"Classify `text` into one of the labels.","criteria":{)" +
         criteria + "}}}}";
}

std::expected<std::vector<ClassifyResult>, InferenceError> vorrel_results(const gax_json::Value& reply,
                                                                          const std::vector<std::string>& labels) {
  const auto fail = [](std::string text) {
    return std::unexpected(InferenceError(error::InferenceFailed{std::move(text)}));
  };
  boost::system::error_code ec;
  const gax_json::Value* answer = reply.find_pointer("/answers/label", ec);
  // The reply is told by its size: a service's answer is never quoted whole.
  if (!answer)
    return fail("Vorrel response has no answer: " + gax_http::reply_size_text(boost::json::serialize(reply).size()));
  const auto* obj = answer->if_object();
  const gax_json::Value* choice = obj ? obj->if_contains("choice") : nullptr;
  if (!choice || !choice->is_string()) return fail("Vorrel answer has no choice");
  const std::string chosen(choice->as_string());
  if (std::find(labels.begin(), labels.end(), chosen) == labels.end())
    return fail("Vorrel chose " + debug_quoted(chosen) + ", which is not an offered label");
  const gax_json::Value* probs = obj->if_contains("probabilities");
  if (!probs || !probs->is_object()) return fail("Vorrel answer has no probabilities");
  std::vector<ClassifyResult> rows;
  for (const auto& label : labels) {
    const gax_json::Value* p = probs->as_object().if_contains(label);
    if (!p || !p->is_number()) return fail("Vorrel gave no probability for " + debug_quoted(label));
    rows.push_back({label, p->to_number<double>()});
  }
  sort_by_score(rows);
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ClassifyResult& r) { return r.label == chosen; });
  std::rotate(rows.begin(), it, it + 1);
  return rows;
}

}  // namespace gax_inference

using gax_json::field;
GAX_JSON_RECORD(gax_inference::ClassifyRequest, "ClassifyRequest", field("text", &gax_inference::ClassifyRequest::text),
                field("labels", &gax_inference::ClassifyRequest::labels),
                field("model", &gax_inference::ClassifyRequest::model))
GAX_JSON_RECORD(gax_inference::ClassifyResult, "ClassifyResult", field("label", &gax_inference::ClassifyResult::label),
                field("score", &gax_inference::ClassifyResult::score))
