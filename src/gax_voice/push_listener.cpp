#include "gax_voice/push_listener.hpp"

#include "gax_async/channel.hpp"
#include "gax_async/coro.hpp"

namespace gax_voice {

PushHandle::PushHandle(std::size_t capacity)
    : channel_(std::make_shared<gax_async::Channel<std::string>>(capacity == 0 ? 1 : capacity)) {}

PushHandle::~PushHandle() = default;

gax_async::Task<std::expected<void, VoiceError>> PushHandle::push(std::string frame) const {
  auto channel = channel_;  // the channel outlives a handle dropped while this push waits
  const bool sent = co_await channel->send_async(std::move(frame));
  if (!sent) co_return std::unexpected(VoiceError::not_running());
  co_return std::expected<void, VoiceError>{};
}

gax_async::Task<std::optional<std::string>> PushHandle::next() const {
  auto channel = channel_;
  auto frame = co_await channel->recv();
  co_return frame;
}

void PushHandle::close() const { channel_->close(); }

}  // namespace gax_voice
