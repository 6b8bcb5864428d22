// Prompt-token estimates for tool definitions, message history and media, without a tokenizer
// and without decoding any media: text at four bytes a token, images at 258, video by frames or
// seconds, audio by seconds guessed from sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gax_inference/messages.hpp"

namespace gax_inference {

std::uint64_t tool_defs_tokens(const std::vector<gax_json::Value>& tools);
std::uint64_t messages_history_tokens(const std::vector<Message>& messages);
// Reads the size of a video or audio file (never its content).
std::uint64_t content_block_media_tokens(const ContentBlock& block);
std::uint64_t request_media_and_history_tokens(const std::optional<std::vector<ContentBlock>>& images,
                                               const std::optional<std::vector<Message>>& messages);

}  // namespace gax_inference
