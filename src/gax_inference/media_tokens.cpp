#include "gax_inference/internal/media_tokens.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace gax_inference {
namespace {

constexpr std::uint64_t kImageTokens = 258;
constexpr std::uint64_t kFrameTokens = 258;
constexpr std::uint64_t kVideoSecondTokens = 263;
constexpr std::uint64_t kAudioSecondTokens = 32;
constexpr std::uint64_t kUnknownSeconds = 60;

std::uint64_t ceil4(std::uint64_t n) { return n / 4 + (n % 4 != 0); }

// The size of the file at `path` (links followed), or nothing.
std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t video_rule(std::uint64_t seconds, std::optional<float> fps, std::optional<std::uint32_t> max_frames) {
  if (fps) {
    double f = static_cast<double>(*fps);
    if (std::isnan(f) || f < 0) f = 0;
    const double raw = std::ceil(static_cast<double>(seconds) * f);
    std::uint64_t frames = 0;
    if (raw >= 18446744073709551615.0)
      frames = std::numeric_limits<std::uint64_t>::max();
    else if (raw > 0)
      frames = static_cast<std::uint64_t>(raw);
    if (max_frames) frames = std::min<std::uint64_t>(frames, *max_frames);
    return std::max<std::uint64_t>(frames, 1) * kFrameTokens;
  }
  if (!max_frames) return seconds * kVideoSecondTokens;
  return std::max<std::uint64_t>(std::min<std::uint64_t>(seconds, *max_frames), 1) * kFrameTokens;
}

struct MediaTokens {
  std::uint64_t operator()(const content::Text&) const { return 0; }
  std::uint64_t operator()(const content::ImageBase64&) const { return kImageTokens; }
  std::uint64_t operator()(const content::ImageUrl&) const { return kImageTokens; }
  std::uint64_t operator()(const content::VideoPath& b) const {
    const auto size = file_size(b.path);
    if (!size) return video_rule(kUnknownSeconds, b.fps, b.max_frames);
    if (*size == 0) return 0;
    return video_rule(std::max<std::uint64_t>(1, *size / 187'500), b.fps, b.max_frames);
  }
  std::uint64_t operator()(const content::VideoUrl& b) const {
    return video_rule(kUnknownSeconds, b.fps, b.max_frames);
  }
  std::uint64_t operator()(const content::VideoBase64& b) const {
    if (b.data.size() < 4) return 0;
    return video_rule(std::max<std::uint64_t>(1, b.data.size() / 250'000), b.fps, b.max_frames);
  }
  std::uint64_t operator()(const content::AudioPath& b) const {
    const auto size = file_size(b.path);
    if (!size) return kUnknownSeconds * kAudioSecondTokens;
    if (*size == 0) return 0;
    return std::max<std::uint64_t>(1, *size / 16'000) * kAudioSecondTokens;
  }
  std::uint64_t operator()(const content::AudioUrl&) const { return kUnknownSeconds * kAudioSecondTokens; }
  std::uint64_t operator()(const content::AudioBase64& b) const {
    if (b.data.size() < 4) return 0;
    const std::uint64_t bytes = b.data.size() / 4 * 3;
    return std::max<std::uint64_t>(1, bytes / 16'000) * kAudioSecondTokens;
  }
};

}  // namespace

std::uint64_t tool_defs_tokens(const std::vector<gax_json::Value>& tools) {
  if (tools.empty()) return 0;
  return ceil4(gax_json::to_string(tools).size());
}

std::uint64_t content_block_media_tokens(const ContentBlock& block) { return std::visit(MediaTokens{}, block); }

std::uint64_t messages_history_tokens(const std::vector<Message>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    if (const auto* multi = std::get_if<message::UserMultimodal>(&m)) {
      for (const auto& b : multi->content) {
        if (const auto* t = std::get_if<content::Text>(&b))
          total += ceil4(t->text.size());
        else
          total += content_block_media_tokens(b);
      }
    } else {
      total += ceil4(gax_json::to_string(m).size());
    }
  }
  return total;
}

std::uint64_t request_media_and_history_tokens(const std::optional<std::vector<ContentBlock>>& images,
                                               const std::optional<std::vector<Message>>& messages) {
  std::uint64_t total = 0;
  if (images)
    for (const auto& b : *images) total += content_block_media_tokens(b);
  if (messages) total += messages_history_tokens(*messages);
  return total;
}

}  // namespace gax_inference
