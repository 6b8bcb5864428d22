#include "gax_browser/script.hpp"

#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_browser::script {

std::string_view op_name(const BrowseOp& op) {
  static constexpr std::string_view kNames[] = {
      "navigate",          "observe",          "click", "type", "scroll", "keypress", "wait", "set_cookies",
      "set_extra_headers", "set_local_storage"};
  return kNames[op.index()];
}

std::expected<BrowseScript, std::string> parse_script(std::string_view text) {
  auto r = gax_json::from_str<BrowseScript>(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::optional<WaitCondition> parse_wait_condition(std::string_view text) {
  using K = WaitCondition::Kind;
  if (text == "page_loaded") return WaitCondition{K::page_loaded, {}, std::nullopt};
  if (text == "url_changed") return WaitCondition{K::url_changed, {}, std::nullopt};
  constexpr std::string_view kElement = "element_with_name:";
  constexpr std::string_view kText = "a11y_contains_text:";
  if (text.starts_with(kElement))
    return WaitCondition{K::element_with_name, std::string(text.substr(kElement.size())), std::nullopt};
  if (text.starts_with(kText))
    return WaitCondition{K::a11y_contains_text, std::string(text.substr(kText.size())), std::nullopt};
  return std::nullopt;
}

std::vector<Modifier> map_modifiers(const std::vector<std::string>& names) {
  std::vector<Modifier> out;
  for (const std::string& n : names) {
    std::string lower = gax_base::to_lower(n);
    if (lower == "shift")
      out.push_back(Modifier::Shift);
    else if (lower == "ctrl" || lower == "control")
      out.push_back(Modifier::Control);
    else if (lower == "alt")
      out.push_back(Modifier::Alt);
    else if (lower == "cmd" || lower == "meta" || lower == "command")
      out.push_back(Modifier::Meta);
  }
  return out;
}

namespace {
constexpr std::string_view kSessionBundleShape =
    "expected a JSON object with the optional members \"cookies\" (a list of objects with the texts \"name\", "
    "\"value\" and \"domain\", and optionally \"path\", \"secure\", \"http_only\", \"same_site\"), "
    "\"headers\" (an object of texts) and \"local_storage\" (an object from origin to an object of texts)";
}  // namespace

std::expected<std::vector<BrowseOp>, std::string> expand_session_ref(const std::optional<SessionRef>& session_ref,
                                                                     std::vector<BrowseOp> operations,
                                                                     const SecretReader& read_secret) {
  if (!session_ref) return operations;
  auto text = read_secret(session_ref->service, session_ref->key);
  if (!text) return std::unexpected("session_ref: " + text.error());
  auto bundle = gax_json::from_str<SessionBundle>(*text);
  if (!bundle) {
    // The reader's own text can quote the value it stumbled on, and every byte of this value is
    // secret: only where it went wrong and the shape that was expected are said.
    std::string where = bundle.error().line > 0 ? " (at line " + std::to_string(bundle.error().line) + " column " +
                                                      std::to_string(bundle.error().column) + ")"
                                                : std::string();
    return std::unexpected("session_ref value is not a valid SessionBundle" + where + ": " +
                           std::string(kSessionBundleShape));
  }
  std::vector<BrowseOp> out;
  out.reserve(operations.size() + 2 + bundle->local_storage.size());
  if (!bundle->cookies.empty()) out.push_back(op::SetCookies{std::move(bundle->cookies)});
  // Stored headers belong to the signed-in state as much as the cookies do.
  if (!bundle->headers.empty()) out.push_back(op::SetExtraHeaders{std::move(bundle->headers)});
  for (auto& [origin, items] : bundle->local_storage) out.push_back(op::SetLocalStorage{origin, std::move(items)});
  for (BrowseOp& o : operations) out.push_back(std::move(o));
  return out;
}

}  // namespace gax_browser::script

namespace sop = gax_browser::script::op;
using gax_json::field;

GAX_JSON_RECORD(sop::Navigate, "variant BrowseOp::Navigate", field("url", &sop::Navigate::url))
GAX_JSON_RECORD(sop::Observe, "variant BrowseOp::Observe", field("ocr", &sop::Observe::ocr).defaulted())
GAX_JSON_RECORD(sop::Click, "variant BrowseOp::Click", field("element_id", &sop::Click::element_id))
GAX_JSON_RECORD(sop::Type, "variant BrowseOp::Type", field("element_id", &sop::Type::element_id),
                field("text", &sop::Type::text))
GAX_JSON_RECORD(sop::Scroll, "variant BrowseOp::Scroll", field("delta_y", &sop::Scroll::delta_y))
GAX_JSON_RECORD(sop::Keypress, "variant BrowseOp::Keypress", field("key", &sop::Keypress::key),
                field("modifiers", &sop::Keypress::modifiers).defaulted())
GAX_JSON_RECORD(sop::Wait, "variant BrowseOp::Wait", field("condition", &sop::Wait::condition),
                field("timeout_ms", &sop::Wait::timeout_ms).defaulted())
GAX_JSON_RECORD(sop::SetCookies, "variant BrowseOp::SetCookies", field("cookies", &sop::SetCookies::cookies))
GAX_JSON_RECORD(sop::SetExtraHeaders, "variant BrowseOp::SetExtraHeaders",
                field("headers", &sop::SetExtraHeaders::headers))
GAX_JSON_RECORD(sop::SetLocalStorage, "variant BrowseOp::SetLocalStorage",
                field("origin", &sop::SetLocalStorage::origin), field("items", &sop::SetLocalStorage::items))
GAX_JSON_TAGGED(gax_browser::script::BrowseOp, "BrowseOp", "op", (sop::Navigate, "navigate"), (sop::Observe, "observe"),
                (sop::Click, "click"), (sop::Type, "type"), (sop::Scroll, "scroll"), (sop::Keypress, "keypress"),
                (sop::Wait, "wait"), (sop::SetCookies, "set_cookies"), (sop::SetExtraHeaders, "set_extra_headers"),
                (sop::SetLocalStorage, "set_local_storage"))
GAX_JSON_RECORD(gax_browser::script::SessionRef, "SessionRef",
                field("service", &gax_browser::script::SessionRef::service),
                field("key", &gax_browser::script::SessionRef::key))
GAX_JSON_RECORD(gax_browser::script::BrowseScript, "BrowseScript",
                field("operations", &gax_browser::script::BrowseScript::operations),
                field("session_ref", &gax_browser::script::BrowseScript::session_ref), gax_json::deny_unknown_fields)
GAX_JSON_RECORD(gax_browser::script::SessionBundle, "SessionBundle",
                field("cookies", &gax_browser::script::SessionBundle::cookies).defaulted(),
                field("headers", &gax_browser::script::SessionBundle::headers).defaulted(),
                field("local_storage", &gax_browser::script::SessionBundle::local_storage).defaulted())
