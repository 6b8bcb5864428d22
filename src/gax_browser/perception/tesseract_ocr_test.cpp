#include "gax_browser/perception/tesseract_ocr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_browser::perception {
namespace {

// A tesseract program on a PATH of its own: it answers --version, records its arguments, and prints
// a 200 × 100 page with one word whose box is (20, 30, 60, 10) in pixels from the top left.
struct FakeTesseractProgram : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, tmp / "home", {}});
  void SetUp() override {
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(tmp / "shots");
  }
  void program(const std::string& body) {
    const auto p = tmp / "bin" / "tesseract";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  TesseractOcr engine() {
    return TesseractOcr(s.processes, {{"PATH", (tmp / "bin").string()}, {"ARGS_FILE", (tmp / "args").string()}});
  }
};

// Only shell built-ins: the program's PATH holds nothing else. Its arguments go to ARGS_FILE; the
// image, on its standard input, must begin as a PNG does.
const char* const kOneWord = R"(if [ "$1" = --version ]; then exit 0; fi
echo "$@" > "$ARGS_FILE"
IFS= read -r first
case "$first" in *PNG*) ;; *) exit 4 ;; esac
printf 'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n'
printf '1\t1\t0\t0\t0\t0\t0\t0\t200\t100\t-1\t\n'
printf '5\t1\t1\t1\t1\t1\t20\t30\t60\t10\t80\tSubmit\n')";

// A PNG's signature: the fake program never decodes what follows.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";

TEST_F(FakeTesseractProgram, ObservationsComeBackAsFractionsFromTheBottomLeft) {
  program(kOneWord);
  auto ocr = engine();
  EXPECT_TRUE(ocr.is_available());
  std::ofstream(tmp / "page.png") << kPng << "pixels";
  auto r = ocr.recognize(tmp / "page.png", OcrConfig{.languages = {"de"}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const OcrObservation& o = r->front();
  EXPECT_EQ(o.text, "Submit");
  EXPECT_FLOAT_EQ(o.confidence, 0.8f);
  EXPECT_DOUBLE_EQ(o.x, 0.1);
  EXPECT_DOUBLE_EQ(o.y, 0.6);
  EXPECT_DOUBLE_EQ(o.w, 0.3);
  EXPECT_DOUBLE_EQ(o.h, 0.1);
  // The image reaches the program on its standard input.
  EXPECT_EQ(gax_testing::read_file(tmp / "args"), "stdin stdout -l deu tsv\n");
}

TEST_F(FakeTesseractProgram, ThePipelinePlacesRecognisedTextOnThePage) {
  program(kOneWord);
  TesseractOcr ocr = engine();
  // A page twice the image's size: boxes scale with it.
  auto regions = run_ocr_blocking(ocr, std::string(kPng) + "a screenshot", 400, 200, tmp / "shots");
  ASSERT_TRUE(regions) << regions.error();
  ASSERT_EQ(regions->size(), 1u);
  EXPECT_EQ((*regions)[0].text, "Submit");
  EXPECT_DOUBLE_EQ((*regions)[0].bounds.x, 40);
  EXPECT_DOUBLE_EQ((*regions)[0].bounds.y, 60);
  EXPECT_DOUBLE_EQ((*regions)[0].bounds.width, 120);
  EXPECT_DOUBLE_EQ((*regions)[0].bounds.height, 20);
  // The screenshot was handed to the program, and its file is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "shots"));
  EXPECT_EQ(gax_testing::read_file(tmp / "args"), "stdin stdout tsv\n");
}

TEST_F(FakeTesseractProgram, FailuresCarryTheProgramsText) {
  auto missing = engine();
  EXPECT_FALSE(missing.is_available());
  program(R"(if [ "$1" = --version ]; then exit 0; fi
echo "cannot read image" >&2; exit 3)");
  std::ofstream(tmp / "page.png") << kPng << "pixels";
  TesseractOcr failing = engine();
  auto r = failing.recognize(tmp / "page.png", {});
  EXPECT_EQ(r.error(), "vision request failed: tesseract exited with exit status: 3: cannot read image");
  auto via_pipeline = run_ocr_blocking(failing, std::string(kPng) + "png", 10, 10, tmp / "shots");
  EXPECT_EQ(via_pipeline.error(),
            "ocr: vision request failed: tesseract exited with exit status: 3: cannot read image");
}

}  // namespace
}  // namespace gax_browser::perception
