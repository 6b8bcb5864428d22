// The reading of one parsed Chat Completions chunk, shared by the line reader and the handlers that
// look at the parsed chunk first (OpenRouter's error events).
#pragma once

#include <vector>

#include "gax_inference/protocol/stream.hpp"
#include "gax_json/json.hpp"

namespace gax_inference::stream::internal {

void read_chat_chunk(const gax_json::Node& root, std::vector<StreamEvent>& out);

}  // namespace gax_inference::stream::internal
