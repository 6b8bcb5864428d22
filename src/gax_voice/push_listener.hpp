// The sending end of a push-fed session's audio: a bounded channel of PCM frames that the
// session's listener reads. A push waits for room, so a listener that falls behind slows the
// pusher instead of losing frames; once the channel is closed every push fails.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "gax_async/task.hpp"
#include "gax_voice/error.hpp"

namespace gax_async {
template <class T>
class Channel;
}

namespace gax_voice {

class PushHandle {
 public:
  explicit PushHandle(std::size_t capacity);
  ~PushHandle();

  // Waits for room; NotRunning once the channel is closed.
  gax_async::Task<std::expected<void, VoiceError>> push(std::string frame) const;
  // The listener's side: the next frame, none once closed and drained.
  gax_async::Task<std::optional<std::string>> next() const;
  void close() const;

 private:
  std::shared_ptr<gax_async::Channel<std::string>> channel_;
};

}  // namespace gax_voice
