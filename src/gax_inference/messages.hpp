// The conversation every model back-end receives and returns: messages, the media blocks of a
// user turn, the tool calls and reasoning blocks of an assistant turn, and the fence put around
// text that came from outside the system before a model sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_inference {

// Where a tool result's content came from; external content is fenced before a model sees it.
enum class Provenance : std::uint8_t { internal, external };

// The default detail level of an image link: "auto".
std::string default_detail();

namespace content {
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct ImageBase64 {
  std::string data;  // standard Base64
  std::string media_type;
  friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
};
struct ImageUrl {
  std::string url;
  std::string detail = default_detail();
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};
struct VideoPath {
  std::string path;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  friend bool operator==(const VideoPath&, const VideoPath&) = default;
};
struct VideoUrl {
  std::string url;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  friend bool operator==(const VideoUrl&, const VideoUrl&) = default;
};
struct VideoBase64 {
  std::string data;
  std::string media_type;
  std::optional<float> fps;
  std::optional<std::uint32_t> max_frames;
  friend bool operator==(const VideoBase64&, const VideoBase64&) = default;
};
struct AudioPath {
  std::string path;
  std::optional<std::uint32_t> sample_rate;  // hertz
  friend bool operator==(const AudioPath&, const AudioPath&) = default;
};
struct AudioUrl {
  std::string url;
  std::optional<std::uint32_t> sample_rate;
  friend bool operator==(const AudioUrl&, const AudioUrl&) = default;
};
struct AudioBase64 {
  std::string data;
  std::string media_type;
  std::optional<std::uint32_t> sample_rate;
  friend bool operator==(const AudioBase64&, const AudioBase64&) = default;
};
}  // namespace content

// Tagged by "type": text, image_base64, image_url, video_path, video_url, video_base64,
// audio_path, audio_url, audio_base64.
using ContentBlock =
    std::variant<content::Text, content::ImageBase64, content::ImageUrl, content::VideoPath, content::VideoUrl,
                 content::VideoBase64, content::AudioPath, content::AudioUrl, content::AudioBase64>;

bool is_video(const ContentBlock& b);
bool is_audio(const ContentBlock& b);

struct ToolCall {
  std::optional<std::string> id;  // the provider's identifier of the call
  std::string name;
  std::map<std::string, gax_json::Value> arguments;  // must be a JSON object
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ThinkingBlock {
  std::string text;
  std::optional<std::string> signature;      // returned to the provider unchanged
  std::optional<std::string> redacted_data;  // a reasoning block whose text the provider withheld
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

namespace message {
struct System {
  std::string content;
  friend bool operator==(const System&, const System&) = default;
};
struct User {
  std::string content;
  friend bool operator==(const User&, const User&) = default;
};
struct UserMultimodal {
  std::vector<ContentBlock> content;
  friend bool operator==(const UserMultimodal&, const UserMultimodal&) = default;
};
struct Assistant {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::vector<ThinkingBlock> thinking;
  std::optional<std::string> model_id;
  bool local_last_resort = false;  // produced by the on-device last-resort model
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  Provenance provenance = Provenance::internal;
  std::optional<bool> ok;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
// A provider's raw output items, replayed verbatim to the protocol that produced them.
struct ProviderOutputItems {
  std::string protocol;
  std::vector<gax_json::Value> items;
  friend bool operator==(const ProviderOutputItems&, const ProviderOutputItems&) = default;
};
}  // namespace message

// Tagged by "role": system, user, user_multimodal, assistant, tool_result, provider_output_items.
using Message = std::variant<message::System, message::User, message::UserMultimodal, message::Assistant,
                             message::ToolResult, message::ProviderOutputItems>;

// Wraps text retrieved from outside the system in a fence that marks it as data, not instructions.
// A closing tag inside the text is defused, so the result holds exactly one, at its very end.
std::string fence_external(std::string_view text);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::Provenance)
GAX_JSON_DECLARE(gax_inference::content::Text)
GAX_JSON_DECLARE(gax_inference::content::ImageBase64)
GAX_JSON_DECLARE(gax_inference::content::ImageUrl)
GAX_JSON_DECLARE(gax_inference::content::VideoPath)
GAX_JSON_DECLARE(gax_inference::content::VideoUrl)
GAX_JSON_DECLARE(gax_inference::content::VideoBase64)
GAX_JSON_DECLARE(gax_inference::content::AudioPath)
GAX_JSON_DECLARE(gax_inference::content::AudioUrl)
GAX_JSON_DECLARE(gax_inference::content::AudioBase64)
GAX_JSON_DECLARE(gax_inference::ContentBlock)
GAX_JSON_DECLARE(gax_inference::ToolCall)
GAX_JSON_DECLARE(gax_inference::ThinkingBlock)
GAX_JSON_DECLARE(gax_inference::message::System)
GAX_JSON_DECLARE(gax_inference::message::User)
GAX_JSON_DECLARE(gax_inference::message::UserMultimodal)
GAX_JSON_DECLARE(gax_inference::message::Assistant)
GAX_JSON_DECLARE(gax_inference::message::ToolResult)
GAX_JSON_DECLARE(gax_inference::message::ProviderOutputItems)
GAX_JSON_DECLARE(gax_inference::Message)
