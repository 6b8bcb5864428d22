// Small helpers the personal-data adapters share for reading service replies and building their
// JSON answers.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_json/value.hpp"
#include "gax_personal/availability.hpp"

namespace gax_personal::internal {

// The member `key` of an object; null when `v` is not an object or has no such member.
inline const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The availability envelope with `items` under `key`.
inline boost::json::object listing(const Availability& a, std::string_view key, boost::json::array items) {
  auto o = a.envelope();
  o[key] = std::move(items);
  return o;
}

template <class T>
boost::json::array values_of(const std::vector<T>& items) {
  boost::json::array a;
  for (const T& i : items) a.push_back(gax_json::to_value(i));
  return a;
}

}  // namespace gax_personal::internal
