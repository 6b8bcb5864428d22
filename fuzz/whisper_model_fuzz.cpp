// The check a whisper model file passes before whisper.cpp reads it: header, mel filters,
// vocabulary and tensor records. Nothing may crash or read outside the input; what it accepts
// starts with the magic and holds at least the header and the vocabulary count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "gax_whisper/model_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto ok = gax_whisper::check_model_bytes(in, size, "model");
  if (!ok) {
    if (ok.error().empty()) std::abort();
    return 0;
  }
  if (size < 60 || std::memcmp(data, "lmgg", 4) != 0) std::abort();
  return 0;
}
