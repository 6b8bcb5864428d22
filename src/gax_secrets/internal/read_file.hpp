// Reading a small file whole without exceptions: a directory, a missing file or a read error
// all give nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace gax_secrets::internal {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace gax_secrets::internal
