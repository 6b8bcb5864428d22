// Reads arbitrary bytes as a WAV file. A file that parses must describe a format the reader
// supports, and its samples must read or fail as a value, never past the data it holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_voice/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto wav = gax_voice::parse_wav(bytes);
  if (!wav) return 0;
  if (wav->spec.channels == 0 || wav->spec.sample_rate == 0 || wav->spec.bits_per_sample % 8 != 0) std::abort();
  if (wav->data.size() > size) std::abort();
  auto ints = gax_voice::samples_i16(*wav);
  if (ints && ints->size() * 2 != wav->data.size()) std::abort();
  auto floats = gax_voice::samples_f32(*wav);
  if (floats && floats->size() * 4 != wav->data.size()) std::abort();
  return 0;
}
