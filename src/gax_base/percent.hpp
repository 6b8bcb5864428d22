// Percent-encoding (RFC 3986) of the pieces of a request address, and form fields
// (application/x-www-form-urlencoded). Every byte outside a variant's kept set becomes "%XX"
// with upper-case hex digits; bytes are taken as they are (UTF-8 text gives one "%XX" a byte).
#pragma once

#include <string>
#include <string_view>

namespace gax_base {

// ASCII letters, digits and "-._~" (the unreserved characters) kept; every other byte escaped.
// For a query value, or where a name is signed byte for byte (SigV4's canonical request).
std::string percent_encode(std::string_view bytes);

// One path segment built from a name: as percent_encode, and a segment that would be "." or ".."
// (a path step of its own) as "%2E" or "%2E%2E", so that a name can never add, leave or climb a
// path step, start a query or a fragment.
std::string percent_encode_segment(std::string_view bytes);

// A relative path of segments ("org/name/file.bin"): as percent_encode with "/" kept. The caller
// checks the segments themselves (no "." or ".." steps).
std::string percent_encode_path(std::string_view bytes);

// A form field: as percent_encode, with a space as "+".
std::string form_encode(std::string_view bytes);

// A form field as a browser's HTML form sends it (the WHATWG URL standard's form set): ASCII
// letters, digits and "*-._" kept, a space as "+", every other byte escaped ("~" too). For a
// service whose endpoint is that form's action.
std::string html_form_encode(std::string_view bytes);

}  // namespace gax_base
