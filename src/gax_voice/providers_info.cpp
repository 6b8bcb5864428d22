#include "gax_voice/providers_info.hpp"

#include "gax_json/json.hpp"
#include "gax_json/record.hpp"

GAX_JSON_DECLARE(gax_voice::VoiceProviderInfo::Kind)
GAX_JSON_DECLARE(gax_voice::VoiceProviderInfo)
GAX_JSON_ENUM(gax_voice::VoiceProviderInfo::Kind, "VoiceProviderKind", (gax_voice::VoiceProviderInfo::Kind::stt, "stt"),
              (gax_voice::VoiceProviderInfo::Kind::tts, "tts"))
GAX_JSON_RECORD(gax_voice::VoiceProviderInfo, "VoiceProviderInfo",
                gax_json::field("id", &gax_voice::VoiceProviderInfo::id),
                gax_json::field("kind", &gax_voice::VoiceProviderInfo::kind),
                gax_json::field("available", &gax_voice::VoiceProviderInfo::available),
                gax_json::field("description", &gax_voice::VoiceProviderInfo::description))

namespace gax_voice {

std::vector<VoiceProviderInfo> list_voice_providers() {
  using K = VoiceProviderInfo::Kind;
  return {
      {"elevenlabs", K::stt, true, "ElevenLabs Scribe cloud STT (requires API key)"},
      {"whisper_cpp", K::stt, true,
       "In-process Whisper via whisper.cpp (Metal on Apple Silicon, CPU elsewhere); model file downloaded on first "
       "use"},
      {"parakeet", K::stt, true, "NVIDIA Parakeet TDT via ONNX Runtime"},
      {"apple_speech", K::stt, false,
       "macOS SFSpeechRecognizer — on-device, free, multilingual, no model download (macOS 10.15+); host must call "
       "requestAuthorization at startup"},
      {"elevenlabs", K::tts, true, "ElevenLabs cloud TTS (requires API key)"},
      {"local", K::tts, true,
       "OpenAI-compatible /v1/audio/speech HTTP client (e.g. mlx-audio, Piper) — requires a separate server"},
      {"kokoro", K::tts, false,
       "In-process Kokoro-82M TTS via MLX/Metal — Apple Silicon macOS only; model downloaded on first use"},
      {"apple_speech", K::tts, false,
       "macOS AVSpeechSynthesizer — built-in, no model download, no MLX dependency (macOS 10.14+)"},
  };
}

std::string list_voice_providers_json() { return gax_json::to_string(list_voice_providers()); }

}  // namespace gax_voice
