// Reads arbitrary bytes as tesseract's TSV output. Every observation must carry a non-empty word
// and a confidence within 0..1; every failure is a malformed-response value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_vision/ocr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const float min_height : {0.0f, 0.05f}) {
    auto r = gax_vision::ocr_tesseract::parse_tsv(text, min_height);
    if (!r) {
      if (r.error().kind != gax_vision::VisionError::Kind::malformed_response) std::abort();
      continue;
    }
    for (const auto& o : *r) {
      if (o.text.empty() || !(o.confidence >= 0.0f && o.confidence <= 1.0f)) std::abort();
    }
  }
  return 0;
}
