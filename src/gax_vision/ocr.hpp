// Recognising the words of an image file by running `tesseract stdin stdout [-l ...] tsv` and
// reading its TSV: one observation per word row, boxes as fractions of the page with the origin
// at the bottom left. Each request runs its own child; waits never block a runtime thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_services {
class ProcessSpawner;
}
namespace gax_async {
class Mutex;
}

namespace gax_vision {

struct OcrConfig {
  std::vector<std::string> languages;  // BCP 47 tags; empty: tesseract's default
  float minimum_text_height = 0.0f;    // fraction of the page height; 0 or less keeps every word
  bool fast_path = false;              // tesseract has no fast mode: ignored
  bool language_correction = true;     // false switches tesseract's word dictionaries off
};

struct Observation {
  std::string text;
  float confidence = 0.0f;  // 0..1
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Observation&) const = default;
};

struct VisionError {
  enum class Kind { unavailable, invalid_input, request_failed, malformed_response };
  Kind kind = Kind::request_failed;
  std::string detail;
  std::string message() const;
};

namespace ocr_tesseract {

// en-US -> eng, zh-Hant -> chi_sim, ...; a tag outside the table passes unchanged.
std::string bcp47_to_tesseract(std::string_view tag);
// The arguments after the program name; a path starting with '-' gets "./" in front.
std::vector<std::string> arguments(std::string_view image_path, const OcrConfig& config);
// The image format tesseract would read these first bytes as ("PNG", "JPEG", "TIFF", "BMP",
// "GIF", "PNM", "WebP"), or nothing: tesseract reads any other file as a list of image paths.
std::optional<std::string_view> image_format(std::string_view head);
// Tesseract's TSV output to observations.
std::expected<std::vector<Observation>, VisionError> parse_tsv(std::string_view output, float minimum_text_height);

}  // namespace ocr_tesseract

// The largest image file read for recognition.
inline constexpr std::uint64_t kMaxImageBytes = 128u << 20;

// Runs tesseract through `spawner`. `env_set` goes to every child (tests put a fake program
// first on PATH). The availability answer is worked out once, on first use, and kept.
//
// The image is read here (a regular file only, at most kMaxImageBytes), checked to be one of the
// formats above, and handed to tesseract on its standard input: the program never opens the path
// itself, so it can neither take a text file for a list of images to open nor see a file other
// than the one checked. An error names the path, never what the file holds.
class Tesseract {
 public:
  explicit Tesseract(std::shared_ptr<gax_services::ProcessSpawner> spawner,
                     std::map<std::string, std::string> env_set = {});
  ~Tesseract();

  // `tesseract --version` exited with status 0.
  gax_async::Task<bool> is_available();
  gax_async::Task<std::expected<std::vector<Observation>, VisionError>> recognize(std::string image_path,
                                                                                  OcrConfig config);

 private:
  std::shared_ptr<gax_services::ProcessSpawner> spawner_;
  std::map<std::string, std::string> env_set_;
  std::unique_ptr<gax_async::Mutex> probe_m_;
  std::optional<bool> available_;
};

}  // namespace gax_vision
