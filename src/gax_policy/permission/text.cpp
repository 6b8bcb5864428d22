#include "gax_policy/permission/text.hpp"

#include <algorithm>

#include "gax_base/unicode.hpp"

namespace gax_policy::permission {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_path_key(std::string_view key) { return contains(PATH_KEYS, gax_base::ascii_lower(key)); }

// Object members in ascending byte order of their keys (Boost objects keep insertion order).
std::vector<const gax_json::Object::value_type*> sorted_members(const gax_json::Object& obj) {
  std::vector<const gax_json::Object::value_type*> members;
  members.reserve(obj.size());
  for (const auto& m : obj) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
  return members;
}

void walk_paths(const gax_json::Value& value, bool on, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::string:
      if (on) {
        out.append(value.get_string().data(), value.get_string().size());
        out.push_back(' ');
      }
      break;
    case boost::json::kind::array:
      for (const auto& el : value.get_array()) walk_paths(el, on, out);
      break;
    case boost::json::kind::object:
      for (const auto* m : sorted_members(value.get_object())) {
        walk_paths(m->value(), on || is_path_key(m->key()), out);
      }
      break;
    default: break;
  }
}

bool walk_credentials(const gax_json::Value& value) {
  if (value.is_object()) {
    for (const auto* m : sorted_members(value.get_object())) {
      if (key_is_credential(m->key()) || walk_credentials(m->value())) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& el : value.get_array()) {
      if (walk_credentials(el)) return true;
    }
  }
  return false;
}

bool is_trim_char(char c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '`'; }

bool is_absolute(std::string_view piece) {
  if (piece.starts_with('/')) return true;
  if (piece.starts_with("\\\\")) return true;
  return piece.size() >= 3 && piece[1] == ':' && (piece[2] == '/' || piece[2] == '\\');
}

}  // namespace

void collect_strings(const gax_json::Value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::string:
      out.append(value.get_string().data(), value.get_string().size());
      out.push_back(' ');
      break;
    case boost::json::kind::array:
      for (const auto& el : value.get_array()) collect_strings(el, out);
      break;
    case boost::json::kind::object:
      for (const auto* m : sorted_members(value.get_object())) collect_strings(m->value(), out);
      break;
    default:
      gax_json::write(out, value);
      out.push_back(' ');
      break;
  }
}

std::optional<std::string> command_line(const gax_ir::Action& action) {
  if (action.parameters.empty()) return std::nullopt;
  std::string buf;
  for (std::string_view key : COMMAND_KEYS) {
    auto it = action.parameters.find(std::string(key));
    if (it != action.parameters.end()) collect_strings(it->second, buf);
  }
  if (buf.empty()) return std::nullopt;
  gax_base::ascii_lower_in_place(buf);
  return buf;
}

std::string action_haystack(const gax_ir::Action& action) {
  std::string out;
  if (action.tool) {
    out.append(*action.tool);
    out.push_back('\n');
  }
  if (auto cmd = command_line(action)) {
    out.append(*cmd);
    out.push_back('\n');
  }
  // The parameter map is ordered by key bytes already.
  for (const auto& [key, value] : action.parameters) {
    if (contains(COMMAND_KEYS, key)) continue;
    collect_strings(value, out);
    out.push_back('\n');
  }
  gax_base::ascii_lower_in_place(out);
  return out;
}

std::string action_text(const gax_ir::Action& action) { return action_haystack(action); }

std::vector<std::string> name_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::string current;
  bool prev_lower_or_numeric = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(text, pos, valid);
    if (!valid || !gax_base::is_alphanumeric(c)) {
      if (!current.empty()) segments.push_back(std::move(current));
      current.clear();
      prev_lower_or_numeric = false;
      continue;
    }
    if (prev_lower_or_numeric && gax_base::is_uppercase(c) && !current.empty()) {
      segments.push_back(std::move(current));
      current.clear();
    }
    gax_base::append_lowercase(current, c);
    prev_lower_or_numeric = gax_base::is_lowercase(c) || gax_base::is_numeric(c);
  }
  if (!current.empty()) segments.push_back(std::move(current));
  return segments;
}

std::string path_parameter_haystack(const gax_ir::Action& action) {
  std::string out;
  for (const auto& [key, value] : action.parameters) walk_paths(value, is_path_key(key), out);
  gax_base::ascii_lower_in_place(out);
  return out;
}

std::vector<std::string_view> absolute_path_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    std::string_view piece = text.substr(start, end - start);
    start = std::string_view::npos;
    while (!piece.empty() && is_trim_char(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_trim_char(piece.back())) piece.remove_suffix(1);
    if (!piece.empty() && is_absolute(piece)) tokens.push_back(piece);
  };
  while (pos < text.size()) {
    const std::size_t here = pos;
    bool valid = true;
    const char32_t c = gax_base::next_code_point(text, pos, valid);
    if (valid && gax_base::is_white_space(c)) {
      finish(here);
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  finish(text.size());
  return tokens;
}

bool key_is_credential(std::string_view key) {
  std::string normalised;
  std::size_t pos = 0;
  while (pos < key.size()) {
    bool valid = true;
    const char32_t c = gax_base::next_code_point(key, pos, valid);
    if (valid && gax_base::is_alphanumeric(c)) gax_base::append_lowercase(normalised, c);
  }
  if (contains(CREDENTIAL_KEYS, normalised)) return true;
  for (const auto& segment : name_segments(key)) {
    if (contains(CREDENTIAL_KEY_SEGMENTS, segment)) return true;
  }
  return false;
}

bool hits_credential_param_key(const gax_ir::Action& action) {
  for (const auto& [key, value] : action.parameters) {
    if (key_is_credential(key) || walk_credentials(value)) return true;
  }
  return false;
}

}  // namespace gax_policy::permission
