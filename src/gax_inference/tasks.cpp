#include "gax_inference/internal/tasks.hpp"

#include "gax_json/record.hpp"

namespace gax_inference {

std::optional<std::string> embed_instruction(const EmbedRequest& r) {
  if (!r.is_query) return std::nullopt;
  return r.instruction.value_or(std::string(kDefaultQueryInstruction));
}

std::string default_audio_format() { return "wav"; }
std::string default_image_format() { return "png"; }

std::vector<std::string> requested_advanced_controls(const SynthesizeRequest& r) {
  std::vector<std::string> out;
  if (r.reference_audio_path) out.emplace_back("reference_audio_path");
  if (r.reference_text) out.emplace_back("reference_text");
  if (r.voice_instruction) out.emplace_back("voice_instruction");
  return out;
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
GAX_JSON_RECORD(gax_inference::SynthesizeRequest, "SynthesizeRequest", field("text", &gi::SynthesizeRequest::text),
                field("model", &gi::SynthesizeRequest::model), field("voice", &gi::SynthesizeRequest::voice),
                field("language", &gi::SynthesizeRequest::language), field("speed", &gi::SynthesizeRequest::speed),
                field("output_path", &gi::SynthesizeRequest::output_path),
                field("format", &gi::SynthesizeRequest::format).defaulted(),
                field("reference_audio_path", &gi::SynthesizeRequest::reference_audio_path).alias("ref_audio"),
                field("reference_text", &gi::SynthesizeRequest::reference_text).alias("ref_text"),
                field("voice_instruction", &gi::SynthesizeRequest::voice_instruction).alias("instruct"),
                field("strict_capabilities", &gi::SynthesizeRequest::strict_capabilities).defaulted())
GAX_JSON_RECORD(gax_inference::SynthesizeResult, "SynthesizeResult",
                field("audio_path", &gi::SynthesizeResult::audio_path),
                field("media_type", &gi::SynthesizeResult::media_type),
                field("model_used", &gi::SynthesizeResult::model_used),
                field("voice_used", &gi::SynthesizeResult::voice_used),
                field("routing_explanation", &gi::SynthesizeResult::routing_explanation))
using GI = gax_inference::GenerateImageRequest;
GAX_JSON_RECORD(gax_inference::GenerateImageRequest, "GenerateImageRequest", field("prompt", &GI::prompt),
                field("model", &GI::model), field("negative_prompt", &GI::negative_prompt), field("width", &GI::width),
                field("height", &GI::height), field("steps", &GI::steps), field("guidance", &GI::guidance),
                field("seed", &GI::seed), field("output_path", &GI::output_path),
                field("format", &GI::format).defaulted(), field("input_image_path", &GI::input_image_path),
                field("variant_count", &GI::variant_count), field("parent_image_path", &GI::parent_image_path))
