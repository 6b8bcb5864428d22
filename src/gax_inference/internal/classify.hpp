// Classification: the request and result records, label validation, the normalisation all label
// matching uses, the scoring of a local model's free-text reply, and the Vorrel classifier's
// request body and reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_inference/internal/errors.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

struct ClassifyRequest {
  std::string text;
  std::vector<std::string> labels;
  std::optional<std::string> model;
  friend bool operator==(const ClassifyRequest&, const ClassifyRequest&) = default;
};

struct ClassifyResult {
  std::string label;
  double score = 0;
  friend bool operator==(const ClassifyResult&, const ClassifyResult&) = default;
};

// Lower-cased (Unicode), cut at every character that is neither a letter nor a digit, the words
// joined with single spaces.
std::string normalize_label_text(std::string_view text);
std::expected<void, InferenceError> validate_labels(const std::vector<std::string>& labels);
// One row per label, scores summing to 1, best first.
std::expected<std::vector<ClassifyResult>, InferenceError> score_reply(std::string_view reply,
                                                                       const std::vector<std::string>& labels);
std::expected<std::string, InferenceError> vorrel_request_body(std::string_view model, std::string_view text,
                                                               const std::vector<std::string>& labels);
// The chosen label first, then the others by descending probability.
std::expected<std::vector<ClassifyResult>, InferenceError> vorrel_results(const gax_json::Value& reply,
                                                                          const std::vector<std::string>& labels);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::ClassifyRequest)
GAX_JSON_DECLARE(gax_inference::ClassifyResult)
