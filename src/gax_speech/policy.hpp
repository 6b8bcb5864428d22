// The engine's speech preferences: which rows transcription and synthesis prefer on each side,
// whether rows run on this machine come first, and whether remote rows stay candidates when a
// local one exists. A plain record, kept apart so the engine's headers can hold one cheaply.
#pragma once

#include <optional>
#include <string>

namespace gax_speech {

struct SpeechPolicy {
  // Compared with a row's display name, not its id.
  std::optional<std::string> local_stt_model, local_tts_model, remote_stt_model, remote_tts_model;
  bool local_first = true;
  bool allow_remote_fallback = true;
};

}  // namespace gax_speech
