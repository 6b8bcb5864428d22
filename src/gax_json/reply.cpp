#include "gax_json/reply.hpp"

#include <algorithm>

namespace gax_json {

const Value* member(const Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const Value* at_path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (const std::string_view key : keys) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

const Value* member(const Value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

const Value* at_path(const Value* v, std::initializer_list<std::string_view> keys) {
  return v ? at_path(*v, keys) : nullptr;
}

const Value* first_element(const Value* v) {
  const auto* a = v ? v->if_array() : nullptr;
  return a && !a->empty() ? &a->front() : nullptr;
}

std::optional<std::string> string_at(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string> string_at(const Value& v, std::initializer_list<std::string_view> keys) {
  return string_at(at_path(v, keys));
}

std::optional<std::string_view> string_view_at(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::uint64_t> whole_at(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint32_t> count_at(const Value* v) {
  const auto n = whole_at(v);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
}

std::optional<double> number_at(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

}  // namespace gax_json
