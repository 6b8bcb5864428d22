// Texts of request addresses: path segments built from names, and addresses quoted in messages.
#pragma once

#include <string>
#include <string_view>

#include "gax_base/percent.hpp"

namespace gax_inference::protocol {

// RFC 3986 path-segment encoding (gax_base's): everything but unreserved characters becomes %XX,
// and "." or ".." %2E, so a name can never add a path step, a method suffix, a query or a fragment.
using gax_base::percent_encode_segment;

// The text with the query string (and fragment) of every address in it removed: error texts and log
// lines that quote a request address must not carry keys or tokens that rode in its query.
std::string strip_url_queries(std::string_view text);

}  // namespace gax_inference::protocol
