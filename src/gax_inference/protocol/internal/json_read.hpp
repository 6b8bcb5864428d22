// Lenient reading of provider JSON: the document is parsed once into the reader's node tree (strings
// without escapes stay in the text) and members are looked up without building values. A member
// named twice counts with its last value, as gax_json::parse keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gax_json/json.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol::json {

using gax_json::Node;

// Calls `use(root)` with the parsed document and returns nothing; on text that is not one JSON
// document returns the reader's error (with its position). Providers relay model output, which may
// hold lone surrogate escapes (a pair split across two chunks of a stream) or bytes that are not
// UTF-8: such text is read from its mended form (gax_json::mend_peer_text), U+FFFD in their place,
// rather than refused, which would drop a stream's event unread.
template <class F>
std::optional<gax_json::Error> with_document(std::string_view text, F&& use) {
  auto reader = [](const Node& root, void* ctx) -> std::optional<gax_json::Error> {
    (*static_cast<std::remove_reference_t<F>*>(ctx))(root);
    return std::nullopt;
  };
  // Mended before the read, not after a refusal: a reader may already have used the part of a
  // document before its fault. The mended text lives through the read (the nodes point into it).
  const auto mended = gax_json::mend_peer_text(text);
  return gax_json::detail::read_text(mended ? std::string_view(*mended) : text, reader, &use);
}

// The member's value (the last one of a repeated key); null when `n` is not an object or lacks it.
inline const Node* member(const Node* n, std::string_view key) {
  if (!n || !n->is_object()) return nullptr;
  const Node* found = nullptr;
  for (std::size_t i = 0; i < n->size(); ++i)
    if (n->key(i) == key) found = &n->value(i);
  return found;
}
inline const Node* member(const Node& n, std::string_view key) { return member(&n, key); }

// A path of member names.
template <class... K>
const Node* path(const Node* n, K... keys) {
  ((n = member(n, keys)), ...);
  return n;
}

inline const Node* element(const Node* n, std::size_t i) {
  if (!n || !n->is_array() || i >= n->size()) return nullptr;
  return &n->element(i);
}

inline std::optional<std::string_view> str(const Node* n) {
  if (n && n->is_string()) return n->as_string();
  return std::nullopt;
}
inline std::string_view str_or_empty(const Node* n) { return str(n).value_or(std::string_view{}); }

// A count: the value of a non-negative JSON integer, else nothing.
inline std::optional<std::uint64_t> count(const Node* n) {
  if (n && n->kind() == gax_json::Kind::uint64) return n->as_u64();
  if (n && n->kind() == gax_json::Kind::int64 && n->as_i64() >= 0) return static_cast<std::uint64_t>(n->as_i64());
  return std::nullopt;
}
inline std::uint64_t count_or_zero(const Node* n) { return count(n).value_or(0); }

// The node as a generic value; null for a node the value reader refuses (nothing in a parsed
// document is refused: its nesting was checked when it was read).
inline gax_json::Value to_value(const Node* n) {
  if (!n) return nullptr;
  auto v = gax_json::Codec<gax_json::Value>::read(*n);
  return v ? std::move(*v) : gax_json::Value(nullptr);
}

}  // namespace gax_inference::protocol::json
