// Speech and perception beside the bare tools, in one run:
// - word segmentation: gax_nlp::tokenize_words against ICU's word break iterator used alone (one
//   iterator, built once and reused), collecting the same words (segments holding a letter or
//   digit) as strings from the same text: once as one 1 MB text, once as its ~130-byte sentences,
//   one call each (where the cost around ICU per call shows);
// - OCR: gax_vision::Tesseract::recognize (the probe already made, the TSV read into boxes)
//   against running `tesseract <png> stdout tsv` directly and reading its output, on a page the
//   benchmark draws with ImageMagick. Both run tesseract with one OpenMP thread.
// The two sides of a comparison take turns, `rounds` times each, so a busy machine and the
// allocator's state weigh on both alike; the best time of each counts. Prints one line per
// comparison with the ratio (ours / bare); the aim is within 1.1x.
//   bench_speech_perception [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_nlp/fallback.hpp"
#include "gax_services/services.hpp"
#include "gax_services/system.hpp"
#include "gax_vision/ocr.hpp"

extern char** environ;

namespace {

struct Pair {
  double ours = 1e99, bare = 1e99;
  std::size_t ours_n = 0, bare_n = 0;
};

// Each round runs ours, then the bare side (or the other way round on odd rounds).
Pair interleaved(int rounds, const std::function<std::size_t()>& ours, const std::function<std::size_t()>& bare) {
  Pair p;
  const auto time = [](const std::function<std::size_t()>& f, double& best, std::size_t& n) {
    const auto t0 = std::chrono::steady_clock::now();
    n = f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      time(ours, p.ours, p.ours_n);
      time(bare, p.bare, p.bare_n);
    } else {
      time(bare, p.bare, p.bare_n);
      time(ours, p.ours, p.ours_n);
    }
  }
  return p;
}

// ICU alone: one word iterator, reused; the text read as UTF-8 in place.
class IcuWords {
 public:
  IcuWords() {
    UErrorCode status = U_ZERO_ERROR;
    it_.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  }
  std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> words;
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    it_->setText(&ut, status);
    int32_t start = it_->first();
    for (int32_t end = it_->next(); end != icu::BreakIterator::DONE; start = end, end = it_->next()) {
      int32_t i = start;
      bool has = false;
      while (i < end && !has) {
        UChar32 c;
        U8_NEXT(text.data(), i, end, c);
        has = u_isalnum(c);
      }
      if (has) words.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    utext_close(&ut);
    return words;
  }

 private:
  std::unique_ptr<icu::BreakIterator> it_;
};

std::string bare_tesseract(const std::string& png) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {"tesseract", png.c_str(), "stdout", "tsv", nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "tesseract", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  if (rc == 0) ::waitpid(pid, &st, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  ::setenv("OMP_THREAD_LIMIT", "1", 1);

  std::string text;
  std::vector<std::string> sentences;
  const char* sample =
      "The quick brown fox, 3.14 times faster, didn't wait for Alice Smith in Paris. Zoë sang «bonjour» "
      "and 東京 was quiet; e-mail: a.b@example.org — done! ";
  while (text.size() < (1u << 20)) {
    text += sample;
    sentences.emplace_back(sample);
  }
  IcuWords icu;
  const auto whole = interleaved(
      rounds, [&] { return gax_nlp::tokenize_words(text).size(); }, [&] { return icu.words(text).size(); });
  std::printf("word segmentation, one 1 MB text: %zu words; gax_nlp %.2f ms, ICU alone %.2f ms, ratio %.2f%s\n",
              whole.ours_n, whole.ours * 1e3, whole.bare * 1e3, whole.ours / whole.bare,
              whole.ours_n == whole.bare_n ? "" : " (WORD COUNTS DIFFER)");
  const auto each = interleaved(
      rounds,
      [&] {
        std::size_t n = 0;
        for (const auto& s : sentences) n += gax_nlp::tokenize_words(s).size();
        return n;
      },
      [&] {
        std::size_t n = 0;
        for (const auto& s : sentences) n += icu.words(s).size();
        return n;
      });
  std::printf(
      "word segmentation, %zu sentences one call each: %zu words; gax_nlp %.2f ms, ICU alone %.2f ms, "
      "ratio %.2f%s\n",
      sentences.size(), each.ours_n, each.ours * 1e3, each.bare * 1e3, each.ours / each.bare,
      each.ours_n == each.bare_n ? "" : " (WORD COUNTS DIFFER)");

  const auto dir = std::filesystem::temp_directory_path() / ("gax-bench-ocr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string png = (dir / "page.png").string();
  const std::string draw =
      "convert -size 1200x400 xc:white -font DejaVu-Sans -pointsize 40 -fill black "
      "-annotate +30+80 'Speech and perception beside the bare tools' "
      "-annotate +30+180 'The quick brown fox jumps over the lazy dog' "
      "-annotate +30+280 'Pack my box with five dozen liquor jugs' '" +
      png + "'";
  if (std::system(draw.c_str()) != 0) {
    std::printf("ocr: skipped (ImageMagick's convert is missing)\n");
    return 0;
  }
  auto services = gax_services::system_services();
  gax_vision::Tesseract engine(services.processes);
  if (!gax_async::block_on(engine.is_available())) {
    std::printf("ocr: skipped (tesseract is missing)\n");
    return 0;
  }
  const auto ocr = interleaved(
      rounds,
      [&] {
        auto r = gax_async::block_on(engine.recognize(png, {}));
        return r ? r->size() : 0;
      },
      [&] { return bare_tesseract(png).size(); });
  std::printf("ocr: %zu words; gax_vision %.1f ms, tesseract alone %.1f ms, ratio %.2f\n", ocr.ours_n, ocr.ours * 1e3,
              ocr.bare * 1e3, ocr.ours / ocr.bare);
  std::filesystem::remove_all(dir);
  return 0;
}
