// Non-template parts of the record, enumeration and tagged-union readers.
#include "gax_json/record.hpp"

namespace gax_json::detail {

namespace {

constexpr unsigned kMaxDepth = 128;

bool text_mode(const Node& n) { return n.has_position() && !reading_buffered(); }

Error at_offset(const Node& n, std::string text, Error::Anchor anchor, std::uint32_t offset) {
  Error e;
  e.text = std::move(text);
  if (text_mode(n)) {
    e.anchor = anchor;
    e.offset = offset;
  }
  return e;
}

// Buffering content checks the nesting limit all the way down, as a reader that keeps everything does.
std::optional<Error> check_nesting(const Node& n) {
  if (!n.is_array() && !n.is_object()) return std::nullopt;
  if ((n.flags() & Node::kDeep) == 0) return std::nullopt;
  if (n.depth() >= kMaxDepth) return at_offset(n, "recursion limit exceeded", Error::Anchor::offset, n.begin() + 1);
  if (n.is_array()) {
    for (const Node& el : n.elements())
      if (auto e = check_nesting(el)) return e;
  } else {
    for (std::size_t i = 0; i < n.size(); ++i)
      if (auto e = check_nesting(n.value(i))) return e;
  }
  return std::nullopt;
}

std::expected<std::size_t, Error> variant_index(const Node& s, std::span<const std::string_view> names) {
  const std::string_view v = s.as_string();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == v) return i;
  return std::unexpected(unknown_variant(s, v, names));
}

}  // namespace

Error missing_field(const Node& obj, std::string_view name) {
  return error_after(obj, "missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Node& key, std::string_view name) {
  return error_after_key(key, "duplicate field `" + std::string(name) + "`");
}

Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> expected) {
  std::string text = "unknown field `" + std::string(name) + "`, ";
  text += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  return error_after_key(key, std::move(text));
}

Error too_many_elements(const Node& arr, std::size_t expected_count) {
  if (text_mode(arr)) {
    const Node& extra = arr.element(expected_count);
    return at_offset(arr, "trailing characters", Error::Anchor::offset, extra.begin() + 1);
  }
  if (reading_buffered()) {
    return invalid_length(arr, arr.size(),
                          std::to_string(expected_count) + (expected_count == 1 ? " element" : " elements") +
                              " in sequence");
  }
  return invalid_length(arr, arr.size(), "fewer elements in array");
}

std::expected<std::size_t, Error> read_enum_index(const Node& n, std::span<const std::string_view> names) {
  if (n.is_string()) return variant_index(n, names);
  if (text_mode(n)) {
    if (!n.is_object()) return std::unexpected(at_offset(n, "expected value", Error::Anchor::offset, n.begin() + 1));
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    const Node* key = n.size() > 0 ? &n.key_node(0) : n.dangling_key();
    if (key == nullptr) {
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      return std::unexpected(at_offset(n, "expected value", Error::Anchor::offset, n.end()));
    }
    auto idx = variant_index(*key, names);
    if (!idx) return idx;
    if (n.size() == 0) return std::unexpected(n.syntax_error());
    const Node& v = n.value(0);
    if (!v.is_null()) return std::unexpected(invalid_type(v, "unit"));
    if (n.size() > 1) return std::unexpected(at_offset(n, "expected value", Error::Anchor::offset_ws, v.end()));
    if (n.incomplete()) return std::unexpected(n.end_of_sequence_error());
    return idx;
  }
  if (!n.is_object()) return std::unexpected(invalid_type(n, "string or map"));
  if (n.size() != 1 || n.incomplete()) return std::unexpected(invalid_value(n, "map with a single key"));
  auto idx = variant_index(n.key_node(0), names);
  if (!idx) return idx;
  const Node& v = n.value(0);
  const bool unit = v.is_null() || (reading_buffered() && v.is_object() && v.size() == 0);
  if (!unit) return std::unexpected(invalid_type(v, "unit"));
  return idx;
}

std::expected<void, Error> split_tagged(const Node& n, std::string_view tag_key, std::string_view expecting,
                                        std::span<const std::string_view> tags, TaggedParts& parts) {
  const bool check_depth = text_mode(n);
  auto read_tag = [&](const Node& v) -> std::expected<void, Error> {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
    auto idx = variant_index(v, tags);
    if (!idx) return std::unexpected(std::move(idx.error()));
    parts.alternative = *idx;
    return {};
  };
  if (n.is_array()) {
    // The sequence form: the tag first, then the alternative's fields in order.
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    if (n.size() == 0) {
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      return std::unexpected(missing_field(n, tag_key));
    }
    if (auto r = read_tag(n.element(0)); !r) return r;
    for (std::size_t i = 1; i < n.size(); ++i) {
      if (check_depth)
        if (auto e = check_nesting(n.element(i))) return std::unexpected(std::move(*e));
    }
    if (n.incomplete()) return std::unexpected(n.syntax_error());
    parts.content = Node::make_container(Kind::array, n.elements().data() + 1, static_cast<std::uint32_t>(n.size() - 1),
                                         n.depth(), n.begin(), n.end());
    return {};
  }
  if (!n.is_object()) return std::unexpected(invalid_type(n, expecting));
  if (auto e = enter(n)) return std::unexpected(std::move(*e));
  bool seen = false;
  parts.storage.reserve(2 * n.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n.key(i) == tag_key) {
      if (seen) return std::unexpected(duplicate_field(n.key_node(i), tag_key));
      seen = true;
      if (auto r = read_tag(n.value(i)); !r) return r;
      continue;
    }
    if (check_depth)
      if (auto e = check_nesting(n.value(i))) return std::unexpected(std::move(*e));
    parts.storage.push_back(n.key_node(i));
    parts.storage.push_back(n.value(i));
  }
  if (n.incomplete()) {
    if (const Node* k = n.dangling_key(); k && seen && k->as_string() == tag_key)
      return std::unexpected(duplicate_field(*k, tag_key));
    return std::unexpected(n.syntax_error());
  }
  if (!seen) return std::unexpected(missing_field(n, tag_key));
  parts.content = Node::make_container(Kind::object, parts.storage.data(),
                                       static_cast<std::uint32_t>(parts.storage.size() / 2), n.depth(), n.begin(),
                                       n.end());
  return {};
}

Error deferred_to(Error e, const Node& n) {
  if (!reading_buffered() && n.has_position()) {
    e.anchor = Error::Anchor::deferred;
    e.offset = n.end();
  } else {
    e.anchor = Error::Anchor::none;
  }
  return e;
}

}  // namespace gax_json::detail
