#include "gax_vision/ocr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "gax_base/unicode.hpp"

namespace gax_vision {

std::string VisionError::message() const {
  switch (kind) {
    case Kind::unavailable: return "Vision framework is not available on this platform: " + detail;
    case Kind::invalid_input: return "invalid input: " + detail;
    case Kind::request_failed: return "vision request failed: " + detail;
    case Kind::malformed_response: return "tesseract output was malformed: " + detail;
  }
  return detail;
}

namespace ocr_tesseract {
namespace {

VisionError malformed(std::string m) { return {VisionError::Kind::malformed_response, std::move(m)}; }

std::string_view trim(std::string_view s) { return gax_base::trim_white_space(s); }

template <class T>
T number_or(std::string_view field, T fallback) {
  field = trim(field);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  T v{};
  const auto r = std::from_chars(field.data(), field.data() + field.size(), v);
  if (r.ec != std::errc() || r.ptr != field.data() + field.size()) return fallback;
  return v;
}

}  // namespace

std::string bcp47_to_tesseract(std::string_view tag) {
  std::string primary(tag.substr(0, std::min(tag.find_first_of("_-"), tag.size())));
  std::ranges::transform(primary, primary.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"en", "eng"}, {"fr", "fra"}, {"de", "deu"},     {"es", "spa"}, {"it", "ita"}, {"pt", "por"},
      {"nl", "nld"}, {"ru", "rus"}, {"zh", "chi_sim"}, {"ja", "jpn"}, {"ko", "kor"}, {"ar", "ara"}};
  for (const auto& [bcp, code] : kTable)
    if (primary == bcp) return std::string(code);
  return std::string(tag);
}

std::vector<std::string> arguments(std::string_view image_path, const OcrConfig& config) {
  std::vector<std::string> args;
  args.push_back(image_path.starts_with('-') ? "./" + std::string(image_path) : std::string(image_path));
  args.push_back("stdout");
  if (!config.languages.empty()) {
    std::string joined;
    for (const auto& l : config.languages) {
      if (!joined.empty()) joined += '+';
      joined += bcp47_to_tesseract(l);
    }
    args.push_back("-l");
    args.push_back(std::move(joined));
  }
  if (!config.language_correction) {
    for (const char* a : {"-c", "load_system_dawg=0", "-c", "load_freq_dawg=0"}) args.push_back(a);
  }
  args.push_back("tsv");
  return args;
}

std::optional<std::string_view> image_format(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.starts_with(magic); };
  if (starts("\x89PNG\r\n\x1a\n")) return "PNG";
  if (starts("\xff\xd8\xff")) return "JPEG";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "TIFF";
  if (starts("GIF87a") || starts("GIF89a")) return "GIF";
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "WebP";
  // A bitmap's header: "BM", the file size, four reserved bytes, the pixel offset, the size of
  // the info header that follows (12 for the oldest form, 40 and up for the others).
  if (b.size() >= 18 && starts("BM")) {
    const auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    };
    const std::uint32_t info = u32(14);
    if (info == 12 || (info >= 40 && info <= 124)) return "BMP";
  }
  // Netpbm: "P1" to "P7" and then white space, as every such file has.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t'))
    return "PNM";
  return std::nullopt;
}

std::expected<std::vector<Observation>, VisionError> parse_tsv(std::string_view raw, float minimum_text_height) {
  const std::string text = gax_base::utf8_lossy(raw);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return std::unexpected(malformed("empty tesseract output"));
  if (lines[0].size() < 5 || !lines[0].starts_with("level"))
    return std::unexpected(malformed("unexpected tesseract TSV header: " + gax_base::excerpt(lines[0])));
  std::vector<Observation> out;
  double page_w = 0, page_h = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Blank lines are skipped, but a row is split before its fields are trimmed: trimming the
    // whole line would drop the empty text field that ends every page row, and with it the page.
    if (trim(lines[i]).empty()) continue;
    const std::string_view line = lines[i];
    std::vector<std::string_view> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (f.size() < 12) continue;
    const int level = number_or<int>(f[0], -1);
    const double left = number_or<double>(f[6], 0), top = number_or<double>(f[7], 0);
    const double width = number_or<double>(f[8], 0), height = number_or<double>(f[9], 0);
    const float conf = number_or<float>(f[10], -1.0f);
    const std::string_view word = trim(f[11]);
    if (level == 1) {
      page_w = width;
      page_h = height;
      continue;
    }
    if (level != 5 || word.empty() || !(conf >= 0.0f)) continue;
    if (!(page_w > 0 && page_h > 0)) return std::unexpected(malformed("tesseract TSV missing page dimensions"));
    if (minimum_text_height > 0 && minimum_text_height > static_cast<float>(height / page_h)) continue;
    out.push_back({std::string(word), std::clamp(conf / 100.0f, 0.0f, 1.0f), left / page_w,
                   1.0 - (top + height) / page_h, width / page_w, height / page_h});
  }
  return out;
}

}  // namespace ocr_tesseract

}  // namespace gax_vision
