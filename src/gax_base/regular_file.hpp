// Reading a file that a caller, a configuration or another program named: only a regular file is
// read (a FIFO, a device, a socket or a directory is refused without waiting on it: the open
// cannot block and nothing is read from it), at most a cap of bytes (a longer file is refused,
// never cut short or read whole first), in chunks between which a stop request is looked at.
// Every reader of such a file goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "gax_base/os_error.hpp"
#include "gax_base/private_file.hpp"

namespace gax_base {

inline constexpr std::uint64_t kNoReadCap = std::numeric_limits<std::uint64_t>::max();

struct RegularFileRead {
  // A file holding more bytes than this is refused: "too large to read: {path} holds more than
  // {max_bytes} bytes".
  std::uint64_t max_bytes = kNoReadCap;
  // Whether a final symbolic link is followed (the checks then hold for the file it names).
  bool follow_links = true;
  // Looked at before each chunk: once a stop is requested the read ends with "read stopped: {path}".
  std::stop_token stop{};
};

// Opens `path` for reading when it names a regular file; nothing when it does not exist. Anything
// else is refused ("not a regular file: {path}") before and after the open, which never blocks.
OsResult<std::optional<File>> open_regular_file(const std::filesystem::path& path, bool follow_links = true);

// The bytes of `file` (opened by open_regular_file) from `offset` to its end, under the cap and
// stop of `how`; `path` names the file in the error texts.
OsResult<std::string> read_regular_bytes(const File& file, const std::filesystem::path& path,
                                         const RegularFileRead& how, std::uint64_t offset = 0);

// Reads `into.size()` bytes of `file` (opened by open_regular_file) from `offset` straight into
// `into`, fewer only where the file ends; how many it read. The stop of `how` is looked at before
// each chunk (its cap is not: `into` bounds the read). For a reader that walks a file by its own
// headers and skips what it does not need.
OsResult<std::size_t> read_regular_at(const File& file, const std::filesystem::path& path, const RegularFileRead& how,
                                      std::uint64_t offset, std::span<char> into);

// The whole file at `path`, or nothing when it does not exist: open_regular_file, then
// read_regular_bytes.
OsResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                       const RegularFileRead& how = {});

}  // namespace gax_base
