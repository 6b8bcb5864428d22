#include "gax_vision/ocr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gax_async/coro.hpp"
#include "gax_services/services.hpp"
#include "gax_services/testing.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

// Configurations name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_vision {
namespace {

using ocr_tesseract::arguments;
using ocr_tesseract::bcp47_to_tesseract;
using ocr_tesseract::parse_tsv;

TEST(OcrCommandLine, LanguagesDictionariesAndPaths) {
  EXPECT_EQ(bcp47_to_tesseract("en-US"), "eng");
  EXPECT_EQ(bcp47_to_tesseract("zh-Hant"), "chi_sim");
  EXPECT_EQ(bcp47_to_tesseract("pt_BR"), "por");
  EXPECT_EQ(bcp47_to_tesseract("DE"), "deu");
  EXPECT_EQ(bcp47_to_tesseract("eng"), "eng");
  EXPECT_EQ(bcp47_to_tesseract("sv-SE"), "sv-SE");
  using V = std::vector<std::string>;
  EXPECT_EQ(arguments("a.png", {}), (V{"a.png", "stdout", "tsv"}));
  EXPECT_EQ(arguments("a.png", {.languages = {"en-US", "zh-Hant", "pt_BR"}}),
            (V{"a.png", "stdout", "-l", "eng+chi_sim+por", "tsv"}));
  EXPECT_EQ(arguments("-scan.png", {.language_correction = false}),
            (V{"./-scan.png", "stdout", "-c", "load_system_dawg=0", "-c", "load_freq_dawg=0", "tsv"}));
}

constexpr std::string_view kHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
constexpr std::string_view kPage = "1\t1\t0\t0\t0\t0\t0\t0\t1000\t500\t-1\t\n";
constexpr std::string_view kHello = "5\t1\t1\t1\t1\t1\t100\t50\t200\t25\t91.5\tHello\n";

TEST(OcrTsv, WordRowsBecomeBoxesFromTheBottomLeft) {
  auto r = parse_tsv(std::string(kHeader) + std::string(kPage) + std::string(kHello), 0);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Observation& o = (*r)[0];
  EXPECT_EQ(o.text, "Hello");
  EXPECT_FLOAT_EQ(o.confidence, 0.915f);
  EXPECT_DOUBLE_EQ(o.x, 0.1);
  EXPECT_DOUBLE_EQ(o.y, 0.85);
  EXPECT_DOUBLE_EQ(o.w, 0.2);
  EXPECT_DOUBLE_EQ(o.h, 0.05);
}

TEST(OcrTsv, RowsKeptAndSkipped) {
  struct Case {
    const char* name;
    std::string body;  // after the header
    float min_height;
    std::vector<std::string> words;
  };
  const std::string page(kPage), hello(kHello);
  const Case cases[] = {
      {"header alone", "", 0, {}},
      {"non-word confidence", page + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t-1\tx\n", 0, {}},
      {"empty text", page + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t90\t  \n", 0, {}},
      {"short row", page + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t90\n", 0, {}},
      {"line rows ignored", page + "4\t1\t1\t1\t1\t0\t1\t1\t1\t1\t90\tline\n" + hello, 0, {"Hello"}},
      {"height filter drops", page + hello, 0.06f, {}},
      {"height filter keeps", page + hello, 0.05f, {"Hello"}},
      {"negative height filter", page + hello, -1.0f, {"Hello"}},
      {"page row with its empty text field",
       std::string("1\t1\t0\t0\t0\t0\t0\t0\t10\t10\t-1\t\n") + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t50\tTab\n",
       0,
       {"Tab"}},
      {"CRLF and blank lines", page + "\r\n\n" + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t50\tWin\r\n", 0, {"Win"}},
      {"unparsable numbers count as 0", page + "5\t1\t1\t1\t1\t1\tx\ty\t1\t1\t50\tOdd\n", 0, {"Odd"}},
  };
  for (const auto& c : cases) {
    auto r = parse_tsv(std::string(kHeader) + c.body, c.min_height);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::vector<std::string> words;
    for (const auto& o : *r) words.push_back(o.text);
    EXPECT_EQ(words, c.words) << c.name;
  }
  auto high = parse_tsv(std::string(kHeader) + page + "5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t150\tSure\n", 0);
  EXPECT_EQ((*high)[0].confidence, 1.0f);
}

TEST(OcrTsv, MalformedOutput) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "tesseract output was malformed: empty tesseract output"},
      {std::string(kHello),
       "tesseract output was malformed: unexpected tesseract TSV header: "
       "5\t1\t1\t1\t1\t1\t100\t50\t200\t25\t91.5\tHello"},
      {"lev\n", "tesseract output was malformed: unexpected tesseract TSV header: lev"},
      {std::string(kHeader) + std::string(kHello),
       "tesseract output was malformed: tesseract TSV missing page dimensions"},
      {std::string(kHeader) + "1\t1\t0\t0\t0\t0\t0\t0\t0\t500\t-1\t\n" + std::string(kHello),
       "tesseract output was malformed: tesseract TSV missing page dimensions"},
  };
  for (const auto& c : cases) {
    auto r = parse_tsv(c.text, 0);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

struct FakeTesseract : ::testing::Test {
  gax_testing::TempDir tmp;
  gax_services::Services s = gax_services::test_services({gax_testing::ManualClock::make(), nullptr, tmp / "home", {}});
  std::filesystem::path image = tmp / "page.png";
  void SetUp() override {
    std::filesystem::create_directories(tmp / "bin");
    // A PNG's signature and then anything: the fake programs never decode it.
    std::ofstream(image, std::ios::binary) << "\x89PNG\r\n\x1a\nnot really a picture";
  }
  void program(const std::string& body) {
    const auto p = tmp / "bin" / "tesseract";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  Tesseract engine() { return Tesseract(s.processes, {{"PATH", (tmp / "bin").string()}}); }
};

TEST_F(FakeTesseract, MissingProgramIsUnavailableButAMissingImageIsReportedFirst) {
  auto t = engine();
  EXPECT_FALSE(gax_async::block_on(t.is_available()));
  auto missing = gax_async::block_on(t.recognize((tmp / "nope.png").string(), {}));
  EXPECT_EQ(missing.error().message(), "vision request failed: image not found: " + (tmp / "nope.png").string());
  auto r = gax_async::block_on(t.recognize(image.string(), {}));
  EXPECT_EQ(r.error().message(),
            "vision request failed: tesseract CLI not found on PATH; install tesseract for cross-platform OCR");
  EXPECT_EQ(gax_async::block_on(t.recognize("", {})).error().message(), "invalid input: image path is empty");
  EXPECT_EQ(gax_async::block_on(t.recognize("\xff.png", {})).error().message(),
            "invalid input: image path is not valid UTF-8");
}

TEST_F(FakeTesseract, TheAnswerOfTheProbeIsKept) {
  program("exit 0");
  auto t = engine();
  EXPECT_TRUE(gax_async::block_on(t.is_available()));
  std::filesystem::remove(tmp / "bin" / "tesseract");
  EXPECT_TRUE(gax_async::block_on(t.is_available()));
  auto r = gax_async::block_on(t.recognize(image.string(), {}));
  EXPECT_TRUE(r.error().message().starts_with("vision request failed: failed to run tesseract: "))
      << r.error().message();
}

TEST_F(FakeTesseract, ArgumentsGoOutAndFailuresComeBack) {
  // The fake answers --version, then echoes its arguments as a page with one word per argument.
  program(R"sh(if [ "$1" = --version ]; then exit 0; fi
if [ -n "$FAIL" ]; then echo "  cannot read image  " >&2; exit 3; fi
printf 'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n'
printf '1\t1\t0\t0\t0\t0\t0\t0\t100\t100\t-1\t\n'
for a in "$@"; do printf '5\t1\t1\t1\t1\t1\t0\t0\t10\t10\t90\t%s\n' "$a"; done
printf '5\t1\t1\t1\t1\t1\t0\t0\t10\t10\t90\tomp=%s\n' "$OMP_THREAD_LIMIT"
printf '5\t1\t1\t1\t1\t1\t0\t0\t10\t10\t90\tstdin=%s\n' "$(/usr/bin/wc -c | /usr/bin/tr -d ' ')")sh");
  auto t = engine();
  auto r = gax_async::block_on(t.recognize(image.string(), {.languages = {"fr"}, .language_correction = false}));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> words;
  for (const auto& o : *r) words.push_back(o.text);
  // The image goes in on standard input, whole: the program never opens the path itself.
  EXPECT_EQ(words, (std::vector<std::string>{"stdin", "stdout", "-l", "fra", "-c", "load_system_dawg=0", "-c",
                                             "load_freq_dawg=0", "tsv", "omp=1",
                                             "stdin=" + std::to_string(std::filesystem::file_size(image))}));
  Tesseract failing(s.processes, {{"PATH", (tmp / "bin").string()}, {"FAIL", "1"}});
  EXPECT_EQ(gax_async::block_on(failing.recognize(image.string(), {})).error().message(),
            "vision request failed: tesseract exited with exit status: 3: cannot read image");
}

TEST(OcrInput, ImageFormatsByTheirFirstBytes) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"\x89PNG\r\n\x1a\n...."s, "PNG"},
      {"\xff\xd8\xff\xe0..JFIF"s, "JPEG"},
      {"II*\0...."s, "TIFF"},
      {"MM\0*...."s, "TIFF"},
      {"GIF89a...."s, "GIF"},
      {"GIF87a...."s, "GIF"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "WebP"},
      {"BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0...."s, "BMP"},
      {"P6\n640 480\n255\n"s, "PNM"},
      {"P1 2 2\n0 1 1 0\n"s, "PNM"},
      // Text, which tesseract would read as a list of image paths, one per line.
      {"/etc/passwd\nTOKEN=abc\n"s, nullptr},
      {""s, nullptr},
      {"\x89PNG"s, nullptr},
      {"RIFF\x10\0\0\0WAVEfmt "s, nullptr},
      {"BMW drivers\nlist\n"s, nullptr},
      {"P1ckles\n"s, nullptr},
      {"PK\x03\x04"s, nullptr},
  };
  for (const auto& [head, format] : cases) {
    auto f = ocr_tesseract::image_format(head);
    if (format) {
      ASSERT_TRUE(f) << head;
      EXPECT_EQ(*f, format) << head;
    } else {
      EXPECT_FALSE(f) << head << " read as " << *f;
    }
  }
}

TEST_F(FakeTesseract, AFileThatIsNoImageIsRefusedUnreadByTheProgramAndUnquoted) {
  // The fake records each run: none may happen for these files.
  program("[ \"$1\" = --version ] && exit 0\ntouch " + (tmp / "ran").string() + "\nexit 1");
  auto t = engine();
  const auto text = tmp / "env";
  std::ofstream(text) << "GAX_TOKEN=very-secret\n/etc/passwd\n";
  auto r = gax_async::block_on(t.recognize(text.string(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid input: not an image tesseract reads (PNG, JPEG, TIFF, BMP, GIF, PNM or WebP): " + text.string());
  const auto fifo = tmp / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = gax_async::block_on(t.recognize(fifo.string(), {}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "vision request failed: cannot read image: not a regular file: " + fifo.string());
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
  // A program failure quotes a short excerpt of what it wrote, never all of it.
  program("[ \"$1\" = --version ] && exit 0\n/usr/bin/head -c 100000 /dev/zero | /usr/bin/tr '\\0' x >&2\nexit 2");
  auto failed = gax_async::block_on(engine().recognize(image.string(), {}));
  ASSERT_FALSE(failed);
  EXPECT_LT(failed.error().message().size(), 400u) << failed.error().message().size();
}

// The real program on a picture drawn here, when the machine has both tools.
TEST_F(FakeTesseract, RealTesseractReadsARenderedLine) {
  const auto png = tmp / "line.png";
  const std::string draw =
      "convert -size 640x120 xc:white -font DejaVu-Sans -pointsize 48 -fill black -annotate "
      "+20+80 'Hello Quartz World' '" +
      png.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(draw.c_str()), 0) << "ImageMagick's convert is needed (scripts/debian-packages.txt)";
  Tesseract real(s.processes);
  ASSERT_TRUE(gax_async::block_on(real.is_available())) << "tesseract-ocr is needed (scripts/debian-packages.txt)";
  auto r = gax_async::block_on(real.recognize(png.string(), {.languages = {"en-US"}}));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> words;
  for (const auto& o : *r) words.push_back(o.text);
  EXPECT_EQ(words, (std::vector<std::string>{"Hello", "Quartz", "World"}));
  // Left to right on one line, in the upper half of the page.
  EXPECT_LT((*r)[0].x, (*r)[1].x);
  EXPECT_GT((*r)[0].y, 0.3);
  EXPECT_GT((*r)[0].confidence, 0.5f);
  // A height filter above the text's height keeps nothing.
  auto none = gax_async::block_on(real.recognize(png.string(), {.minimum_text_height = 0.9f}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace gax_vision
