// The substrate: the one interface through which the built-in tools touch the machine (commands,
// files, path inspection, terminals), and its local implementation acting on the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"

namespace gax_services {
class ProcessSpawner;
}  // namespace gax_services

namespace gax_engine::substrate {

using gax_async::Task;
template <class T>
using Result = std::expected<T, std::string>;
using Bytes = std::vector<std::uint8_t>;

enum class PathState : std::uint8_t { Missing, Exists };

// A finished command. A non-zero exit code is not an error; the caller judges it.
struct SubstrateCommandOutput {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  std::int32_t exit_code = 0;  // -1 when ended by a signal
  // The stream passed kCommandOutputLimit: its text is the first kCommandOutputLimit bytes (the last
  // line may be incomplete) and the rest was never read.
  bool stdout_cut = false;
  bool stderr_cut = false;
};

// The most bytes of each output stream of a command that are kept. A command that writes more is
// not read further: its pipe is closed, so it gets EPIPE or dies of SIGPIPE.
inline constexpr std::size_t kCommandOutputLimit = std::size_t{16} << 20;

inline constexpr std::string_view kPtyUnsupported = "pty not supported by this substrate";

class Substrate {
 public:
  virtual ~Substrate();

  virtual std::string name() const = 0;
  // Runs `sh -c command`. A positive timeout (seconds) bounds the wait: on expiry the whole process
  // group is terminated and reaped and the error is "command timed out after {}s". Each output
  // stream is kept up to kCommandOutputLimit bytes.
  virtual Task<Result<SubstrateCommandOutput>> run_command(std::string command, std::optional<double> timeout_secs) = 0;
  virtual Task<Result<std::string>> read_text(std::string path) = 0;
  virtual Task<Result<void>> write_text(std::string path, std::string content) = 0;
  virtual Task<Result<PathState>> path_state(std::string path) = 0;
  virtual Task<Result<Bytes>> read_bytes(std::string path, std::optional<std::uint64_t> offset,
                                         std::optional<std::uint64_t> limit) = 0;
  virtual Task<Result<void>> write_bytes(std::string path, Bytes bytes) = 0;
  virtual bool is_local() const = 0;
  virtual std::string display_path(std::string_view path) const = 0;

  // Terminal sessions. The interface's own versions fail with kPtyUnsupported.
  virtual Task<Result<std::string>> pty_start(std::string command);  // yields the session id
  virtual Task<Result<void>> pty_input(std::string session, std::string data);
  virtual Task<Result<std::string>> pty_read(std::string session);
  virtual Task<Result<void>> pty_resize(std::string session, std::uint16_t rows, std::uint16_t cols);
  virtual Task<Result<void>> pty_kill(std::string session);
};

// Acts on the host machine and the process's working directory; its commands start through the
// process spawner it is given.
class LocalSubstrate : public Substrate {
 public:
  explicit LocalSubstrate(std::shared_ptr<gax_services::ProcessSpawner> processes);

  std::string name() const override;
  Task<Result<SubstrateCommandOutput>> run_command(std::string command, std::optional<double> timeout_secs) override;
  // Only a regular file is read ("not a regular file" otherwise): a device or pipe may never end
  // or may block. The same holds for read_bytes, which reads no more than the asked-for range.
  Task<Result<std::string>> read_text(std::string path) override;
  // Missing parent directories are created. A new file, or one that replace_by_rename allows, is
  // written to a temporary file beside it and renamed over it (keeping its mode and group), so a
  // failed write leaves the old content whole; any other file is truncated and written in place.
  // Symbolic links are followed to the file they name; a pipe is written only when it has a reader.
  Task<Result<void>> write_text(std::string path, std::string content) override;
  Task<Result<PathState>> path_state(std::string path) override;
  Task<Result<Bytes>> read_bytes(std::string path, std::optional<std::uint64_t> offset,
                                 std::optional<std::uint64_t> limit) override;
  Task<Result<void>> write_bytes(std::string path, Bytes bytes) override;
  bool is_local() const override;
  std::string display_path(std::string_view path) const override;

  // The path made absolute against the current working directory (see resolve.hpp).
  static Result<std::filesystem::path> resolve_path(std::string_view path);

  // Synchronous forms of the file operations, for callers already off the runtime.
  static Result<std::string> read_text_sync(std::string_view path);
  static Result<void> write_sync(std::string_view path, std::string_view data);
  static Result<PathState> path_state_sync(std::string_view path);

 private:
  std::shared_ptr<gax_services::ProcessSpawner> processes_;
};

// What decides how an existing regular file is replaced.
struct ReplaceFacts {
  bool file_writable = false;  // the caller may write the file (access W_OK, effective ids)
  bool owned = false;          // the caller owns it
  std::uint64_t links = 1;     // its hard-link count
  bool dir_writable = false;   // the caller may create and rename entries in its directory
};
// A replacement by rename creates a new file: it would overwrite a file the caller may not write,
// give another owner's file to the caller, and cut a hard link off from the new content. So it is
// used only when writing in place would be allowed and would change nothing else either.
bool replace_by_rename(const ReplaceFacts& facts);

// Grace between SIGTERM and SIGKILL for a command whose deadline passed.
inline constexpr std::chrono::milliseconds kCommandKillGrace{1000};

// The timeout as the shortest decimal that reads back as the same number (30, 2.5, 0.1).
std::string format_seconds(double secs);

}  // namespace gax_engine::substrate
