// Non-template parts of the record, enumeration and tagged-union readers.
#include "gax_json/record.hpp"

#include "gax_base/unicode.hpp"
#include "gax_json/internal/node.hpp"

#include <cstring>
#include <string>
#include <type_traits>

namespace gax_json::detail {

namespace {

// Buffering content checks the nesting limit all the way down, as a reader that keeps everything does.
std::optional<Error> check_nesting(const Node& n) {
  if (!n.is_array() && !n.is_object()) return std::nullopt;
  if ((n.flags() & Node::kDeep) == 0) return std::nullopt;
  if (n.depth() >= kMaxDepth) return error_at(n, "recursion limit exceeded", Error::Anchor::offset, n.begin() + 1);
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
    if (same_bytes(names[i], v)) return i;
  return std::unexpected(unknown_variant(s, v, names));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records.

// Which fields came; on the stack for records of up to 256 fields.
class RecordCore::Seen {
 public:
  explicit Seen(std::size_t n) {
    if (n > 256) {
      large_.resize((n + 63) / 64);
      words_ = large_.data();
    }
  }
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t(1) << (i % 64); }

 private:
  std::uint64_t small_[4] = {};
  std::vector<std::uint64_t> large_;
  std::uint64_t* words_ = small_;
};

RecordCore::RecordCore(std::string_view name, bool deny, std::vector<FieldInfo> fields, bool count_extra)
    : expecting_("struct " + std::string(name)), deny_(deny), count_extra_(count_extra), fields_(std::move(fields)) {
  const std::size_t n = fields_.size();
  expecting_seq_ = expecting_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  for (std::size_t i = 0; i < n; ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    keys_.push_back({fields_[i].key, index});
    for (std::size_t a = 0; a < fields_[i].alias_count; ++a) keys_.push_back({fields_[i].aliases[a], index, true});
    names_.push_back(fields_[i].key);
    std::string written;
    Writer::write_escaped(written, fields_[i].key);
    written.push_back(':');
    written_keys_.push_back(std::move(written));
  }
}

// A key met while reading the members: the field's index, -1 to skip it, or an error. Keys
// usually come in field order, so the key after the last match is tried first.
std::expected<int, Error> RecordCore::match_key(const Node& key, Seen& seen, std::size_t& hint) const {
  const std::string_view k = key.as_string();
  int idx = -1;
  const FieldKey* found = nullptr;
  if (hint < keys_.size() && same_bytes(keys_[hint].key, k)) {
    found = &keys_[hint];
    ++hint;
  } else {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (same_bytes(keys_[i].key, k)) {
        found = &keys_[i];
        hint = i + 1;
        break;
      }
    }
  }
  if (found == nullptr) {
    if (deny_) return std::unexpected(unknown_field(key, key.as_string(), names_));
    note_form_changed();  // an ignored member is not written back
    return -1;
  }
  idx = found->index;
  if (found->alias) note_form_changed();  // written back under its own name
  if (seen.test(static_cast<std::size_t>(idx))) return std::unexpected(duplicate_field(key, names_[idx]));
  seen.set(static_cast<std::size_t>(idx));
  return idx;
}

std::optional<Error> RecordCore::read_field(const FieldInfo& f, char* obj, const Node& v) {
  if (!f.buffered) return f.read(obj + f.offset, v);
  // The whole value is taken first, as a reader that buffers it does: a nesting or syntax fault
  // anywhere in it comes before what reading the content finds.
  if (text_mode(v)) {
    if (auto e = check_nesting(v)) return e;
    if (v.incomplete()) return v.syntax_error();
  }
  std::optional<Error> err;
  {
    BufferedScope scope;
    err = f.read(obj + f.offset, v);
  }
  if (!err) return std::nullopt;
  return placed_in(deferred_to(std::move(*err), v), v);
}

// A present optional read as null is left out on writing (unless written as null), and a value
// the field skips on writing is left out too.
void RecordCore::check_written_back(const FieldInfo& f, const char* obj, const Node& v) {
  const void* m = obj + f.offset;
  if (f.absent && !f.null_on_write && v.is_null() && f.absent(m)) return note_form_changed();
  if (f.skip && f.skip(m, f.skip_call, f.skip_raw)) note_form_changed();
}

// Whether a field filled in for a missing member is written (then the written form has a member
// the text did not).
bool RecordCore::written_when_missing(const FieldInfo& f, const char* obj) {
  const void* m = obj + f.offset;
  if (f.absent && !f.null_on_write && f.absent(m)) return false;
  if (f.skip && f.skip(m, f.skip_call, f.skip_raw)) return false;
  return true;
}

// Fills a field that did not come; false when it is required.
bool RecordCore::fill_missing(const FieldInfo& f, char* obj) const {
  switch (f.missing) {
    case FieldInfo::Missing::required: return false;
    case FieldInfo::Missing::defaulted: return true;  // obj started default-constructed
    case FieldInfo::Missing::generated: f.generate(obj + f.offset, f.gen_call, f.gen_raw); return true;
  }
  return false;
}

std::optional<Error> RecordCore::read(const Node& n, void* obj) const {
  if (n.is_object()) return read_object(n, static_cast<char*>(obj));
  if (n.is_array()) return read_array(n, static_cast<char*>(obj));
  return invalid_type(n, expecting_);
}

std::optional<Error> RecordCore::read_object(const Node& n, char* obj) const {
  if (auto e = enter(n)) return e;
  Seen seen(fields_.size());
  std::size_t hint = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::size_t index;
    const FieldKey* next = hint < keys_.size() ? &keys_[hint] : nullptr;
    if (next && !next->alias && same_bytes(next->key, n.key(i)) && !seen.test(next->index)) {
      // The usual case, a key in field order, without the general matching.
      index = next->index;
      seen.set(index);
      ++hint;
    } else {
      auto idx = match_key(n.key_node(i), seen, hint);
      if (!idx) return std::move(idx.error());
      if (*idx < 0) continue;
      index = static_cast<std::size_t>(*idx);
    }
    const FieldInfo& f = fields_[index];
    // Most members are not buffered: their reader is called straight away.
    if (auto e = f.buffered ? read_field(f, obj, n.value(i)) : f.read(obj + f.offset, n.value(i))) return e;
    if (f.absent || f.skip) check_written_back(f, obj, n.value(i));
  }
  if (n.incomplete()) {
    if (const Node* k = n.dangling_key()) {
      auto idx = match_key(*k, seen, hint);
      if (!idx) return std::move(idx.error());
    }
    return n.syntax_error();
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen.test(i)) continue;
    if (!fill_missing(fields_[i], obj)) return missing_field(n, names_[i]);
    if (written_when_missing(fields_[i], obj)) note_form_changed();
  }
  return std::nullopt;
}

std::optional<Error> RecordCore::read_array(const Node& n, char* obj) const {
  if (auto e = enter(n)) return e;
  note_form_changed();  // written back as an object
  const std::size_t count = fields_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = fields_[i];
    if (i < n.size()) {
      if (auto e = read_field(f, obj, n.element(i))) return e;
    } else if (n.incomplete()) {
      return n.syntax_error();
    } else if (!fill_missing(f, obj)) {
      return invalid_length(n, i, expecting_seq_);
    }
  }
  if (count_extra_ && (n.size() > count || n.incomplete())) {
    // Counting the extra elements means going over them all: a syntax fault among them comes first.
    return n.incomplete() ? n.syntax_error() : invalid_length(n, n.size(), expecting_seq_);
  }
  if (n.size() > count) return too_many_elements(n, count);
  if (n.incomplete()) return n.end_of_sequence_error();
  return std::nullopt;
}

void RecordCore::write_members(Writer& w, const void* obj) const {
  const char* base = static_cast<const char*>(obj);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldInfo& f = fields_[i];
    const void* m = base + f.offset;
    if (f.absent && !f.null_on_write && f.absent(m)) continue;
    if (f.skip && f.skip(m, f.skip_call, f.skip_raw)) continue;
    w.written_key(f.key, written_keys_[i]);
    f.write(w, m);
  }
}

// ---------------------------------------------------------------------------------------------
Error missing_field(const Node& obj, std::string_view name) {
  return error_after(obj, "missing field `" + std::string(name) + "`");
}

Error duplicate_field(const Node& key, std::string_view name) {
  return error_after_key(key, "duplicate field `" + gax_base::excerpt(name) + "`");
}

Error unknown_field(const Node& key, std::string_view name, std::span<const std::string_view> expected) {
  const std::string quoted = " `" + gax_base::excerpt(name) + "`";
  std::string text = "unknown field" + quoted + ", ";
  text += expected.empty() ? "there are no fields" : "expected " + one_of(expected);
  Error e = error_after_key(key, std::move(text));
  e.quote_at = 13;  // after "unknown field"
  e.quote_size = static_cast<std::uint32_t>(quoted.size());
  return e;
}

Error too_many_elements(const Node& arr, std::size_t expected_count) {
  if (text_mode(arr)) {
    const Node& extra = arr.element(expected_count);
    return error_at(arr, "trailing characters", Error::Anchor::offset, extra.begin() + 1);
  }
  if (reading_buffered()) {
    return invalid_length(
        arr, arr.size(),
        std::to_string(expected_count) + (expected_count == 1 ? " element" : " elements") + " in sequence");
  }
  return invalid_length(arr, arr.size(), "fewer elements in array");
}

std::expected<std::size_t, Error> read_enum_index(const Node& n, std::span<const std::string_view> names,
                                                  bool empty_object_unit) {
  if (n.is_string()) return variant_index(n, names);
  // A number, null, boolean or array cannot name a value: the type error names what came.
  if (!n.is_object()) return std::unexpected(invalid_type(n, "string or map"));
  note_form_changed();  // written back as the name alone
  // The unit value of a single-member object: null; an empty object as well where the enumeration
  // allows it everywhere (statuses) or the content was buffered inside another record.
  const auto is_unit = [&](const Node& v) {
    return v.is_null() ||
           ((empty_object_unit || reading_buffered()) && v.is_object() && v.size() == 0 && !v.incomplete());
  };
  if (text_mode(n)) {
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    const Node* key = n.size() > 0 ? &n.key_node(0) : n.dangling_key();
    if (key == nullptr) {
      if (n.incomplete()) return std::unexpected(n.syntax_error());
      return std::unexpected(error_at(n, "expected value", Error::Anchor::offset, n.end()));
    }
    auto idx = variant_index(*key, names);
    if (!idx) return idx;
    if (n.size() == 0) return std::unexpected(n.syntax_error());
    const Node& v = n.value(0);
    // An object read as the unit is entered like any other.
    if (empty_object_unit && v.is_object())
      if (auto e = enter(v)) return std::unexpected(std::move(*e));
    if (!is_unit(v)) {
      // An empty object that broke off: its syntax fault comes first.
      if (empty_object_unit && v.is_object() && v.incomplete() && v.size() == 0 && !v.dangling_key())
        return std::unexpected(v.syntax_error());
      return std::unexpected(invalid_type(v, "unit"));
    }
    if (n.size() > 1) return std::unexpected(error_at(n, "expected value", Error::Anchor::offset_ws, v.end()));
    // A map cut off after its one member: its own syntax fault (end_of_sequence_error is an
    // array's and would read past the map's members).
    if (n.incomplete()) return std::unexpected(n.syntax_error());
    return idx;
  }
  if (n.size() != 1 || n.incomplete()) return std::unexpected(invalid_value(n, "map with a single key"));
  auto idx = variant_index(n.key_node(0), names);
  if (!idx) return idx;
  if (!is_unit(n.value(0))) return std::unexpected(invalid_type(n.value(0), "unit"));
  return idx;
}

std::expected<void, Error> split_tagged(const Node& n, std::string_view tag_key, std::string_view expecting,
                                        std::span<const std::string_view> tags, TaggedParts& parts) {
  const bool check_depth = text_mode(n);
  auto read_tag = [&](const Node& v) -> std::expected<void, Error> {
    // Content buffered inside an enclosing tagged record also names the
    // alternative by its position in the declared order (written back as text).
    if (v.kind() == Kind::uint64 && reading_buffered()) {
      if (v.as_u64() >= tags.size())
        return std::unexpected(invalid_value(v, "variant index 0 <= i < " + std::to_string(tags.size())));
      parts.alternative = static_cast<std::size_t>(v.as_u64());
      note_form_changed();
      return {};
    }
    if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
    auto idx = variant_index(v, tags);
    if (!idx) return std::unexpected(std::move(idx.error()));
    parts.alternative = *idx;
    return {};
  };
  if (n.is_array()) {
    // The sequence form: the tag first, then the alternative's fields in order.
    if (auto e = enter(n)) return std::unexpected(std::move(*e));
    note_form_changed();  // written back as an object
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
  static_assert(std::is_trivially_copyable_v<Node>);  // the small buffer takes them as bytes
  Node* kept = reinterpret_cast<Node*>(parts.small);
  if (2 * n.size() > TaggedParts::kSmall) {
    parts.storage.resize(2 * n.size(), Node::make_null());
    kept = parts.storage.data();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n.key(i) == tag_key) {
      if (seen) return std::unexpected(duplicate_field(n.key_node(i), tag_key));
      seen = true;
      if (auto r = read_tag(n.value(i)); !r) return r;
      continue;
    }
    if (check_depth)
      if (auto e = check_nesting(n.value(i))) return std::unexpected(std::move(*e));
    std::memcpy(static_cast<void*>(kept + count++), &n.key_node(i), sizeof(Node));
    std::memcpy(static_cast<void*>(kept + count++), &n.value(i), sizeof(Node));
  }
  if (n.incomplete()) {
    if (const Node* k = n.dangling_key(); k && seen && k->as_string() == tag_key)
      return std::unexpected(duplicate_field(*k, tag_key));
    return std::unexpected(n.syntax_error());
  }
  if (!seen) return std::unexpected(missing_field(n, tag_key));
  parts.content =
      Node::make_container(Kind::object, kept, static_cast<std::uint32_t>(count / 2), n.depth(), n.begin(), n.end());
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
