#include "gax_base/toml_string.hpp"

namespace gax_base {

void append_toml_string(std::string& out, std::string_view text) {
  static constexpr char kTomlHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kTomlHex[c >> 4];
          out += kTomlHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_toml_string(out, text);
  return out;
}

}  // namespace gax_base
