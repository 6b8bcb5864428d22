// Warnings of the event log and its journal (logger target "gax_eventlog").
#pragma once

#include <filesystem>
#include <string_view>

namespace gax_eventlog {

// A warning with the fields path and error.
void log_warning(std::string_view message, const std::filesystem::path& path, std::string_view error);
// A warning with the field error only.
void log_warning_error_only(std::string_view message, std::string_view error);

}  // namespace gax_eventlog
