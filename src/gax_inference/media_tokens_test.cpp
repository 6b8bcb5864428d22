#include "gax_inference/internal/media_tokens.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

TEST(MediaTokens, ToolsAndHistory) {
  EXPECT_EQ(tool_defs_tokens({}), 0u);
  EXPECT_EQ(tool_defs_tokens({boost::json::parse("{}")}), 1u);
  EXPECT_EQ(messages_history_tokens({message::User{"hi"}}), 8u);  // {"role":"user","content":"hi"}: 30 bytes
  EXPECT_EQ(messages_history_tokens({message::UserMultimodal{{content::Text{"hello"}, content::ImageUrl{"u"}}}}), 260u);
  EXPECT_EQ(messages_history_tokens({message::UserMultimodal{{content::Text{"\xC3\xA9"}}}}), 1u);
  EXPECT_EQ(messages_history_tokens({}), 0u);
  EXPECT_EQ(request_media_and_history_tokens(std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(request_media_and_history_tokens(
                std::vector<ContentBlock>{content::Text{"x"}, content::ImageBase64{"AA==", "image/png"}},
                std::vector<Message>{message::User{"hi"}}),
            266u);
}

TEST(MediaTokens, VideoAndAudioBySizeFramesAndSeconds) {
  gax_testing::TempDir dir;
  const std::string empty = dir.write("empty.mp4", "").string();
  const std::string small = dir.write("small.mp4", std::string(100, 'x')).string();
  const std::string big = dir.write("big.mp4", std::string(1'000'000, 'x')).string();
  const std::string audio = dir.write("a.wav", std::string(48'000, 'x')).string();
  const std::string short_audio = dir.write("b.wav", std::string(8'000, 'x')).string();
  const std::string missing = (dir / "missing").string();
  const std::vector<std::pair<ContentBlock, std::uint64_t>> cases = {
      {content::Text{"abc"}, 0},
      {content::VideoPath{missing, {}, {}}, 15780},
      {content::VideoPath{empty, {}, {}}, 0},
      {content::VideoPath{small, {}, {}}, 263},
      {content::VideoPath{big, 1.0f, {}}, 1290},
      {content::VideoUrl{"u", 0.0f, {}}, 258},
      {content::VideoUrl{"u", -3.0f, {}}, 258},
      {content::VideoUrl{"u", {}, 0u}, 258},
      {content::VideoUrl{"u", 2.0f, 100u}, 25800},
      {content::VideoUrl{"u", {}, 10u}, 2580},
      {content::VideoUrl{"u", {}, {}}, 15780},
      {content::VideoBase64{"abc", "video/mp4", {}, {}}, 0},
      {content::VideoBase64{"abcd", "video/mp4", {}, {}}, 263},
      {content::AudioPath{audio, {}}, 96},
      {content::AudioPath{short_audio, {}}, 32},
      {content::AudioPath{missing, {}}, 1920},
      {content::AudioUrl{"u", {}}, 1920},
      {content::AudioBase64{"abcd", "audio/wav", {}}, 32},
      {content::AudioBase64{"abc", "audio/wav", {}}, 0},
  };
  for (const auto& [block, tokens] : cases)
    EXPECT_EQ(content_block_media_tokens(block), tokens) << gax_json::to_string(block);
}

}  // namespace
}  // namespace gax_inference
