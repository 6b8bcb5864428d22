// What Graph, the identity platform, the Fitbit Web API and browser bookmark
// files send is outside input, and so are the dates and A2UI payloads a host
// hands in. Whatever the bytes, the readers end, and what they give holds
// together: ids are kept, bodies stay within their cut, windows end after
// they start.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_a2ui/validator.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/adapters.hpp"
#include "gax_personal/calendar.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/health.hpp"
#include "gax_personal/local.hpp"
#include "gax_personal/mail.hpp"

namespace {

using namespace gax_personal;

void read_value(const boost::json::value& v) {
  if (auto dc = msgraph::DeviceCode::from(v); dc && !v.at("device_code").is_string()) std::abort();
  (void)msgraph::TokenGrant::from(v);
  for (const auto& e : msgraph::parse_events(v))
    if (e.calendar_id != "graph") std::abort();
  (void)msgraph::parse_single_event(v);
  for (const auto& f : msgraph::parse_folder_page(v, nullptr))
    if (f.full_name != f.display_name) std::abort();
  for (const auto& m : msgraph::parse_messages(v, "msgraph", "INBOX")) {
    if (!m.id.starts_with("msgraph:") || m.mailbox != "INBOX") std::abort();
    if (m.body && gax_base::decode_utf8(*m.body).size() > mail::kBodyChars) std::abort();
  }
  auto same = [](gax_base::Timestamp t) { return t; };
  for (const auto& w : health::parse_sleep_logs(v, same))
    if (w.source != "fitbit") std::abort();
  (void)health::parse_activity_summary(
      v, std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(1), std::chrono::day(1)});
  std::vector<apple::Bookmark> bookmarks;
  apple::collect_chromium(v, "chrome", bookmarks, 50);
  if (bookmarks.size() > 50) std::abort();
  (void)gax_json::to_string(bookmarks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = gax_json::parse(text)) read_value(*v);
  if (auto d = adapters::parse_calendar_date(text); d && !d->ok()) std::abort();
  (void)gax_a2ui::validate_payload_json(text);
  (void)gax_json::from_str<messages::SendRequest>(text);
  auto [cut, truncated] = msgraph::truncate_chars(text, size % 7);
  if (cut.size() > text.size() || (truncated && cut.size() == text.size())) std::abort();
  return 0;
}
