#include "gax_browser/perception/pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"

namespace gax_browser::perception {

namespace {

constexpr gax_base::LogTarget kVisionTarget{"gax_browser::perception::vision"};

bool is_unnamed_container_role(std::string_view lower) {
  return lower == "div" || lower == "group" || lower == "generic" || lower == "section" || lower == "webarea";
}

// NaN compares equal, so such elements keep their tree order on that key.
int compare_keys(double a, double b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

std::string lower_trimmed(std::string_view text) { return gax_base::to_lower(gax_base::trim_white_space(text)); }

double area(const Bounds& b) { return b.width * b.height; }

double overlap(const Bounds& a, const Bounds& b) {
  double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return std::max(w, 0.0) * std::max(h, 0.0);
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

}  // namespace

std::string PerceptionError::display() const {
  return (kind == Kind::Conversion ? "Conversion failed: " : "Signal detection failed: ") + detail;
}

UiElement AxConverter::convert_node(const A11yNode& node) const {
  UiElement e;
  e.role = UiRole::from_ax_role(node.role);
  auto k = e.role.kind();
  if (k == UiRole::Kind::button || k == UiRole::Kind::link || k == UiRole::Kind::menu_item)
    e.icon = classify_icon(node.name);
  float c = node.name ? 0.95f : 0.90f;
  if (node.visible) c += 0.02f;
  if (node.disabled) c -= 0.05f;
  if (node.bounds.width < 10.0 || node.bounds.height < 10.0) c -= 0.10f;
  if (node.bounds.x == 0.0 && node.bounds.y == 0.0) c -= 0.05f;
  if (k == UiRole::Kind::container || k == UiRole::Kind::other) c -= 0.05f;
  e.confidence = std::clamp(c, 0.0f, 1.0f);
  e.node_id = node.id;
  e.name = node.name;
  e.value = node.value;
  e.children = node.children;
  e.bounds = node.bounds;
  e.enabled = !node.disabled;
  e.focused = node.focused;
  e.source = ElementSource{};
  return e;
}

std::vector<UiElement> AxConverter::convert(const std::vector<A11yNode>& nodes) const {
  std::vector<UiElement> out;
  for (const A11yNode& n : nodes) {
    if (min_size > n.bounds.width || min_size > n.bounds.height) continue;
    if (!n.name && is_unnamed_container_role(gax_base::to_lower(n.role))) continue;
    out.push_back(convert_node(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const UiElement& a, const UiElement& b) {
    bool ia = a.role.is_interactive(), ib = b.role.is_interactive();
    if (ia != ib) return ia;
    if (int c = compare_keys(a.bounds.y, b.bounds.y)) return c < 0;
    return compare_keys(a.bounds.x, b.bounds.x) < 0;
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = "el_" + std::to_string(i);
  return out;
}

std::vector<TextBlock> extract_ax_text_blocks(const std::vector<A11yNode>& nodes) {
  std::vector<TextBlock> out;
  for (const A11yNode& n : nodes) {
    if (!n.name || !(n.bounds.width > 0.0 && n.bounds.height > 0.0)) continue;
    std::string role = gax_base::to_lower(n.role);
    if (role != "label" && role != "heading" && role != "statictext") continue;
    out.push_back(TextBlock{*n.name, n.bounds, 1.0f, false});
  }
  return out;
}

PageSignals SignalDetector::detect(const std::vector<A11yNode>& nodes) const {
  PageSignals s;
  auto has = [](const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; };
  for (const A11yNode& n : nodes) {
    std::string role = gax_base::to_lower(n.role);
    std::string name = n.name ? gax_base::to_lower(*n.name) : std::string();
    if (role == "sheet" || role == "dialog" || role == "alertdialog") s.has_modal = true;
    if (has(name, "cookie") || has(name, "consent") || has(name, "accept all")) s.has_cookie_banner = true;
    if (role == "alert" || has(name, "error") || has(name, "failed")) s.has_error = true;
    if (role == "progressbar" || has(name, "loading") || has(name, "spinner")) s.is_loading = true;
    if (!s.page_type) {
      if (has(name, "sign in") || has(name, "log in") || has(name, "password"))
        s.page_type = "login";
      else if (has(name, "checkout") || has(name, "payment") || has(name, "place order"))
        s.page_type = "checkout";
      else if (has(name, "search results") || has(name, "results for"))
        s.page_type = "search_results";
    }
  }
  return s;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return std::nullopt;
  std::uint32_t w = be32(png, 16), h = be32(png, 20);
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

std::expected<std::vector<OcrRegion>, std::string> run_ocr_blocking(OcrEngine& engine, std::string_view png,
                                                                    double page_width, double page_height,
                                                                    const std::filesystem::path& temp_dir,
                                                                    std::stop_token stop) {
  std::string path = (temp_dir / ".tmpXXXXXX.png").string();
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return std::unexpected("temp file: " + std::string(std::strerror(errno)));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  gax_base::File file(fd);  // closed before the file is removed
  std::size_t written = 0;
  while (written < png.size()) {
    ssize_t n = ::write(fd, png.data() + written, png.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("write screenshot: " + std::string(std::strerror(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  file.close();
  auto observations = engine.recognize(path, OcrConfig{}, std::move(stop));
  if (!observations) return std::unexpected("ocr: " + observations.error());
  std::vector<OcrRegion> out;
  for (const OcrObservation& o : *observations) {
    std::string_view text = gax_base::trim_white_space(o.text);
    if (text.empty() || !(o.w > 0.0) || !(o.h > 0.0)) continue;
    out.push_back(OcrRegion{
        std::string(text),
        Bounds{o.x * page_width, (1.0 - o.y - o.h) * page_height, o.w * page_width, o.h * page_height}, o.confidence});
  }
  return out;
}

void merge_ocr_regions(std::vector<UiElement>& elements, std::vector<TextBlock>& text_blocks,
                       const std::vector<OcrRegion>& regions) {
  std::set<std::string, std::less<>> known;
  for (const UiElement& e : elements)
    if (e.name) known.insert(lower_trimmed(*e.name));
  for (const TextBlock& t : text_blocks) known.insert(lower_trimmed(t.text));

  for (const OcrRegion& r : regions) {
    double region_area = area(r.bounds);
    UiElement* best = nullptr;
    if (region_area > 0.0) {
      for (UiElement& e : elements) {
        if (!e.role.is_interactive() || !e.enabled || !(e.bounds.width > 0.0 && e.bounds.height > 0.0)) continue;
        if (e.name && !gax_base::trim_white_space(*e.name).empty()) continue;
        if (overlap(r.bounds, e.bounds) / region_area < 0.6) continue;
        if (!best || area(e.bounds) < area(best->bounds)) best = &e;
      }
    }
    std::string lower = gax_base::to_lower(r.text);
    if (best) {
      best->name = r.text;
      best->source = ElementSource{ElementSource::Kind::Combined,
                                   {ElementSource::Kind::AccessibilityTree, ElementSource::Kind::Ocr}};
      best->confidence = 0.98f;
      known.insert(std::move(lower));
      continue;
    }
    if (known.contains(lower)) continue;
    text_blocks.push_back(TextBlock{r.text, r.bounds, r.confidence, true});
    known.insert(std::move(lower));
  }
}

std::expected<UiMap, PerceptionError> VisionPerceptionPipeline::perceive(std::string_view screenshot,
                                                                         const std::vector<A11yNode>& nodes,
                                                                         std::string url, Viewport viewport,
                                                                         gax_base::Timestamp captured_at,
                                                                         std::stop_token stop) const {
  std::vector<UiElement> elements = converter_.convert(nodes);
  std::vector<TextBlock> text_blocks = extract_ax_text_blocks(nodes);
  PageSignals signals = SignalDetector{}.detect(nodes);
  if (!screenshot.empty() && ocr_ && !stop.stop_requested() && ocr_->is_available()) {
    // Recognised boxes are fractions of the captured image, so they map onto the image's own
    // size (the viewport as captured), not onto the document's or the window's.
    double width = viewport.width, height = viewport.height;
    if (auto size = png_size(screenshot)) {
      width = size->first;
      height = size->second;
    }
    auto regions = run_ocr_blocking(*ocr_, screenshot, width, height, temp_dir_, std::move(stop));
    if (!regions)
      gax_base::logger(kVisionTarget)->debug("OCR augmentation skipped error={}", regions.error());
    else
      merge_ocr_regions(elements, text_blocks, *regions);
  }
  return UiMap::make(std::move(url), std::move(elements), std::move(text_blocks), std::move(signals), viewport,
                     captured_at);
}

}  // namespace gax_browser::perception
