#include "gax_inference/tasks.hpp"

#include "gax_json/record.hpp"

namespace gax_inference {

std::optional<std::string> embed_instruction(const EmbedRequest& r) {
  if (!r.is_query) return std::nullopt;
  return r.instruction.value_or(std::string(kDefaultQueryInstruction));
}

}  // namespace gax_inference

using gax_json::field;
namespace gi = gax_inference;
namespace {
bool no_words(const std::vector<gi::TranscribedWord>& w) { return w.empty(); }
}  // namespace

GAX_JSON_RECORD(gax_inference::EmbedRequest, "EmbedRequest", field("texts", &gi::EmbedRequest::texts),
                field("model", &gi::EmbedRequest::model), field("instruction", &gi::EmbedRequest::instruction),
                field("is_query", &gi::EmbedRequest::is_query).defaulted())
GAX_JSON_RECORD(gax_inference::TranscribeRequest, "TranscribeRequest",
                field("audio_path", &gi::TranscribeRequest::audio_path), field("model", &gi::TranscribeRequest::model),
                field("language", &gi::TranscribeRequest::language), field("prompt", &gi::TranscribeRequest::prompt),
                field("timestamps", &gi::TranscribeRequest::timestamps).defaulted())
GAX_JSON_RECORD(gax_inference::TranscribedWord, "TranscribedWord", field("start", &gi::TranscribedWord::start),
                field("end", &gi::TranscribedWord::end), field("text", &gi::TranscribedWord::text))
GAX_JSON_RECORD(gax_inference::TranscribeResult, "TranscribeResult", field("text", &gi::TranscribeResult::text),
                field("model_used", &gi::TranscribeResult::model_used),
                field("language", &gi::TranscribeResult::language),
                field("words", &gi::TranscribeResult::words).defaulted().skip_if(&no_words),
                field("routing_explanation", &gi::TranscribeResult::routing_explanation))
