#include "gax_base/percent.hpp"

namespace gax_base {
namespace {

enum class PercentKeep { unreserved, path, form, html_form };

bool percent_kept(unsigned char c, PercentKeep keep) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (alnum || c == '-' || c == '.' || c == '_') return true;
  switch (keep) {
    case PercentKeep::unreserved:
    case PercentKeep::form: return c == '~';
    case PercentKeep::path: return c == '~' || c == '/';
    case PercentKeep::html_form: return c == '*';
  }
  return false;
}

std::string percent_escaped(std::string_view bytes, PercentKeep keep) {
  static constexpr char kPercentHex[] = "0123456789ABCDEF";
  const bool plus = keep == PercentKeep::form || keep == PercentKeep::html_form;
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (percent_kept(c, keep)) {
      out += ch;
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kPercentHex[c >> 4];
      out += kPercentHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view bytes) { return percent_escaped(bytes, PercentKeep::unreserved); }

std::string percent_encode_segment(std::string_view bytes) {
  if (bytes == ".") return "%2E";
  if (bytes == "..") return "%2E%2E";
  return percent_escaped(bytes, PercentKeep::unreserved);
}

std::string percent_encode_path(std::string_view bytes) { return percent_escaped(bytes, PercentKeep::path); }

std::string form_encode(std::string_view bytes) { return percent_escaped(bytes, PercentKeep::form); }

std::string html_form_encode(std::string_view bytes) { return percent_escaped(bytes, PercentKeep::html_form); }

}  // namespace gax_base
