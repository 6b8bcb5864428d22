// The one error of the voice component: a kind and, for most kinds, a message.
#pragma once

#include <string>

namespace gax_voice {

struct VoiceError {
  enum class Kind {
    audio_device,
    capture,
    playback,
    stt_provider,
    tts_provider,
    config,
    already_running,
    not_running,
    io
  };
  Kind kind = Kind::config;
  std::string detail;  // the message (for io, the operating system's text); empty for the fixed kinds

  static VoiceError config(std::string m) { return {Kind::config, std::move(m)}; }
  static VoiceError stt_provider(std::string m) { return {Kind::stt_provider, std::move(m)}; }
  static VoiceError io(std::string m) { return {Kind::io, std::move(m)}; }
  static VoiceError not_running() { return {Kind::not_running, {}}; }

  // "configuration error: ...", "voice listener not running", "io error: ...".
  std::string message() const;
};

}  // namespace gax_voice
