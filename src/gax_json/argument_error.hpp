// The one wording of a JSON argument that could not be read, shared by every adapter that takes
// JSON text from Python or the daemon: "invalid {what} JSON: {detail}".
#pragma once

#include <string>
#include <string_view>

namespace gax_json {

struct Error;

// "invalid {what} JSON: {detail}".
std::string invalid_json(std::string_view what, std::string_view detail);
// The same with the reader's fault as the detail (its message, with the position when known).
std::string invalid_json(std::string_view what, const Error& error);

}  // namespace gax_json
