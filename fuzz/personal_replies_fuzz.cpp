// What Graph, the identity platform, the Fitbit Web API and browser bookmark
// files send is outside input, and so are the dates and A2UI payloads a host
// hands in. Whatever the bytes, the readers end, and what they give holds
// together: ids are kept, bodies stay within their cut, windows end after
// they start. A failed reply's text keeps its form, shows each of the
// service's fields within its bound and never a secret of the call, in
// none of the forms a service could echo it in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_a2ui/validator.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_http/failed_reply.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/adapters.hpp"
#include "gax_personal/calendar.hpp"
#include "gax_personal/graph_client.hpp"
#include "gax_personal/health.hpp"
#include "gax_personal/local.hpp"
#include "gax_personal/mail.hpp"

#include "planted_secret.hpp"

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

// The call's secrets, planted where the input holds "$B" (the bearer) or "$R" (the refresh token),
// in a form the input's size chooses (as a JSON string's inside: the form is what it decodes to).
constexpr std::string_view kBearer = "FUZZ-BEARER-7q/x";
constexpr std::string_view kRefresh = "FUZZ-REFRESH-3k";

std::string planted(std::string_view text) {
  const auto bearer = fuzz::echoed_forms(kBearer), refresh = fuzz::echoed_forms(kRefresh);
  const std::string b = fuzz::escaped(bearer[text.size() % bearer.size()].text);
  const std::string r = fuzz::escaped(refresh[text.size() % refresh.size()].text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == 'B' || text[i + 1] == 'R')) {
      out += text[i + 1] == 'B' ? b : r;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool within_bound(const std::string& field) {
  return gax_base::is_valid_utf8(field) && gax_base::decode_utf8(field).size() <= gax_http::kMaxErrorField;
}

void read_failure(std::string_view input) {
  const std::string body = planted(input);
  const std::string_view secrets[] = {kBearer, kRefresh};
  const int status = 400 + static_cast<int>(input.size() % 200);
  const std::string graph = msgraph::failed_request_text("GET /x", status, body, secrets);
  const std::string fitbit = health::failed_request_text("/x", status, body, secrets);
  const std::string token = gax_http::failed_reply_text(body, gax_http::ErrorShape::oauth, secrets);
  const std::string head = " -> " + gax_http::status_text(status) + ": ";
  if (!graph.starts_with("GET /x" + head) || !fitbit.starts_with("GET /x" + head)) std::abort();
  for (auto shape : {gax_http::ErrorShape::graph, gax_http::ErrorShape::fitbit, gax_http::ErrorShape::oauth}) {
    auto e = gax_http::service_error(body, shape, secrets);
    // Graph, Fitbit and OAuth name one code each, so the code is one field too.
    if (e && (!within_bound(e->code) || !within_bound(e->message) || !within_bound(e->request_id))) std::abort();
    if (!e && gax_http::failed_reply_text(body, shape, secrets) != gax_http::reply_size_text(body.size())) std::abort();
  }
  // A secret the input spells out itself is not one the harness planted.
  for (std::string_view secret : secrets) {
    if (input.find(secret) != std::string_view::npos) continue;
    for (const std::string* text : {&graph, &fitbit, &token})
      if (fuzz::shows_secret(*text, secret)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = gax_json::parse(text)) read_value(*v);
  read_failure(text);
  if (auto d = adapters::parse_calendar_date(text); d && !d->ok()) std::abort();
  (void)gax_a2ui::validate_payload_json(text);
  (void)gax_json::from_str<messages::SendRequest>(text);
  auto [cut, truncated] = msgraph::truncate_chars(text, size % 7);
  if (cut.size() > text.size() || (truncated && cut.size() == text.size())) std::abort();
  return 0;
}
