#include "gax_browser/perception/pipeline.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gax_testing/temp_dir.hpp"

namespace gax_browser::perception {
namespace {

A11yNode node(std::string id, std::string role, std::optional<std::string> name, Bounds b) {
  A11yNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.bounds = b;
  return n;
}

TEST(AxConversion, FiltersTinyNodesAndUnnamedContainers) {
  AxConverter conv(1.0);
  auto els = conv.convert({
      node("ax_0", "button", "half", {10, 10, 0.5, 20}),
      node("ax_1", "button", "one", {10, 10, 1.0, 20}),
      node("ax_2", "generic", std::nullopt, {0, 0, 100, 100}),
      node("ax_3", "generic", "Main", {20, 20, 100, 100}),
      node("ax_4", "Section", "", {20, 20, 100, 100}),
      node("ax_5", "button", "nan", {10, 10, std::nan(""), 20}),
  });
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0].node_id, "ax_1");
  EXPECT_FLOAT_EQ(els[0].confidence, 0.95f + 0.02f - 0.10f);
  EXPECT_EQ(els[1].node_id, "ax_5");
  EXPECT_EQ(els[2].node_id, "ax_3");
  EXPECT_EQ(els[2].role.to_hash_string(), "container");
  EXPECT_FLOAT_EQ(els[2].confidence, 0.95f + 0.02f - 0.05f);
  EXPECT_EQ(els[3].node_id, "ax_4");  // an empty name is still a name
}

TEST(AxConversion, ScoresAndOrdersInteractiveFirst) {
  A11yNode small = node("ax_0", "button", "Go", {0, 0, 5, 5});
  A11yNode disabled = node("ax_1", "link", std::nullopt, {300, 50, 40, 40});
  disabled.disabled = true;
  A11yNode heading = node("ax_2", "heading", "Title", {0, 10, 400, 30});
  A11yNode right = node("ax_3", "button", "Close", {200, 50, 40, 40});
  auto els = AxConverter{}.convert({heading, disabled, small, right});
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0].node_id, "ax_0");
  EXPECT_FLOAT_EQ(els[0].confidence, 0.95f + 0.02f - 0.10f - 0.05f);
  EXPECT_EQ(els[1].node_id, "ax_3");  // same y: left to right
  EXPECT_EQ(els[1].icon, IconType::close);
  EXPECT_EQ(els[2].node_id, "ax_1");
  EXPECT_FALSE(els[2].enabled);
  EXPECT_FLOAT_EQ(els[2].confidence, 0.90f + 0.02f - 0.05f);
  EXPECT_EQ(els[3].node_id, "ax_2");  // the heading above them comes after every interactive one
  EXPECT_FALSE(els[3].icon);
  for (std::size_t i = 0; i < els.size(); ++i) EXPECT_EQ(els[i].id, "el_" + std::to_string(i));
}

TEST(TextBlocks, TakeNamedSizedTextNodes) {
  auto blocks = extract_ax_text_blocks({
      node("ax_0", "StaticText", " hi ", {1, 1, 10, 10}),
      node("ax_1", "heading", "flat", {1, 1, 0, 10}),
      node("ax_2", "button", "btn", {1, 1, 10, 10}),
      node("ax_3", "label", std::nullopt, {1, 1, 10, 10}),
      node("ax_4", "label", "Name", {1, 1, 10, 10}),
  });
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, " hi ");
  EXPECT_EQ(blocks[1].text, "Name");
  EXPECT_FALSE(blocks[1].from_ocr);
}

TEST(Signals, DetectFlagsAndTheFirstPageType) {
  auto s = SignalDetector{}.detect({
      node("ax_0", "dialog", "Accept all cookies", {}),
      node("ax_1", "textbox", "Password", {}),
      node("ax_2", "button", "Checkout", {}),
      node("ax_3", "progressbar", std::nullopt, {}),
  });
  EXPECT_TRUE(s.has_modal);
  EXPECT_TRUE(s.has_cookie_banner);
  EXPECT_FALSE(s.has_error);
  EXPECT_TRUE(s.is_loading);
  EXPECT_EQ(s.page_type, "login");
  auto e = SignalDetector{}.detect({node("ax_0", "alert", std::nullopt, {})});
  EXPECT_TRUE(e.has_error);
  EXPECT_FALSE(e.page_type);
}

// A recogniser that answers fixed observations and checks the image it was given.
class FakeOcr : public OcrEngine {
 public:
  bool available = true;
  std::expected<std::vector<OcrObservation>, std::string> answer;
  std::filesystem::path seen;
  std::string seen_bytes;

  bool is_available() override { return available; }
  std::expected<std::vector<OcrObservation>, std::string> recognize(const std::filesystem::path& image,
                                                                    const OcrConfig& config, std::stop_token) override {
    seen = image;
    std::ifstream in(image, std::ios::binary);
    seen_bytes.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(config.fast_path);
    EXPECT_TRUE(config.language_correction);
    EXPECT_TRUE(config.languages.empty());
    return answer;
  }
};

// The 24 first bytes of a PNG of `w` × `h` pixels (the header is all that is read of it here).
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s;
}

// An observation whose box is (x, y, w, h) in pixels of a `iw` × `ih` image, top-left origin.
OcrObservation obs(std::string text, double x, double y, double w, double h, double iw, double ih) {
  return OcrObservation{std::move(text), 0.8f, x / iw, 1.0 - (y + h) / ih, w / iw, h / ih};
}

TEST(OcrPerception, NamesTheSmallestUnnamedControlUnderTheText) {
  gax_testing::TempDir tmp;
  auto ocr = std::make_shared<FakeOcr>();
  // The image is 400 × 300 while the viewport says 800 × 600: boxes follow the image.
  ocr->answer = std::vector<OcrObservation>{
      obs("Submit", 100, 100, 40, 10, 400, 300),       // over both unnamed buttons: the smaller one
      obs("  ", 0, 0, 10, 10, 400, 300),               // blank: dropped
      obs("title", 0, 0, 50, 10, 400, 300),            // known heading text in other case: dropped
      obs("Fresh words", 300, 250, 50, 10, 400, 300),  // no control under it: a text block
      obs("flat", 10, 10, 0, 10, 400, 300),            // no width: dropped
  };
  VisionPerceptionPipeline pipe(ocr, tmp.path());
  std::vector<A11yNode> nodes{
      node("ax_0", "button", std::nullopt, {90, 95, 200, 30}),
      node("ax_1", "button", "  ", {95, 98, 60, 15}),
      node("ax_2", "heading", "Title", {0, 0, 100, 20}),
  };
  std::string png = png_header(400, 300) + "rest";
  auto map = pipe.perceive(png, nodes, "http://x/", Viewport{800, 600}, {});
  ASSERT_TRUE(map);
  EXPECT_EQ(ocr->seen_bytes, png);
  EXPECT_FALSE(std::filesystem::exists(ocr->seen));
  EXPECT_TRUE(ocr->seen.filename().string().starts_with(".tmp"));
  EXPECT_EQ(ocr->seen.extension(), ".png");

  const UiElement* small = nullptr;
  for (const UiElement& e : map->elements)
    if (e.node_id == "ax_1") small = &e;
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->name, "Submit");
  EXPECT_FLOAT_EQ(small->confidence, 0.98f);
  EXPECT_EQ(small->source.kind, ElementSource::Kind::Combined);
  for (const UiElement& e : map->elements) {
    if (e.node_id == "ax_0") {
      EXPECT_FALSE(e.name);
    }
  }

  ASSERT_EQ(map->text_blocks.size(), 2u);
  EXPECT_EQ(map->text_blocks[1].text, "Fresh words");
  EXPECT_TRUE(map->text_blocks[1].from_ocr);
  EXPECT_DOUBLE_EQ(map->text_blocks[1].bounds.x, 300);
  EXPECT_DOUBLE_EQ(map->text_blocks[1].bounds.y, 250);
  EXPECT_DOUBLE_EQ(map->text_blocks[1].bounds.width, 50);
}

TEST(OcrPerception, WithoutARecogniserOrOnItsFailureTheTreeAloneDecides) {
  gax_testing::TempDir tmp;
  std::vector<A11yNode> nodes{node("ax_0", "button", std::nullopt, {90, 95, 200, 30}),
                              node("ax_1", "heading", "Title", {0, 0, 100, 20})};
  auto plain = VisionPerceptionPipeline(nullptr, tmp.path()).perceive("", nodes, "u", {800, 600}, {});
  ASSERT_TRUE(plain);

  auto off = std::make_shared<FakeOcr>();
  off->available = false;
  auto a = VisionPerceptionPipeline(off, tmp.path()).perceive(png_header(10, 10), nodes, "u", {800, 600}, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content_hash, plain->content_hash);
  EXPECT_TRUE(off->seen.empty());

  auto failing = std::make_shared<FakeOcr>();
  failing->answer = std::unexpected(std::string("tesseract exited with status 1"));
  auto b = VisionPerceptionPipeline(failing, tmp.path()).perceive(png_header(10, 10), nodes, "u", {800, 600}, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content_hash, plain->content_hash);
  EXPECT_FALSE(std::filesystem::exists(failing->seen));

  auto ocr = std::make_shared<FakeOcr>();
  auto err = run_ocr_blocking(*ocr, "x", 1, 1, tmp.path() / "missing");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with("temp file: ")) << err.error();
  failing->answer = std::unexpected(std::string("boom"));
  EXPECT_EQ(run_ocr_blocking(*failing, "x", 1, 1, tmp.path()).error(), "ocr: boom");
}

TEST(OcrPerception, PngSizeReadsTheHeaderOnly) {
  EXPECT_EQ(png_size(png_header(1280, 720)), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_FALSE(png_size("GIF89a.................."));
  EXPECT_FALSE(png_size(png_header(0, 5)));
}

TEST(Perception, EmptyTreeGivesAnEmptyMap) {
  gax_testing::TempDir tmp;
  auto m = VisionPerceptionPipeline(nullptr, tmp.path()).perceive("", {}, "about:blank", {1, 1}, {});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->elements.empty());
  EXPECT_TRUE(m->text_blocks.empty());
  EXPECT_FALSE(m->signals.page_type);
}

}  // namespace
}  // namespace gax_browser::perception
