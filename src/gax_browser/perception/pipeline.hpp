// From one observation of a page (its accessibility nodes, URL, viewport and an optional PNG
// screenshot) to a UI map: nodes become scored, ordered elements; named text nodes become text
// blocks; page-level signals are detected; and, when a screenshot is given and text recognition
// is available, recognised text names unnamed controls and adds text the tree lacks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gax_browser/models.hpp"
#include "gax_browser/perception/ui_map.hpp"

namespace gax_browser::perception {

struct PerceptionError {
  enum class Kind { Conversion, SignalDetection };
  Kind kind = Kind::Conversion;
  std::string detail;
  std::string display() const;
};

class AxConverter {
 public:
  explicit AxConverter(double min_size = 1.0) : min_size(min_size) {}
  // Filtered, converted, ordered (interactive first, then top to bottom, left to right) and
  // numbered "el_0", "el_1", ...
  std::vector<UiElement> convert(const std::vector<A11yNode>& nodes) const;
  UiElement convert_node(const A11yNode& node) const;

  double min_size;
};

std::vector<TextBlock> extract_ax_text_blocks(const std::vector<A11yNode>& nodes);

struct SignalDetector {
  PageSignals detect(const std::vector<A11yNode>& nodes) const;
};

// What the pipeline needs of text recognition (the OCR engine of the speech and perception
// services, or a test's fake).
struct OcrConfig {
  std::vector<std::string> languages;
  bool fast_path = true;
  bool language_correction = true;
  float minimum_text_height = 0.0f;
};
struct OcrObservation {
  std::string text;
  float confidence = 0.0f;
  // Fractions of the image; `y` measured upwards from the bottom edge.
  double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
};
class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  virtual bool is_available() = 0;
  // Blocks while the recogniser runs; the error's display text on failure. A stop request ends
  // the run early (its child ended) with an error.
  virtual std::expected<std::vector<OcrObservation>, std::string> recognize(const std::filesystem::path& image,
                                                                            const OcrConfig& config,
                                                                            std::stop_token stop) = 0;
};

struct OcrRegion {
  std::string text;
  Bounds bounds;
  float confidence = 0.0f;
};

// The pixel size a PNG's header declares; none for bytes that are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png);

// Writes the PNG to a new temporary file in `temp_dir`, recognises it and maps the observations
// to page coordinates of a page `page_width` × `page_height`. The file is removed on every path.
std::expected<std::vector<OcrRegion>, std::string> run_ocr_blocking(OcrEngine& engine, std::string_view png,
                                                                    double page_width, double page_height,
                                                                    const std::filesystem::path& temp_dir,
                                                                    std::stop_token stop = {});

// Names unnamed interactive elements from the regions that lie over them, and adds the other
// regions' text as text blocks unless that text is known already.
void merge_ocr_regions(std::vector<UiElement>& elements, std::vector<TextBlock>& text_blocks,
                       const std::vector<OcrRegion>& regions);

class VisionPerceptionPipeline {
 public:
  // `ocr` may be null: no text recognition.
  VisionPerceptionPipeline(std::shared_ptr<OcrEngine> ocr, std::filesystem::path temp_dir, double min_size = 1.0)
      : converter_(min_size), ocr_(std::move(ocr)), temp_dir_(std::move(temp_dir)) {}

  // Blocks while text recognition runs; never fails for this implementation. Once `stop` is
  // requested no recognition starts, and one under way is ended: the map then has none.
  std::expected<UiMap, PerceptionError> perceive(std::string_view screenshot, const std::vector<A11yNode>& nodes,
                                                 std::string url, Viewport viewport, gax_base::Timestamp captured_at,
                                                 std::stop_token stop = {}) const;

 private:
  AxConverter converter_;
  std::shared_ptr<OcrEngine> ocr_;
  std::filesystem::path temp_dir_;
};

}  // namespace gax_browser::perception
