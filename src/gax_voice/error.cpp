#include "gax_voice/error.hpp"

namespace gax_voice {

std::string VoiceError::message() const {
  switch (kind) {
    case Kind::audio_device: return "audio device error: " + detail;
    case Kind::capture: return "audio capture error: " + detail;
    case Kind::playback: return "audio playback error: " + detail;
    case Kind::stt_provider: return "STT provider error: " + detail;
    case Kind::tts_provider: return "TTS provider error: " + detail;
    case Kind::config: return "configuration error: " + detail;
    case Kind::already_running: return "voice listener already running";
    case Kind::not_running: return "voice listener not running";
    case Kind::io: return "io error: " + detail;
  }
  return detail;
}

}  // namespace gax_voice
