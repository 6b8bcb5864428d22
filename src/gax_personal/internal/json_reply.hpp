// Small helpers the personal-data adapters share for reading service replies and building their
// JSON answers.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/availability.hpp"

namespace gax_personal::internal {

// The lenient reads of a service's reply.
using gax_json::at_path;
using gax_json::count_at;
using gax_json::member;
using gax_json::number_at;
using gax_json::string_at;
using gax_json::whole_at;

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
