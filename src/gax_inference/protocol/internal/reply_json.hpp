// The lenient reads of provider replies (gax_json/reply.hpp's: a reply parser never fails on a
// mistyped member, so texts read as absent, counters as 0 unless they are non-negative JSON
// integers), under the names the wire formats use, and their one text builder.
#pragma once

#include <string_view>

#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace gax_inference::protocol::detail {

using gax_json::at_path;
using gax_json::first_element;
using gax_json::member;
using gax_json::string_view_at;
using gax_json::whole_at;

inline gax_json::Value text_value(std::string_view s) { return gax_json::Value(boost::json::string(s)); }

}  // namespace gax_inference::protocol::detail
