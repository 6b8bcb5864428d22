// Texts of request addresses: path segments built from names, and addresses quoted in messages.
#pragma once

#include <string>
#include <string_view>

namespace gax_inference::protocol {

// RFC 3986 path-segment encoding: everything but unreserved characters becomes %XX, so a name can
// never add a path step, a method suffix, a query or a fragment.
std::string percent_encode_segment(std::string_view text);

// The text with the query string (and fragment) of every address in it removed: error texts and log
// lines that quote a request address must not carry keys or tokens that rode in its query.
std::string strip_url_queries(std::string_view text);

}  // namespace gax_inference::protocol
