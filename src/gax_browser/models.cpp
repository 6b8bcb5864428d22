#include "gax_browser/models.hpp"

#include "gax_json/record.hpp"

namespace gax_browser {

std::int64_t modifier_bits(const std::vector<Modifier>& modifiers) {
  std::int64_t bits = 0;
  for (Modifier m : modifiers) bits |= static_cast<std::int64_t>(m);
  return bits;
}

bool suppresses_text(const std::vector<Modifier>& modifiers) {
  for (Modifier m : modifiers)
    if (m == Modifier::Control || m == Modifier::Meta) return true;
  return false;
}

std::string BrowserError::display() const {
  switch (kind) {
    case Kind::ScreenshotFailed: return "Screenshot capture failed: " + detail;
    case Kind::AccessibilityTreeFailed: return "Accessibility tree extraction failed: " + detail;
    case Kind::NavigationFailed: return "Navigation failed: " + detail;
    case Kind::InputInjectionFailed: return "Input injection failed: " + detail;
    case Kind::ElementNotFound: return "Element not found: " + detail;
    case Kind::PlatformInternal: return "Platform internal error: " + detail;
    case Kind::WaitTimeout: return detail.empty() ? "Wait condition timed out" : "Wait condition timed out: " + detail;
    case Kind::BrowserNotAvailable: return "Browser not available: " + detail;
    case Kind::NotSupported: return "Not supported: " + detail;
  }
  return detail;
}

}  // namespace gax_browser

GAX_JSON_RECORD(gax_browser::CookieParam, "CookieParam", gax_json::field("name", &gax_browser::CookieParam::name),
                gax_json::field("value", &gax_browser::CookieParam::value),
                gax_json::field("domain", &gax_browser::CookieParam::domain),
                gax_json::field("path", &gax_browser::CookieParam::path).defaulted(),
                gax_json::field("secure", &gax_browser::CookieParam::secure).defaulted(),
                gax_json::field("http_only", &gax_browser::CookieParam::http_only).defaulted(),
                gax_json::field("same_site", &gax_browser::CookieParam::same_site), gax_json::count_extra_elements)
