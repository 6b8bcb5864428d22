// Reads arbitrary bytes as a frame from the daemon. Nothing may crash; a frame the strict record
// reader takes reads the same and is not marked mended; whatever reads holds UTF-8 text throughout;
// a frame that does not read says why; and the scan for whom a frame that cannot be read is for
// says the same fed whole or in pieces, agrees with a parse of any text it can be checked against,
// is never sure of a member whose key stands past a string that is not where JSON puts one, and,
// once the pairing of quotes is in doubt, of an id whose key stands after a string that may hold it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "gax_base/unicode.hpp"
#include "gax_daemon_client/frames.hpp"
#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"

namespace {
bool all_utf8(const boost::json::value& v) {
  if (v.is_string()) return gax_base::is_valid_utf8(v.get_string());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!all_utf8(e)) return false;
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object())
      if (!gax_base::is_valid_utf8(m.key()) || !all_utf8(m.value())) return false;
  }
  return true;
}

bool frame_utf8(const gax_daemon_client::IncomingFrame& f) {
  for (const auto* v : {&f.id, &f.params, &f.result})
    if (*v && !all_utf8(**v)) return false;
  if (f.method && !gax_base::is_valid_utf8(*f.method)) return false;
  if (f.error && (!gax_base::is_valid_utf8(f.error->message) || (f.error->data && !all_utf8(*f.error->data))))
    return false;
  return true;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the keys `"<name>":` stand, at the top level or above as quotes pair in turn (nesting
// counted outside strings, never below none), beside the strings that put the pairing in doubt.
struct Placement {
  // One stands past the first quote of a string that does not open after '{', '[', ',' or ':', or
  // does not close before ':', ',', '}' or ']'. Past such a quote, such a key may be text inside a
  // string.
  bool past_a_misplaced_string = false;
  // There is such a string, or the text ends inside one, and the first key of the name stands after
  // a string that may hold a raw quote (any but one at the top level that opens after '{' or ','):
  // it may be text inside that string. (A later one beside a first that no string can hold may
  // only be such text too, the keys of an object being unique.)
  bool after_a_string_that_may_hold_it = false;
};

Placement place(std::string_view t, std::string_view name) {
  Placement p;
  bool doubt = false, in_string = false, escape = false, closed = false, may_hold = false, first = true,
       after_holder = false;
  char prev = '\0';
  std::size_t depth = 0, start = 0;
  std::optional<std::string_view> key;  // a string at the top level or above just closed
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"') {
        in_string = false;
        closed = true;
        if (depth <= 1) key = t.substr(start, i - start);
      }
      continue;
    }
    if (space(c)) continue;
    if (closed) {
      if (c != ':' && c != ',' && c != '}' && c != ']') doubt = true;
      if (c == ':' && key == name) {
        if (doubt) p.past_a_misplaced_string = true;
        if (first) after_holder = may_hold;
        first = false;
      }
      closed = false;
    }
    key.reset();
    if (c == '"') {
      if (prev != '{' && prev != '[' && prev != ',' && prev != ':') doubt = true;
      if (depth != 1 || (prev != '{' && prev != ',')) may_hold = true;
      in_string = true;
      start = i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    prev = c;
  }
  p.after_a_string_that_may_hold_it = after_holder && (doubt || in_string);
  return p;
}

bool same(const gax_daemon_client::IncomingFrame& a, const gax_daemon_client::IncomingFrame& b) {
  const auto eq = [](const std::optional<boost::json::value>& x, const std::optional<boost::json::value>& y) {
    return x.has_value() == y.has_value() && (!x || *x == *y);
  };
  if (!eq(a.id, b.id) || !eq(a.params, b.params) || !eq(a.result, b.result) || a.method != b.method) return false;
  if (a.error.has_value() != b.error.has_value()) return false;
  return !a.error ||
         (a.error->code == b.error->code && a.error->message == b.error->message && eq(a.error->data, b.error->data));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's bytes, so that the sanitizer sees any read past them.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto to = gax_daemon_client::frame_address(text);
  // Fed in pieces, as a message too large to keep is read past, the scan says the same.
  auto scan = gax_daemon_client::frame_address_scan();
  for (std::size_t i = 0; i < text.size(); i += 1 + (i % 7)) scan.feed(std::string_view(text).substr(i, 1 + (i % 7)));
  const auto pieces = gax_daemon_client::frame_address(scan);
  if (to.has_value() != pieces.has_value() || (to && (to->id != pieces->id || to->request != pieces->request)))
    std::abort();
  // Never sure of an id that a string before it may hold, once the pairing of quotes is in doubt:
  // neither a reply's (a call it may not answer fails) nor a request's (the daemon is answered for
  // another).
  const auto id_place = place(text, "id");
  if (to && (id_place.past_a_misplaced_string || id_place.after_a_string_that_may_hold_it ||
             (to->request && place(text, "method").past_a_misplaced_string)))
    std::abort();
  const auto frame = gax_daemon_client::parse_incoming_frame(text);
  const auto strict = gax_json::from_str<gax_daemon_client::IncomingFrame>(text);
  if (strict && (!frame || frame->mended || !same(*strict, *frame))) std::abort();
  if (frame && !frame_utf8(*frame)) std::abort();
  if (!frame && frame.error().empty()) std::abort();
  // A frame the strict reader takes (no member twice) with keys written without escapes: the scan
  // must say what a parse of it says.
  if (!strict || text.find('\\') != std::string::npos) return 0;
  const auto doc = gax_json::parse(text);
  if (!doc) std::abort();
  // A record may also be read from an array of its fields: no member of it is a top-level key.
  if (!doc->is_object()) return 0;
  const auto& obj = doc->get_object();
  const auto* idv = obj.if_contains("id");
  const auto* method = obj.if_contains("method");
  const bool answer = obj.contains("result") || obj.contains("error");
  std::optional<gax_daemon_client::FrameAddress> want;
  // The reader keeps a non-negative integer as either kind.
  const auto id_of = [](const boost::json::value* v) -> std::optional<std::uint64_t> {
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  };
  if (const auto found = id_of(idv)) {
    const auto id = *found;
    if (method && method->is_string() && !answer) want = gax_daemon_client::FrameAddress{id, true};
    if ((!method || method->is_null()) && answer) want = gax_daemon_client::FrameAddress{id, false};
  }
  if (want.has_value() != to.has_value() || (want && (want->id != to->id || want->request != to->request)))
    std::abort();
  return 0;
}
