#include "gax_browser/perception/tesseract_ocr.hpp"

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"
#include "gax_vision/ocr.hpp"

namespace gax_browser::perception {

TesseractOcr::TesseractOcr(std::shared_ptr<gax_services::ProcessSpawner> spawner,
                           std::map<std::string, std::string> env_set)
    : tesseract_(std::make_unique<gax_vision::Tesseract>(std::move(spawner), std::move(env_set))) {}

TesseractOcr::~TesseractOcr() = default;

bool TesseractOcr::is_available() { return gax_async::block_on(tesseract_->is_available()); }

std::expected<std::vector<OcrObservation>, std::string> TesseractOcr::recognize(const std::filesystem::path& image,
                                                                                const OcrConfig& config,
                                                                                std::stop_token stop) {
  gax_vision::OcrConfig c;
  c.languages = config.languages;
  c.minimum_text_height = config.minimum_text_height;
  c.fast_path = config.fast_path;
  c.language_correction = config.language_correction;
  // A stop cancels the recognition, which ends and reaps its tesseract child.
  auto ran = gax_async::block_on(gax_async::until(gax_async::stop_requested(std::move(stop)),
                                                  tesseract_->recognize(image.string(), std::move(c))));
  if (!ran) return std::unexpected(std::string("text recognition was stopped"));
  auto& found = *ran;
  if (!found) return std::unexpected(found.error().message());
  std::vector<OcrObservation> out;
  out.reserve(found->size());
  // Both measure boxes as fractions of the image with the origin at the bottom left.
  for (gax_vision::Observation& o : *found) out.push_back({std::move(o.text), o.confidence, o.x, o.y, o.w, o.h});
  return out;
}

}  // namespace gax_browser::perception
