// Kept apart from the client so that readers of failure texts (the fuzz harnesses) link without
// libcurl.
#include "gax_http/failed_reply.hpp"

#include <emmintrin.h>

#include <bit>
#include <string>
#include <vector>

#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_json/reply.hpp"

namespace gax_http {
namespace {

using gax_json::Value;

// A field's text before its credentials are looked for: valid UTF-8, controls as blanks, runs of
// blanks as one.
// Where the run of printable ASCII characters that are not blanks from i ends, sixteen bytes at a
// time (a byte with the high bit is negative, below the range).
std::size_t printable_run_end(std::string_view raw, std::size_t i) {
  const __m128i blank = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
  while (i + 16 <= raw.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw.data() + i));
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(x, blank), _mm_cmplt_epi8(x, del))));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(std::countr_zero(~mask));
    i += 16;
  }
  while (i < raw.size() && static_cast<unsigned char>(raw[i]) > 0x20 && static_cast<unsigned char>(raw[i]) < 0x7F) ++i;
  return i;
}

// One pass (ASCII, nearly every byte, needs no decoding): as utf8_lossy, then each byte.
std::string flat_field(std::string_view raw) {
  std::string flat;
  flat.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto u = static_cast<unsigned char>(raw[i]);
    if (u >= 0x80) {
      const int len = gax_base::utf8_sequence_length(raw, i);
      if (len > 0) {
        flat.append(raw.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(len);
      } else {
        flat.append("\uFFFD");
        i += static_cast<std::size_t>(-len);
      }
      continue;
    }
    if (u > 0x20 && u < 0x7F) {
      // A run of printable ASCII goes as it is, at once.
      const std::size_t end = printable_run_end(raw, i + 1);
      flat.append(raw, i, end - i);
      i = end;
      continue;
    }
    const char shown = u < 0x20 || u == 0x7F ? ' ' : raw[i];
    ++i;
    if (shown == ' ' && (flat.empty() || flat.back() == ' ')) continue;
    flat.push_back(shown);
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  return flat;
}

// A code given as a string or a whole number.
std::optional<std::string> code_at(const Value* v) {
  if (auto s = gax_json::string_at(v)) return s;
  if (v && v->is_int64()) return std::to_string(v->get_int64());
  if (auto n = gax_json::whole_at(v)) return std::to_string(*n);
  return std::nullopt;
}

struct Fields {
  std::vector<std::string> codes;  // the service's code first, then finer ones
  // Views into the parsed reply, which outlives them: a long message is not copied.
  std::optional<std::string_view> message;
  std::optional<std::string_view> request_id;
  void add_code(std::optional<std::string> c) {
    if (!c || gax_base::is_blank(*c)) return;
    for (const auto& have : codes)
      if (have == *c) return;
    codes.push_back(std::move(*c));
  }
};

// Fields of {"type", "code", "message"} objects (the OpenAI-style, Anthropic and Codex errors).
void typed_error(const Value* error, Fields& f) {
  f.add_code(gax_json::string_at(gax_json::member(error, "type")));
  f.add_code(code_at(gax_json::member(error, "code")));
  f.message = gax_json::string_view_at(gax_json::member(error, "message"));
}

Fields read_fields(const Value& doc, ErrorShape shape) {
  using gax_json::member;
  using gax_json::string_at;
  using gax_json::string_view_at;
  Fields f;
  switch (shape) {
    case ErrorShape::graph: {
      const Value* error = member(doc, "error");
      f.add_code(string_at(member(error, "code")));
      f.message = string_view_at(member(error, "message"));
      const Value* inner = member(error, "innerError");
      if (!inner) inner = member(error, "innererror");
      f.request_id = string_view_at(member(inner, "request-id"));
      break;
    }
    case ErrorShape::oauth:
      f.add_code(string_at(member(doc, "error")));
      if (!f.codes.empty()) f.message = string_view_at(member(doc, "error_description"));
      break;
    case ErrorShape::fitbit: {
      const Value* first = gax_json::first_element(member(doc, "errors"));
      f.add_code(string_at(member(first, "errorType")));
      f.message = string_view_at(member(first, "message"));
      break;
    }
    case ErrorShape::openai:
    case ErrorShape::codex: {
      const Value* error = member(doc, "error");
      if (error && error->is_string()) {
        f.message = string_view_at(error);
      } else if (error) {
        typed_error(error, f);
      } else if (shape == ErrorShape::codex) {
        f.message = string_view_at(member(doc, "detail"));
      } else if (string_at(member(doc, "object")) == std::optional<std::string>("error")) {
        // Local OpenAI-style servers answer with the error's members at the top level.
        typed_error(&doc, f);
      }
      break;
    }
    case ErrorShape::anthropic: typed_error(member(doc, "error"), f); break;
    case ErrorShape::google: {
      const Value* top = doc.is_array() ? gax_json::first_element(&doc) : &doc;
      const Value* error = member(top, "error");
      f.add_code(string_at(member(error, "status")));
      f.add_code(code_at(member(error, "code")));
      f.message = string_view_at(member(error, "message"));
      break;
    }
    case ErrorShape::elevenlabs: {
      const Value* detail = member(doc, "detail");
      if (detail && detail->is_string()) {
        f.message = string_view_at(detail);
        break;
      }
      if (detail && detail->is_array()) {
        const Value* first = gax_json::first_element(detail);
        f.add_code(string_at(member(first, "type")));
        f.message = string_view_at(member(first, "msg"));
        break;
      }
      f.add_code(string_at(member(detail, "status")));
      f.message = string_view_at(member(detail, "message"));
      break;
    }
    case ErrorShape::bedrock: {
      // "com.amazon.coral.validate#ValidationException" names the exception after its '#'.
      if (auto type = string_at(member(doc, "__type"))) {
        const auto hash = type->rfind('#');
        f.add_code(hash == std::string::npos ? *type : type->substr(hash + 1));
      }
      f.message = string_view_at(member(doc, "message"));
      if (!f.message) f.message = string_view_at(member(doc, "Message"));
      break;
    }
  }
  return f;
}

std::string shown_field(std::string_view raw, const gax_base::SecretForms& secrets) {
  // Only the head of a long field is read: what is cut away costs nothing.
  auto [shown, cut] = gax_base::redact_credentials_head(raw, kMaxErrorField, secrets, flat_field);
  if (!cut) return shown;
  // One character short of the bound, so that the mark of the cut keeps it within.
  shown.resize(gax_base::chars_prefix_size(shown, kMaxErrorField - 1));
  shown += "\u2026";
  return shown;
}

}  // namespace

std::string shown_error_field(std::string_view raw, std::span<const std::string_view> secrets) {
  return shown_field(raw, gax_base::SecretForms(secrets));
}

std::string ServiceError::text() const {
  std::string out = code;
  if (!message.empty()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  if (!request_id.empty()) {
    if (!out.empty()) out += ' ';
    out += "(request-id " + request_id + ")";
  }
  return out;
}

std::optional<ServiceError> service_error(std::string_view body, ErrorShape shape,
                                          std::span<const std::string_view> secrets) {
  if (body.size() > kMaxErrorBody) return std::nullopt;
  auto doc = gax_json::parse_peer(body);
  if (!doc || !(doc->is_object() || (shape == ErrorShape::google && doc->is_array()))) return std::nullopt;
  Fields f = read_fields(*doc, shape);
  // The secrets' forms are worked out once for all the fields.
  const gax_base::SecretForms forms(secrets);
  const auto show = [&](std::string_view raw) { return shown_field(raw, forms); };
  ServiceError e;
  if (!f.codes.empty()) {
    e.code = show(f.codes.front());
    std::string finer;
    for (std::size_t i = 1; i < f.codes.size(); ++i) {
      if (!finer.empty()) finer += ", ";
      finer += show(f.codes[i]);
    }
    if (!finer.empty()) e.code += (e.code.empty() ? "(" : " (") + finer + ")";
  }
  if (f.message) e.message = show(*f.message);
  if (f.request_id) e.request_id = show(*f.request_id);
  if (e.code.empty() && e.message.empty()) return std::nullopt;
  return e;
}

std::string failed_reply_text(std::string_view body, ErrorShape shape, std::span<const std::string_view> secrets) {
  if (auto e = service_error(body, shape, secrets)) return e->text();
  return reply_size_text(body.size());
}

}  // namespace gax_http
