// Proxies of the daemon's inference, speech, media and model-registry methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_daemon_client/proxy/frame.hpp"

// The caller's request, parsed, is the params.
#define GAX_INFERENCE_PASS_PROXIES(X)                                                                              \
  X(infer, "infer", call, "invalid GenerateRequest JSON: {}", "serialize infer result: {}")                        \
  X(rerank, "rerank", call, "invalid RerankRequest JSON: {}", "serialize rerank result: {}")                       \
  X(search, "search", call, "invalid SearchRequest JSON: {}", "serialize search result: {}")                       \
  X(web_fetch, "web_fetch", call, "invalid FetchRequest JSON: {}", "serialize web_fetch result: {}")               \
  X(synthesize, "synthesize", call, "invalid SynthesizeRequest JSON: {}", "serialize synthesize result: {}")       \
  X(transcribe, "transcribe", call, "invalid TranscribeRequest JSON: {}", "serialize transcribe result: {}")       \
  X(image_generate, "image.generate", call, "invalid GenerateImageRequest JSON: {}", "serialize image result: {}") \
  X(video_generate, "video.generate", call, "invalid GenerateVideoRequest JSON: {}", "serialize video result: {}")

// No arguments; the params are fixed. The two voice rows render with the
// value's own text form, which cannot fail: they have no reply fault.
#define GAX_INFERENCE_FIXED_PROXIES(X)                                                                  \
  X(models_list, "models.list", call, null, "serialize models.list result: {}")                         \
  X(models_list_unified, "models.list_unified", call, null, "serialize models.list_unified result: {}") \
  X(models_stats, "models.stats", call, null, "serialize models.stats result: {}")                      \
  X(speech_prepare, "speech.prepare", call, null, "serialize speech.prepare result: {}")                \
  X(prepare_diarizer, "voice.prepare_diarizer", call, null, "")                                         \
  X(prepare_parakeet, "voice.prepare_parakeet", call, null, "")

namespace gax_daemon_client::proxy {

GAX_INFERENCE_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_INFERENCE_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)

// Typed params.
Proxy<std::string> proxy_embed(Client client, std::string texts_json, std::optional<std::string> model);
Proxy<std::string> proxy_classify(Client client, std::string text, std::string labels_json,
                                  std::optional<std::string> model);
Proxy<std::string> proxy_tokenize(Client client, std::string model, std::string text);
Proxy<std::string> proxy_detokenize(Client client, std::string model, std::vector<std::uint32_t> tokens);
// `intent` is already parsed by the caller; a given null is sent as null.
Proxy<std::string> proxy_models_route(Client client, std::string prompt, std::optional<Json> intent);

// Model management, through the generic model-management proxies.
Proxy<std::string> proxy_models_pull(Client client, std::string name);
Proxy<std::string> proxy_models_adopt(Client client, std::string model_id);
Proxy<std::string> proxy_models_remove(Client client, std::string model_id);
Proxy<std::string> proxy_models_resource_policy_set(Client client, std::string policy_json);
Proxy<std::string> proxy_models_preflight(Client client, std::string model_id, std::uint64_t context_tokens);
Proxy<std::string> proxy_models_resource_policy_get(Client client);

}  // namespace gax_daemon_client::proxy
