// The fixed table of the speech-to-text and text-to-speech providers the system knows.
#pragma once

#include <string>
#include <vector>

namespace gax_voice {

struct VoiceProviderInfo {
  enum class Kind { stt, tts };
  std::string id;
  Kind kind = Kind::stt;
  bool available = false;
  std::string description;
};

std::vector<VoiceProviderInfo> list_voice_providers();
// Compact JSON array of {"id","kind","available","description"} objects, in table order.
std::string list_voice_providers_json();

}  // namespace gax_voice
