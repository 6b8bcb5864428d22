// Reads arbitrary bytes as a WAV file. A file that parses must describe a format the reader
// supports, and its samples must read or fail as a value, never past the data it holds. The same
// bytes as a file (walked by their chunk headers, the samples read in pieces) give the same answer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gax_voice/wav.hpp"

namespace {

// The bytes as the content of a file in memory, named by its descriptor.
std::string as_file(std::string_view bytes) {
  static const int fd = ::memfd_create("wav_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto wav = gax_voice::parse_wav(bytes);
  auto file = gax_voice::open_wav_file(as_file(bytes));
  if (static_cast<bool>(wav) != static_cast<bool>(file)) std::abort();
  if (!wav) {
    if (wav.error() != file.error()) std::abort();
    return 0;
  }
  if (wav->spec.channels == 0 || wav->spec.sample_rate < gax_voice::kMinSampleRate ||
      wav->spec.sample_rate > gax_voice::kMaxSampleRate || wav->spec.bits_per_sample % 8 != 0)
    std::abort();
  if (wav->data.size() > size) std::abort();
  if (file->present_bytes() != wav->data.size() || file->declared_bytes() != wav->declared_bytes) std::abort();
  std::string pieces;
  if (!file->read_data([&](std::string_view piece) { pieces += piece; }) || pieces != wav->data) std::abort();
  auto ints = gax_voice::samples_i16(*wav);
  if (ints && ints->size() * 2 != wav->data.size()) std::abort();
  auto file_ints = gax_voice::samples_i16(*file);
  if (static_cast<bool>(ints) != static_cast<bool>(file_ints) || (ints && *ints != *file_ints)) std::abort();
  auto floats = gax_voice::samples_f32(*wav);
  if (floats && floats->size() * 4 != wav->data.size()) std::abort();
  auto file_floats = gax_voice::samples_f32(*file);
  if (static_cast<bool>(floats) != static_cast<bool>(file_floats)) std::abort();
  return 0;
}
