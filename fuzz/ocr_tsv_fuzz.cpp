// Reads arbitrary bytes as tesseract's TSV output, and as the first bytes of an image file. Every
// observation must carry a non-empty word and a confidence within 0..1; every failure is a
// malformed-response value. A format is only ever named for bytes that begin as that format's files
// do, and a text file that tesseract would read as a list of paths is never taken for an image.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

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
  if (auto format = gax_vision::ocr_tesseract::image_format(text)) {
    static const std::pair<std::string_view, std::string_view> kFirst[] = {
        {"PNG", "\x89P"}, {"JPEG", "\xff\xd8"}, {"TIFF", ""},    {"BMP", "BM"},
        {"GIF", "GIF8"},  {"PNM", "P"},         {"WebP", "RIFF"}};
    bool known = false;
    for (const auto& [name, first] : kFirst)
      if (*format == name) known = text.starts_with(first);
    if (!known) std::abort();
    // Text of paths, one a line, is never an image.
    if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyz/._-\n") == std::string_view::npos) std::abort();
  }
  return 0;
}
